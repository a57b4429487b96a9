// The disk server with no window: a DeviceLink, the Drives and the DiskServer over the scripted
// device, as the H89 reads and writes. What the H89 is answered, what reaches the disk and its
// journal (before the reply that says so), and the served counters.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include "drives/drives.h"
#include "h89_packets.h"
#include "protocol/disk_server.h"
#include "scripted_device.h"
#include "scripted_server.h"
#include "usb/device_link.h"

using namespace H89Packets;

namespace {

constexpr int kDiskBytes = 102400;
constexpr int kUnit = 1;

// Each byte of the disk tells its sector and its place in it.
QByteArray diskBytes()
{
    QByteArray bytes(kDiskBytes, '\0');
    for (int i = 0; i < kDiskBytes; ++i)
        bytes[i] = char(i / 256 * 7 + i % 256);
    return bytes;
}

} // namespace

class DiskServerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exchanges_data();
    void exchanges();
};

void DiskServerTest::init()
{
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({QByteArray("H89LINK0")});
    ScriptedDevice::setQueryTimeUs(100);
}

void DiskServerTest::exchanges_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("writeProtected");
    QTest::addColumn<QByteArray>("commandPacket");
    // What the H89 sends once it has the acknowledgement of a write; empty: nothing.
    QTest::addColumn<QByteArray>("sectorData");
    QTest::addColumn<QByteArray>("answered");
    QTest::addColumn<int>("readsServed");
    QTest::addColumn<int>("writesServed");

    const QByteArray disk = diskBytes();
    const QByteArray data = sectorPacket(char(0x40));
    QTest::newRow("read of one sector")
        << true << false << command(3, 2, 256, kUnit) << QByteArray()
        << statusOk() + readDataPacket(256, disk.mid(2 * 256, 256)) << 1 << 0;
    // The largest read the H89 can ask for, from the disk's start.
    QTest::newRow("read of 65535 bytes")
        << true << false << command(3, 0, 65535, kUnit) << QByteArray()
        << statusOk() + readDataPacket(65535, disk.left(65535)) << 1 << 0;
    QTest::newRow("read past the image's end")
        << true << false << command(3, kImageCapacity / 256 - 1, 512, kUnit) << QByteArray()
        << statusReadError() << 0 << 0;
    QTest::newRow("read of an empty drive") << false << false << command(3, 2, 256, kUnit)
                                            << QByteArray() << statusNotLoaded() << 0 << 0;
    QTest::newRow("read of an unknown unit")
        << true << false << command(3, 2, 256, 4) << QByteArray() << statusUnknownUnit() << 0 << 0;
    QTest::newRow("write") << true << false << command(2, 3, 256, kUnit) << data
                           << statusOk() + statusOk() << 0 << 1;
    QTest::newRow("write to a protected drive")
        << true << true << command(2, 3, 256, kUnit) << data << statusWriteError() << 0 << 0;
    QTest::newRow("write of a short packet")
        << true << false << command(2, 3, 256, kUnit) << data.left(200)
        << statusOk() + statusWriteError() << 0 << 0;
}

void DiskServerTest::exchanges()
{
    QFETCH(bool, loaded);
    QFETCH(bool, writeProtected);
    QFETCH(QByteArray, commandPacket);
    QFETCH(QByteArray, sectorData);
    QFETCH(QByteArray, answered);
    QFETCH(int, readsServed);
    QFETCH(int, writesServed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // "logfile.dat", which a failed write leaves, goes into the state folder.
    qputenv("XDG_STATE_HOME", dir.filePath("state").toLocal8Bit());
    const QString path = dir.filePath("disk.h8d");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(diskBytes()), qint64(kDiskBytes));
    file.close();

    ScriptedServer served;
    DeviceLink &link = served.link;
    Drives &drives = served.drives;
    DiskServer &server = served.server;
    QVERIFY(link.deviceOpen);
    if (loaded)
        QVERIFY(drives.load(kUnit, path, Drives::WaitingWrites::Discard).done);
    drives.protect(kUnit, writeProtected);
    // The journal holds a write before the H89 is told of it: what it held as each reply went.
    QList<int> journalledAtReply;
    ScriptedDevice::clearWrites();
    ScriptedDevice::onWrite([&](const QByteArray &) {
        journalledAtReply << drives.journals[kUnit].sectors();
        if (journalledAtReply.size() == 1 && !sectorData.isEmpty())
            ScriptedDevice::arrive(sectorData);
    });

    ScriptedDevice::arrive(commandPacket);
    server.getCommand();

    QCOMPARE(ScriptedDevice::written().toHex(' '), answered.toHex(' '));
    QCOMPARE(server.readsServed, qint64(readsServed));
    QCOMPARE(server.writesServed, qint64(writesServed));
    QCOMPARE(server.readsServedBy[kUnit], qint64(readsServed));
    QCOMPARE(server.writesServedBy[kUnit], qint64(writesServed));
    QVERIFY(server.commandEnabled);
    H8DImage *image = drives.images[kUnit];
    const QByteArray sector3 =
        image ? QByteArray(reinterpret_cast<const char *>(image->readData(3)), 256) : QByteArray();
    if (writesServed) {
        QCOMPARE(journalledAtReply, (QList<int>{0, 1}));
        QCOMPARE(sector3, sectorData.mid(2, 256));
        QCOMPARE(drives.unsavedSectorCount(kUnit), 1);
        QVERIFY(drives.lastWriteMs[kUnit] >= 0);
    } else {
        QCOMPARE(journalledAtReply.count(0), journalledAtReply.size());
        QCOMPARE(sector3, loaded ? diskBytes().mid(3 * 256, 256) : QByteArray());
        QCOMPARE(drives.unsavedSectorCount(kUnit), 0);
    }
}

// No QApplication: the server needs no widgets.
QTEST_GUILESS_MAIN(DiskServerTest)
#include "tst_disk_server.moc"
