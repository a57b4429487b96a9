// The disk server driven on a thread of its own (synchronously there, as a test may drive it)
// while this thread saves, reloads, unloads and loads again the drive the H89 writes to, or
// another: no sector of one disk lands in another, and every write the H89 was told succeeded is
// in the saved file at the end. Run under ThreadSanitizer too (scripts/test-tsan), where any
// unguarded touch of the drive state shared by the two threads fails it.
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "drives/drives.h"
#include "h89_packets.h"
#include "protocol/disk_server.h"
#include "protocol/server_thread.h"
#include "scripted_device.h"
#include "scripted_server.h"
#include "usb/device_link.h"

using namespace H89Packets;

namespace {

constexpr int kDrives = 3;
constexpr int kDiskSectors = 400;
// The sectors the H89 writes, 10 and up: each write is told apart by its bytes.
constexpr int kFirstSector = 10;
constexpr int kSectorsWritten = 16;
// At least this many exchanges, and the H89 goes on until this thread's rounds are done.
constexpr int kExchanges = 300;
constexpr int kRounds = 20;

// Every byte of disk `drive` tells its drive, so a sector of one disk in another shows.
QByteArray diskBytes(int drive)
{
    QByteArray bytes(kDiskSectors * kImageSectorSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(0x10 * (drive + 1) + i / kImageSectorSize % 16);
    return bytes;
}

// The H89's write number `n` to `drive`: its first byte the drive's, the rest the number's.
QByteArray writtenSector(int drive, int n)
{
    QByteArray sector(kImageSectorSize, char(n & 0xff));
    sector[0] = char(0xa0 + drive);
    sector[1] = char(n >> 8);
    return sector;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestServingBesideOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void operationsWhileServing_data();
    void operationsWhileServing();
    void servedOnItsOwnThread_data();
    void servedOnItsOwnThread();
};

void TestServingBesideOperations::initTestCase()
{
    // Thousands of lines a second from two threads would only slow the run.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestServingBesideOperations::operationsWhileServing_data()
{
    // The drive this thread saves, reloads and unloads while the H89 writes to drives 0 and 1.
    QTest::addColumn<int>("operated");
    QTest::newRow("the drive written") << 0;
    QTest::newRow("another drive") << 2;
}

void TestServingBesideOperations::operationsWhileServing()
{
    QFETCH(int, operated);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());
    QString paths[kDrives];
    for (int drive = 0; drive < kDrives; ++drive) {
        paths[drive] = dir.filePath(QStringLiteral("disk%1.h8d").arg(drive));
        QFile file(paths[drive]);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(diskBytes(drive)) == kDiskSectors * kImageSectorSize);
    }

    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({QByteArray("H89LINK0")});
    ScriptedServer served;
    DeviceLink &link = served.link;
    Drives &drives = served.drives;
    DiskServer &server = served.server;
    QVERIFY(link.deviceOpen);
    // No event loop runs here: the H89's thread alone polls.
    link.pollTimer->stop();
    for (int drive = 0; drive < kDrives; ++drive)
        QVERIFY(drives.load(drive, paths[drive], Drives::WaitingWrites::Discard).done);

    // What each sector of drives 0 and 1 must hold at the end: the last write acknowledged.
    std::map<std::pair<int, int>, QByteArray> acknowledged;
    int acknowledgedBy[kDrives] = {0, 0, 0};
    int sentTo[kDrives] = {0, 0, 0};
    std::atomic<bool> roundsDone{false};
    std::thread h89([&] {
        for (int n = 0; n < kExchanges || !roundsDone; ++n) {
            const int drive = n % 2;
            const int sector = kFirstSector + n / 2 % kSectorsWritten;
            const QByteArray data = writtenSector(drive, n);
            ++sentTo[drive];
            ScriptedDevice::clearWrites();
            bool sent = false;
            ScriptedDevice::onWrite([&](const QByteArray &reply) {
                // On the acknowledgement the H89 sends its sector.
                if (!sent && reply == statusOk()) {
                    sent = true;
                    ScriptedDevice::arrive(sectorDataPacket(data));
                }
            });
            ScriptedDevice::arrive(command(2, sector, 256, drive));
            server.getCommand();
            if (ScriptedDevice::written() == statusOk() + statusOk()) {
                acknowledged[{drive, sector}] = data;
                ++acknowledgedBy[drive];
            }
        }
    });

    // Each round: a save, a reload of the file (which restores the drive's own journal), an
    // unload that saves, and the load again.
    bool allDone = true;
    for (int round = 0; round < kRounds; ++round) {
        allDone = drives.save(operated).done && allDone;
        allDone =
            drives.load(operated, paths[operated], Drives::WaitingWrites::Restore).done && allDone;
        allDone = drives.unload(operated, Drives::UnsavedWrites::Save).done && allDone;
        allDone =
            drives.load(operated, paths[operated], Drives::WaitingWrites::Restore).done && allDone;
    }
    roundsDone = true;
    h89.join();
    QVERIFY(allDone);
    // A drive left alone takes every write; the one operated on refuses those that come while
    // it is held or empty.
    for (int drive = 0; drive < 2; ++drive) {
        if (drive != operated)
            QCOMPARE(acknowledgedBy[drive], sentTo[drive]);
    }

    for (int drive = 0; drive < kDrives; ++drive) {
        QVERIFY(drives.save(drive).done);
        QByteArray expected = diskBytes(drive);
        for (const auto &[where, data] : acknowledged) {
            if (where.first == drive)
                expected.replace(qsizetype(where.second) * kImageSectorSize, kImageSectorSize,
                                 data);
        }
        const QByteArray saved = fileBytes(paths[drive]);
        // The label's volume size may have the save write more than the file held.
        QVERIFY(saved.size() >= expected.size());
        for (int sector = 0; sector < kDiskSectors; ++sector) {
            const qsizetype start = qsizetype(sector) * kImageSectorSize;
            QVERIFY2(saved.mid(start, kImageSectorSize) == expected.mid(start, kImageSectorSize),
                     qPrintable(QStringLiteral("PC%1 sector %2 holds %3")
                                    .arg(drive)
                                    .arg(sector)
                                    .arg(QString::fromLatin1(saved.mid(start, 4).toHex(' ')))));
        }
    }
}

void TestServingBesideOperations::servedOnItsOwnThread_data()
{
    QTest::addColumn<bool>("writes");
    QTest::newRow("reads") << false;
    QTest::newRow("writes") << true;
}

void TestServingBesideOperations::servedOnItsOwnThread()
{
    QFETCH(bool, writes);

    // The scripted device beside a thread serving the H89: the thread's driver calls and the
    // reaction to its writes come beside this thread's script and its look at what was written.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());
    const QString path = dir.filePath(QStringLiteral("disk.h8d"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(diskBytes(0)) == kDiskSectors * kImageSectorSize);
    }
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({QByteArray("H89LINK0")});
    ScriptedDevice::offerEventNotification(true);
    ScriptedServer served;
    DeviceLink &link = served.link;
    Drives &drives = served.drives;
    DiskServer &server = served.server;
    QVERIFY(link.deviceOpen);
    QVERIFY(drives.load(0, path, Drives::WaitingWrites::Discard).done);
    ServerThread serving(server);
    serving.start();
    QVERIFY(serving.running());

    for (int n = 0; n < 20; ++n) {
        const int sector = kFirstSector + n % kSectorsWritten;
        const QByteArray data = writtenSector(0, n);
        ScriptedDevice::clearWrites();
        QByteArray answer;
        if (writes) {
            ScriptedDevice::onWrite([&](const QByteArray &reply) {
                if (reply == statusOk() && ScriptedDevice::writes().size() == 1)
                    ScriptedDevice::arrive(sectorDataPacket(data));
            });
            ScriptedDevice::arrive(command(2, sector, 256, 0));
            answer = statusOk() + statusOk();
        } else {
            ScriptedDevice::arrive(command(3, sector, 256, 0));
            answer = statusOk() + readDataPacket(256, diskBytes(0).mid(sector * kImageSectorSize,
                                                                       kImageSectorSize));
        }
        QTRY_COMPARE(ScriptedDevice::written().toHex(' '), answer.toHex(' '));
        if (writes)
            QCOMPARE(drives.diskCopy(0).mid(sector * kImageSectorSize, kImageSectorSize), data);
    }
    serving.stop();
    ScriptedDevice::onWrite(nullptr);
}

QTEST_GUILESS_MAIN(TestServingBesideOperations)
#include "tst_serving_beside_operations.moc"
