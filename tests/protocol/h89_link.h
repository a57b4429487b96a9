// The scene of every disk-server test: the real window with its device open over the scripted
// device and images loaded into its slots from fixture files. The H89's packets and the replies
// it may get back are in h89_packets.h.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/dorvane.h"
#include "h89_packets.h"
#include "image/h8dimage.h"
#include "scripted_device.h"

namespace H89Link {

// The largest image a load takes in (2,881 sectors), so that a read can start inside the image
// and still run past the end of the 800,000-byte buffer.
constexpr int kFullImageBytes = kMaxImageFileBytes;
constexpr int kFullImageSectors = kFullImageBytes / 256;

// Image bytes in which every sector differs from its neighbours, so a transfer taken from the
// wrong place cannot pass for the right one.
inline QByteArray imageBytes(int size, int salt = 0)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i % 251) + (i / 256) * 7 + salt);
    return bytes;
}

inline QByteArray logFile()
{
    QFile log(QStringLiteral("logfile.dat"));
    if (!log.open(QIODevice::ReadOnly))
        return QByteArray();
    return log.readAll();
}

// The lines a service wrote itself, from its announcement up to the dispatcher's "Returned"
// line, without the transmit lines that every sendData call adds.
inline QStringList serviceLines(const QStringList &lines, const QString &announcement,
                                const QString &returned)
{
    QStringList own;
    bool inside = false;
    for (const QString &line : lines) {
        if (line.startsWith(announcement))
            inside = true;
        if (!inside)
            continue;
        if (line == returned)
            break;
        if (line.startsWith(QLatin1String("\tRxBytes = ")) ||
            line.startsWith(QLatin1String("\t Write OK")) ||
            line.startsWith(QLatin1String("\tBytes Offered")))
            continue;
        own.append(line);
    }
    return own;
}

// How long one queue or status query takes on the scripted device's clock.
constexpr int kQueryTimeUs = 100;

class Scene
{
public:
    // A machine with one FTDI device attached, the window built over it and, unless told
    // otherwise, the device opened as the operator would.
    explicit Scene(bool openDevice = true)
    {
        ScriptedDevice::reset();
        ScriptedDevice::setSerialNumbers({QByteArray("H89LINK0")});
        // Each look at the queue takes a little time, as on a real link, so that the waits the
        // server measures on the link's clock run out.
        ScriptedDevice::setQueryTimeUs(kQueryTimeUs);
        QFile::remove(QStringLiteral("logfile.dat"));
        window = std::make_unique<Dorvane>();
        if (openDevice)
            window->selectDevice(0);
        ScriptedDevice::clearWrites();
        ScriptedDevice::clearCalls();
    }

    ~Scene()
    {
        window.reset();
        ScriptedDevice::reset();
        QFile::remove(QStringLiteral("logfile.dat"));
    }

    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    // Loads `bytes` from a fixture file into `slot`; returns the image's buffer.
    const unsigned char *load(int slot, const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("slot%1.h8d").arg(slot));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture image %s", qPrintable(path));
        file.close();
        H8DImage *image = newImage(slot);
        if (image->loadFile(path) != 0)
            qFatal("cannot load the fixture image %s", qPrintable(path));
        return image->readData(0);
    }

    // A slot whose load failed: an image object that is not loaded.
    void loadMissing(int slot)
    {
        newImage(slot)->loadFile(dir.filePath(QStringLiteral("no-such-file.h8d")));
    }

    QTemporaryDir dir;
    std::unique_ptr<Dorvane> window;

private:
    H8DImage *newImage(int slot)
    {
        auto *image = new H8DImage;
        if (image->allocate(kImageCapacity) != 0)
            qFatal("cannot allocate an image buffer");
        window->drives.images[slot] = image;
        return image;
    }
};

} // namespace H89Link
