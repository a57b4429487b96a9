// A folder of a test's own for the real program run as a child over the scripted device
// (tests/app/scripted_start.cpp): a runtime folder (mode 0700, as the control socket wants) and a
// state folder inside it, the environment that names them, and the scripted H89's report and go
// marker. Shared by the tests that drive a running Dorvane from outside (its socket, its page).
#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "h89_packets.h"

class ChildFolder
{
public:
    // A new folder under the temporary folder, named from `prefix` (kept short: a socket's path
    // has at most 107 bytes); false if it could not be made.
    bool make(const QString &prefix)
    {
        folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') + prefix +
                                                 QStringLiteral("-XXXXXX"));
        if (!folder->isValid() || !QDir().mkpath(path(QStringLiteral("run"))) ||
            !QFile::setPermissions(path(QStringLiteral("run")), QFileDevice::ReadOwner |
                                                                    QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner))
            return false;
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        return true;
    }
    void remove() { folder.reset(); }

    QString root() const { return folder->path(); }
    QString path(const QString &name) const { return folder->filePath(name); }

    // Writes `bytes` to `name` in the folder; its path, or empty if it could not be written.
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QString();
        return file.fileName();
    }

    // The environment of the scripted program: one device attached, the H89 playing `h89` once
    // it is open, and the program staying when the H89 is done.
    QProcessEnvironment scriptedEnvironment(const QString &h89) const
    {
        QProcessEnvironment scripted = environment;
        scripted.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        scripted.insert(QStringLiteral("DORVANE_TEST_REPORT"), path(QStringLiteral("report.txt")));
        scripted.insert(QStringLiteral("DORVANE_TEST_DEVICES"), QStringLiteral("H89LINK"));
        scripted.insert(QStringLiteral("DORVANE_TEST_H89"), h89);
        scripted.insert(QStringLiteral("DORVANE_TEST_STAY"), QStringLiteral("1"));
        return scripted;
    }

    // The H89's "s" step: waits for its report, which is then taken away; returns it.
    QByteArray waitForReport(int ms) const
    {
        QFile report(path(QStringLiteral("report.txt")));
        QByteArray text;
        // Put in place whole (written beside it and renamed), and its lines end with a newline.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(report.exists(), ms); }();
        if (report.open(QIODevice::ReadOnly))
            text = report.readAll();
        report.remove();
        return text;
    }

    // Lets the H89 go on after its "s" step.
    bool go() const
    {
        QFile marker(path(QStringLiteral("report.txt.go")));
        return marker.open(QIODevice::WriteOnly);
    }

    QProcessEnvironment environment;

private:
    std::unique_ptr<QTemporaryDir> folder;
};

// The bytes of a disk whose sectors all differ.
inline QByteArray patternedDisk(int bytes)
{
    QByteArray disk(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        disk[i] = char((i / 256 * 7 + i) % 251);
    return disk;
}

// What the H89 wrote with "w UNIT SECTOR FILL": 256 bytes counting up from FILL.
inline QByteArray sectorFrom(int fill)
{
    return H89Packets::sectorPacket(char(fill)).mid(2, 256);
}
