// H8DImage in memory: the access test, an image that is not loaded, the label values and the
// sector writes that the H89 makes.
#include "debug_capture.h"
#include "image_fixture.h"

#include <QTemporaryDir>
#include <QTest>

// Checks an image's buffer through its public calls, comparing return values, exact debug lines
// and the buffer before and after. Most tests are table driven: a _data() method fills rows and Qt
// Test runs its partner once for each row. The partner loads a fixture disk, keeps a copy of the
// buffer, makes the call under test and applies the same change to the copy, so a stray write
// shows as a difference. Reads write debug lines themselves, so the order matters: a capture
// starts after the setup reads, and its lines are compared before bufferOf() reads again.
class TestH8DImage : public QObject
{
    Q_OBJECT

private slots:
    void accessTest_data();
    void accessTest();
    void notLoaded_data();
    void notLoaded();
    void labelValues_data();
    void labelValues();
    void labelOutsideSmallBuffer();
    void writeThenRead_data();
    void writeThenRead();
    void writePastBuffer_data();
    void writePastBuffer();

private:
    QTemporaryDir dir;
};

// The limit under test is the number of bytes loaded, not the 800,000 allocated. A sector's start,
// sector * 256, passes when it is at or below that limit, and `lines` is the exact debug output
// expected.
void TestH8DImage::accessTest_data()
{
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<bool>("write");
    QTest::addColumn<int>("sector");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QStringList>("lines");

    const QString reading = "H8DImage::readData():  reading sector %1, at image index %2";
    const QString readBeyond =
        "Attempted READ access beyond image boundry: attempted %1, boundary %2";
    const QString writeBeyond =
        "Attempted WRITE access beyond image boundry: attempted %1, boundary %2";

    // An accepted read logs its byte index in hexadecimal: 399 * 256 = 102144 = 0x18f00. The
    // refusals below give theirs in decimal.
    QTest::newRow("read, last whole sector")
        << 102400 << false << 399 << true << QStringList{reading.arg(399).arg("18f00")};
    // 400 * 256 = 102400 equals the boundary and still passes, although no byte of this sector
    // came from the file.
    QTest::newRow("read, starts at boundary")
        << 102400 << false << 400 << true << QStringList{reading.arg(400).arg("19000")};
    QTest::newRow("read, past boundary")
        << 102400 << false << 401 << false << QStringList{readBeyond.arg(102656).arg(102400)};
    QTest::newRow("read, empty file, sector 0")
        << 0 << false << 0 << true << QStringList{reading.arg(0).arg("0")};
    QTest::newRow("read, empty file, sector 1")
        << 0 << false << 1 << false << QStringList{readBeyond.arg(256).arg(0)};
    // -1 * 256 = -256 lies before the buffer, yet it is reported with the same message as an
    // offset that is too large.
    QTest::newRow("read, negative sector")
        << 102400 << false << -1 << false << QStringList{readBeyond.arg(-256).arg(102400)};

    // Unlike reads, accepted writes log nothing, so these rows expect an empty list.
    QTest::newRow("write, last whole sector") << 102400 << true << 399 << true << QStringList();
    QTest::newRow("write, starts at boundary") << 102400 << true << 400 << true << QStringList();
    QTest::newRow("write, past boundary")
        << 102400 << true << 401 << false << QStringList{writeBeyond.arg(102656).arg(102400)};
    QTest::newRow("write, empty file, sector 0") << 0 << true << 0 << true << QStringList();
    QTest::newRow("write, empty file, sector 1")
        << 0 << true << 1 << false << QStringList{writeBeyond.arg(256).arg(0)};
    QTest::newRow("write, negative sector")
        << 102400 << true << -1 << false << QStringList{writeBeyond.arg(-256).arg(102400)};
}

void TestH8DImage::accessTest()
{
    QFETCH(int, fileSize);
    QFETCH(bool, write);
    QFETCH(int, sector);
    QFETCH(bool, passes);
    QFETCH(QStringList, lines);

    auto image = loadedImage(dir.filePath("access.h8d"), diskBytes(fileSize));
    QVERIFY(image);
    // This read logs a line too, so it has to come before the capture starts.
    unsigned char *base = image->readData(0);
    QVERIFY(base);
    QByteArray expected = bufferOf(*image);
    const QByteArray data(kImageSectorSize, char(0xA5));

    DebugCapture capture;
    if (write) {
        QCOMPARE(image->writeData(data.constData(), sector, data.size()), passes ? 0 : -1);
        if (passes)
            expected.replace(sector * kImageSectorSize, data.size(), data);
    } else {
        unsigned char *got = image->readData(sector);
        if (passes)
            QCOMPARE(got, base + sector * kImageSectorSize);
        else
            QCOMPARE(got, nullptr);
    }
    QCOMPARE(capture.lines(), lines);
    // For a refused write `expected` was left as it was, so this also proves that no byte was
    // changed. bufferOf() logs a read, so it must follow the check of the lines.
    QCOMPARE(bufferOf(*image), expected);
}

void TestH8DImage::notLoaded_data()
{
    QTest::addColumn<bool>("tryLoad");

    QTest::newRow("allocated, never loaded") << false;
    QTest::newRow("load failed") << true;
}

// Both ways of having no disk must look alike to callers: -1 from the label getters and from
// writes, null from reads. Only the file name differs, as a failed load keeps the name it tried.
void TestH8DImage::notLoaded()
{
    QFETCH(bool, tryLoad);

    H8DImage image;
    QCOMPARE(image.allocate(kImageCapacity), 0);
    const QString missing = dir.filePath("missing.h8d");
    if (tryLoad)
        QCOMPARE(image.loadFile(missing), -1);

    DebugCapture capture;
    QVERIFY(!image.isLoaded());
    QCOMPARE(image.getVolumeNumber(), -1);
    QCOMPARE(image.getDiskSize(), -1);
    QCOMPARE(image.getSectorsPerTrack(), -1);
    QCOMPARE(image.getFileName(), tryLoad ? missing : QString());
    QString label = "left alone";
    QCOMPARE(image.getDiskLabel(label), QString());
    // Without a disk the caller's string is not touched, whereas a loaded image overwrites it even
    // with an empty label.
    QCOMPARE(label, QString("left alone"));

    const QByteArray data(kImageSectorSize, 'x');
    QCOMPARE(image.writeData(data.constData(), 0, data.size()), -1);
    // The boundary is still the capacity, and it is tested before the loaded flag: a sector that
    // starts inside the buffer is refused as not loaded, one past it as beyond the boundary.
    QCOMPARE(image.readData(3125), nullptr);
    QCOMPARE(image.readData(3126), nullptr);
    QCOMPARE(image.writeData(data.constData(), 3126, data.size()), -1);
    // Only four lines are expected: the refused write to sector 0 returns -1 without logging
    // anything.
    QCOMPARE(
        capture.lines(),
        QStringList({"\t\trequested image is NOT loaded", "H8DImage::readData(): image not loaded",
                     "Attempted READ access beyond image boundry: attempted 800256, "
                     "boundary 800000",
                     "Attempted WRITE access beyond image boundry: attempted 800256, "
                     "boundary 800000"}));
}

void TestH8DImage::labelValues_data()
{
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("volumeSize");
    QTest::addColumn<int>("sectorsPerTrack");
    QTest::addColumn<QString>("label");

    // 0x0190 is 400, stored as 0x90 then 0x01. The explicit length of 5 keeps the zero byte that
    // ends the label.
    const QByteArray disk = labelled(diskBytes(102400), 1, 0x0190, QByteArray("HDOS\0", 5), 10);
    const QByteArray blanks(56, ' ');

    QTest::newRow("volume size 0x90 0x01") << disk << 1 << 400 << 10 << "HDOS";
    QTest::newRow("volume size 0xFF 0xFF")
        << patched(disk, kLabelVolumeSizeOffset, "\xFF\xFF") << 1 << 65535 << 10 << "HDOS";
    // The byte must be read as unsigned: as a signed char 0xFF would be -1, the answer of an image
    // that is not loaded.
    QTest::newRow("volume number 0xFF")
        << patched(disk, kLabelVolumeNumberOffset, "\xFF") << 255 << 400 << 10 << "HDOS";
    QTest::newRow("sectors per track 0xFF")
        << patched(disk, kLabelSectorsPerTrackOffset, "\xFF") << 1 << 400 << 255 << "HDOS";
    QTest::newRow("label of 10, junk behind its zero")
        << patched(disk, kLabelTextOffset, QByteArray("0123456789\0junk", 15)) << 1 << 400 << 10
        << "0123456789";
    // Byte 2381, just behind the label, is not zero in the fixture: the label stops at 60.
    QTest::newRow("label of 60 with trailing blanks")
        << patched(disk, kLabelTextOffset, "DATA" + blanks) << 1 << 400 << 10
        << QString("DATA" + blanks);
    // Only the first byte becomes zero; "DOS" still stands behind it and must not show.
    QTest::newRow("label empty") << patched(disk, kLabelTextOffset, QByteArray(1, '\0')) << 1 << 400
                                 << 10 << "";
    // These two bytes are not valid UTF-8, so decoding the label that way would not give these
    // characters.
    QTest::newRow("label in Latin-1")
        << patched(disk, kLabelTextOffset, QByteArray("\xC4\xE9\0", 3)) << 1 << 400 << 10
        << QString::fromLatin1("\xC4\xE9");
}

void TestH8DImage::labelValues()
{
    QFETCH(QByteArray, disk);
    QFETCH(int, volume);
    QFETCH(int, volumeSize);
    QFETCH(int, sectorsPerTrack);
    QFETCH(QString, label);

    auto image = loadedImage(dir.filePath("label.h8d"), disk);
    QVERIFY(image);
    QCOMPARE(image->getVolumeNumber(), volume);
    QCOMPARE(image->getDiskSize(), volumeSize);
    QCOMPARE(image->getSectorsPerTrack(), sectorsPerTrack);
    QString out = "replaced";
    QCOMPARE(image->getDiskLabel(out), label);
    QCOMPARE(out, label);
}

// The system always allocates the full capacity, but a buffer too small for the label sector must
// not be read past its end for the label values; they are zero and the label empty.
void TestH8DImage::labelOutsideSmallBuffer()
{
    const QString path = dir.filePath("small.h8d");
    QVERIFY(writeFile(path, diskBytes(1000)));
    H8DImage image;
    // loadedImage() would allocate the full capacity, so this case sets up its own image of 1,000
    // bytes. The label text ends at byte 2380, far outside it.
    QCOMPARE(image.allocate(1000), 0);
    QCOMPARE(image.loadFile(path), 0);
    QCOMPARE(image.getVolumeNumber(), 0);
    QCOMPARE(image.getDiskSize(), 0);
    QCOMPARE(image.getSectorsPerTrack(), 0);
    QString out = "replaced";
    QCOMPARE(image.getDiskLabel(out), QString());
    QCOMPARE(out, QString());
}

void TestH8DImage::writeThenRead_data()
{
    QTest::addColumn<int>("length");

    QTest::newRow("one sector") << 256;
    QTest::newRow("two sectors") << 512;
}

void TestH8DImage::writeThenRead()
{
    QFETCH(int, length);

    auto image = loadedImage(dir.filePath("write.h8d"), diskBytes(102400));
    QVERIFY(image);
    QByteArray expected = bufferOf(*image);
    QByteArray data(length, Qt::Uninitialized);
    // Values fall from 255 to 3 and start again after 253 bytes, so the second sector begins with
    // 252 and cannot pass for the first.
    for (int i = 0; i < length; ++i)
        data[i] = char(255 - i % 253);

    const int sector = 20;
    QCOMPARE(image->writeData(data.constData(), sector, length), 0);
    // A write of 512 bytes is one call, but it must read back as sectors 20 and 21.
    for (int at = 0; at < length; at += kImageSectorSize) {
        const unsigned char *got = image->readData(sector + at / kImageSectorSize);
        QVERIFY(got);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(got), kImageSectorSize),
                 data.mid(at, kImageSectorSize));
    }
    // Nothing around the written sectors moved.
    expected.replace(sector * kImageSectorSize, length, data);
    QCOMPARE(bufferOf(*image), expected);
}

void TestH8DImage::writePastBuffer_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");

    // Sector 2881 starts at the boundary of a full load, 62,464 bytes before the buffer's end.
    QTest::newRow("up to the end of the buffer") << 62464 << 0;
    QTest::newRow("one byte past the end") << 62465 << -1;
    QTest::newRow("a sector past the end") << 62464 + 256 << -1;
    QTest::newRow("negative length") << -1 << -1;
}

// The start sector passes the access test in each row, so only the length decides. A length that
// does not fit is refused whole, not cut to the room left.
void TestH8DImage::writePastBuffer()
{
    QFETCH(int, length);
    QFETCH(int, result);

    auto image = loadedImage(dir.filePath("full.h8d"), diskBytes(800000));
    QVERIFY(image);
    QByteArray expected = bufferOf(*image);
    // A byte array cannot have a negative size, so the row with -1 passes an empty array and hands
    // the raw length to writeData().
    const QByteArray data(qMax(length, 0), char(0x5A));

    DebugCapture capture;
    QCOMPARE(image->writeData(data.constData(), 2881, length), result);
    // A refusal for length is silent, unlike one for a sector beyond the boundary.
    QCOMPARE(capture.lines(), QStringList());
    if (result == 0)
        expected.replace(2881 * kImageSectorSize, length, data);
    QCOMPARE(bufferOf(*image), expected);
}

QTEST_GUILESS_MAIN(TestH8DImage)
#include "tst_h8dimage.moc"
