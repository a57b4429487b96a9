// The read-sector service: what the H89 gets back for a read command, byte for byte and call by
// call.
#include <QTest>

#include <cstring>

#include "debug_capture.h"
#include "h89_link.h"

using namespace H89Link;
using namespace H89Packets;

// Plays one read command per row and checks the replies, the debug lines and the image afterwards.
// The data function lists a unit, sector and byte count with what is owed for them, and Qt Test
// runs reads() once for each row on a new scene, with unit 0 loaded and unit 3 left by a failed
// load. Both functions build the image with the same imageBytes(kFullImageBytes) call, and the
// expected data is only right while those two calls agree.
class TestReadService : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
};

static QString announced(int unit)
{
    return QStringLiteral("\nCalling sendSector() for Unit Number:   %1").arg(unit);
}

// These are the lines of a read that gets as far as the image buffer. The index is the byte offset
// in hexadecimal: sector 9 gives 9 * 256 = 2304, shown as 900.
static QStringList served(int unit, int sector)
{
    return {announced(unit), "\t\trequested image is loaded",
            QStringLiteral("\tSending Sector Number: %1 for Unit: %2").arg(sector).arg(unit),
            QStringLiteral("H8DImage::readData():  reading sector %1, at image index %2")
                .arg(sector)
                .arg(sector * 256, 0, 16)};
}

void TestReadService::reads_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QStringList>("lines");

    const QByteArray image = imageBytes(kFullImageBytes);
    const int last = kFullImageSectors; // starts exactly at the boundary, which passes
    // What is left of the buffer after the image, so a read of this many bytes from sector `last`
    // ends exactly at kImageCapacity.
    const int room = kImageCapacity - last * 256;

    QTest::newRow("unit 2 not loaded")
        << 2 << 0 << 256 << QList<QByteArray>{statusNotLoaded()} << QStringList{announced(2)};
    // A failed load gets the same reply as a unit never loaded; only the extra debug line tells
    // the two apart.
    QTest::newRow("unit 3 whose load failed")
        << 3 << 0 << 256 << QList<QByteArray>{statusNotLoaded()}
        << QStringList{announced(3), "\t\trequested image is NOT loaded"};
    QTest::newRow("sector 0, 256 bytes")
        << 0 << 0 << 256 << QList<QByteArray>{statusOk(), readDataPacket(256, image.mid(0, 256))}
        << served(0, 0);
    QTest::newRow("sector 9, 512 bytes")
        << 0 << 9 << 512 << QList<QByteArray>{statusOk(), readDataPacket(512, image.mid(2304, 512))}
        << served(0, 9);
    // The count is not rounded to whole sectors: bytes 256 to 555 are owed, ending 44 bytes into
    // sector 2.
    QTest::newRow("300 bytes, ending inside a sector")
        << 0 << 1 << 300 << QList<QByteArray>{statusOk(), readDataPacket(300, image.mid(256, 300))}
        << served(0, 1);
    QTest::newRow("0 bytes") << 0 << 4 << 0 << QList<QByteArray>{statusOk(), readDataPacket(0, {})}
                             << served(0, 4);
    QTest::newRow("65535 bytes, the most a packet can ask for")
        << 0 << 0 << 65535
        << QList<QByteArray>{statusOk(), readDataPacket(65535, image.mid(0, 65535))}
        << served(0, 0);
    // The expected zeros are the buffer's filling past the end of the image, not image data.
    QTest::newRow("sector at the boundary")
        << 0 << last << 256
        << QList<QByteArray>{statusOk(), readDataPacket(256, QByteArray(256, '\0'))}
        << served(0, last);
    QTest::newRow("read ending at the last byte of the buffer")
        << 0 << last << room
        << QList<QByteArray>{statusOk(), readDataPacket(room, QByteArray(room, '\0'))}
        << served(0, last);
    // The refusal comes after the readData() line is logged, so the lines match a good read, but
    // the error status is the sole reply, with no OK before it.
    QTest::newRow("read running one byte past the buffer")
        << 0 << last << room + 1 << QList<QByteArray>{statusReadError()} << served(0, last);
    QTest::newRow("read running far past the buffer")
        << 0 << last << 65535 << QList<QByteArray>{statusReadError()} << served(0, last);
    // Sector 2882 starts at 737792, past the boundary of 737536, and is refused before the
    // readData() line; mid(0, 3) drops that line from the expected ones.
    QTest::newRow("sector beyond the boundary")
        << 0 << last + 1 << 256 << QList<QByteArray>{statusReadError()}
        << (served(0, last + 1).mid(0, 3)
            << "Attempted READ access beyond image boundry: attempted 737792, boundary 737536");
    QTest::newRow("unit 9") << 9 << 0 << 256 << QList<QByteArray>{statusUnknownUnit()}
                            << QStringList{announced(9), "Unknown Unit Number:   9"};
}

void TestReadService::reads()
{
    QFETCH(int, unit);
    QFETCH(int, sector);
    QFETCH(int, bytes);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QStringList, lines);

    Scene scene;
    const QByteArray image = imageBytes(kFullImageBytes);
    const unsigned char *buffer = scene.load(0, image);
    scene.loadMissing(3);
    // A deep copy, since `buffer` points at the live image and would follow any change to it.
    QByteArray before(reinterpret_cast<const char *>(buffer), kImageCapacity);

    DebugCapture capture;
    ScriptedDevice::arrive(command(3, sector, bytes, unit));
    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(), replies);
    QCOMPARE(serviceLines(capture.lines(), "\nCalling sendSector()", "Returned from sendSector()"),
             lines);
    // A read changes nothing in the image.
    QVERIFY(std::memcmp(buffer, before.constData(), kImageCapacity) == 0);
}

QTEST_MAIN(TestReadService)
#include "tst_read_service.moc"
