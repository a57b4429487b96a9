// Renders the program's window into a PNG for the README: the window as it starts on this machine,
// with the most it ever has to say at once in its bars. Four drives hold disks, each
// write-protected with 12 sectors the H89 wrote and nobody saved; PC1's recorded disk did not come
// back (another is loaded there since); and the device message of a start with --device auto and
// no device attached.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/dorvane.h"

namespace {

// An HDOS disk of 400 sectors, 10 to a track, with its label.
bool writeDisk(const QString &path, const QByteArray &label, int volume)
{
    QByteArray bytes(400 * 256, '\0');
    bytes[2304] = char(volume);
    bytes[2316] = char(400 & 0xff);
    bytes[2317] = char(400 >> 8);
    bytes.replace(2321, 60, QByteArray(60, ' '));
    bytes.replace(2321, label.size(), label);
    bytes[2383] = char(10);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char *argv[])
{
    // The disks, and the state folder their loads look into, are the tool's own: nothing of the
    // user's is read or written.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder.filePath(QStringLiteral("state"))));
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QDir disks(folder.path());
    const struct
    {
        const char *file;
        const char *label;
    } kDisks[kDriveSlots] = {{"cpm.h8d", "CP/M SYSTEM"},
                             {"games.h8d", "GAMES"},
                             {"master.h8d", "HDOS MASTER"},
                             {"work.h8d", "WORK"}};

    // The window is about 800 KB; on the heap here, as the tool's stack is not enlarged.
    auto window = std::make_unique<Dorvane>();
    window->show();
    window->showDeviceMessage(QStringLiteral("No FTDI device is attached"));
    window->restoreDrive(1, disks.filePath(QStringLiteral("gone/backup.h8d")));
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        const QString path = disks.filePath(QString::fromLatin1(kDisks[slot].file));
        if (!writeDisk(path, kDisks[slot].label, slot + 1) ||
            window->loadImageFile(slot, path) != 0)
            return 1;
        window->writeProtected[slot] = true;
        for (int sector = 20; sector < 32; ++sector)
            window->markSectorUnsaved(slot, sector, 256);
    }
    window->showDriveStates();
    int result = 1;
    // Grab once the event loop has laid out and painted the window.
    QTimer::singleShot(0, &app, [&] {
        result = window->grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return result;
}
