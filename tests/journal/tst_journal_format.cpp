// The journal's bytes read back: per sector the last write of its two slots, a torn or damaged
// slot costing that sector's last write only; the journals of the version before read as before;
// and whatever the bytes, only whole, checked writes that lie inside the image.
#include <QRandomGenerator>
#include <QTest>

#include "image/h8dimage.h"
#include "journal/journal_format.h"

using namespace Journal;

namespace {

constexpr int kLoaded = 400 * 256;

ImageIdentity identity()
{
    ImageIdentity image;
    image.canonicalPath = QStringLiteral("/home/operator/disks/hdos boot.h8d");
    image.length = kLoaded;
    image.sha256 = QByteArray(32, char(0x5c));
    return image;
}

QByteArray sector(char fill)
{
    QByteArray bytes(256, fill);
    for (int i = 0; i < 256; i += 7)
        bytes[i] = char(i);
    return bytes;
}

// A journal of the present format for a buffer of `capacity` bytes, no slot written yet.
QByteArray emptyJournal(int capacity = kImageCapacity)
{
    QByteArray bytes = encodeHeader(identity());
    bytes.resize(journalSize(bytes.size(), capacity), '\0');
    return bytes;
}

void putSlot(QByteArray &journal, int sector, int slot, quint64 sequence, char fill)
{
    const qint64 headerSize = encodeHeader(identity()).size();
    encodeSlot(journal.data() + slotOffset(headerSize, kImageCapacity, sector, slot), sector,
               sequence, ::sector(fill).constData());
}

// The version before the present one: the two slots of each sector side by side.
QByteArray interleavedJournal(int capacity = kImageCapacity)
{
    QByteArray bytes = encodeHeader(identity(), kInterleavedVersion);
    const qint64 headerSize = bytes.size();
    bytes.resize(interleavedJournalSize(headerSize, capacity), '\0');
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 3, 0), 3, 5,
               sector('a').constData());
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 3, 1), 3, 6,
               sector('b').constData());
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 4, 1), 4, 7,
               sector('c').constData());
    return bytes;
}

// Every write a replay hands out must be one the image would take; a violation names itself.
void verifyInsideImage(const Replay &replay, int capacity = kImageCapacity)
{
    for (const SectorWrite &write : replay.writes) {
        const qint64 offset = qint64(write.sector) * 256;
        QVERIFY2(write.sector >= 0 && offset <= replay.image.length && write.data.size() == 256 &&
                     offset + write.data.size() <= capacity,
                 qPrintable(QStringLiteral("write to sector %1 of %2 bytes")
                                .arg(write.sector)
                                .arg(write.data.size())));
    }
}

} // namespace

class TestJournalFormat : public QObject
{
    Q_OBJECT

private slots:
    void crc32cKnownValue();
    void sectorSlots_data();
    void sectorSlots();
    void slotsOfASectorShareNoPage();
    void lastWritesOfEachSector();
    void journalWithNoSlotWritten();
    void headerThatIsNoJournal_data();
    void headerThatIsNoJournal();
    void anyBytesAreSafe();
};

void TestJournalFormat::crc32cKnownValue()
{
    // The check value of CRC-32C, whole and carried on from the checksum of its first part.
    QCOMPARE(crc32c("123456789", 9), quint32(0xe3069283));
    QCOMPARE(crc32c("6789", 4, crc32c("12345", 5)), quint32(0xe3069283));
    QCOMPARE(crc32c("", 0), quint32(0));
    // 32 zero bytes, as in RFC 3720's examples.
    const QByteArray zeros(32, '\0');
    QCOMPARE(crc32c(zeros.constData(), zeros.size()), quint32(0x8a9136aa));
}

void TestJournalFormat::sectorSlots_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The sectors read back, and each one's fill.
    QTest::addColumn<QList<int>>("sectors");
    QTest::addColumn<QByteArray>("fills");
    QTest::addColumn<int>("damaged");

    QByteArray two = emptyJournal();
    putSlot(two, 3, 0, 1, 'a');
    putSlot(two, 3, 1, 2, 'b');
    QTest::newRow("both slots whole: the later write")
        << two << QList<int>{3} << QByteArray("b") << 0;

    QByteArray swapped = emptyJournal();
    putSlot(swapped, 3, 0, 9, 'x');
    putSlot(swapped, 3, 1, 4, 'y');
    QTest::newRow("higher sequence in the first slot")
        << swapped << QList<int>{3} << QByteArray("x") << 0;

    // The third write of the sector went into its older slot (the first) and a crash cut it
    // after `kept` bytes: the rest of that slot still holds the first write's bytes.
    const qint64 headerSize = encodeHeader(identity()).size();
    for (int kept : {kSlotSequenceOffset + 1, kSlotDataOffset, kSlotDataOffset + 100,
                     kSlotChecksumOffset, kSlotSize - 1}) {
        QByteArray torn = two;
        QByteArray third(kSlotSize, '\0');
        encodeSlot(third.data(), 3, 3, sector('c').constData());
        torn.replace(slotOffset(headerSize, kImageCapacity, 3, 0), kept, third.left(kept));
        QTest::addRow("third write torn after %d bytes", kept)
            << torn << QList<int>{3} << QByteArray("b") << 1;
    }

    QByteArray damaged = emptyJournal();
    putSlot(damaged, 5, 0, 1, 'p');
    putSlot(damaged, 6, 1, 2, 'q');
    putSlot(damaged, 7, 0, 3, 'r');
    damaged[slotOffset(headerSize, kImageCapacity, 6, 1) + kSlotDataOffset + 17] ^= 0x40;
    QTest::newRow("damaged slot costs its sector only")
        << damaged << QList<int>{5, 7} << QByteArray("pr") << 1;

    QByteArray elsewhere = emptyJournal();
    putSlot(elsewhere, 5, 0, 1, 'p');
    // A whole slot, checksum and all, copied into sector 8's place.
    elsewhere.replace(slotOffset(headerSize, kImageCapacity, 8, 0), kSlotSize,
                      elsewhere.mid(slotOffset(headerSize, kImageCapacity, 5, 0), kSlotSize));
    QTest::newRow("slot in another sector's place")
        << elsewhere << QList<int>{5} << QByteArray("p") << 1;

    QByteArray beyond = emptyJournal();
    putSlot(beyond, kLoaded / 256, 0, 1, 'e');
    putSlot(beyond, kLoaded / 256 + 1, 0, 2, 'f');
    QTest::newRow("sector past the image's boundary")
        << beyond << QList<int>{kLoaded / 256} << QByteArray("e") << 0;

    QByteArray cut = emptyJournal();
    putSlot(cut, 0, 0, 1, 'g');
    putSlot(cut, 1, 0, 2, 'h');
    putSlot(cut, 2, 0, 3, 'i');
    cut.truncate(slotOffset(headerSize, kImageCapacity, 2, 0) + 30);
    QTest::newRow("file cut short") << cut << QList<int>{0, 1} << QByteArray("gh") << 1;

    QTest::newRow("the layout before this one, slots side by side")
        << interleavedJournal() << QList<int>{3, 4} << QByteArray("bc") << 0;
}

void TestJournalFormat::sectorSlots()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<int>, sectors);
    QFETCH(QByteArray, fills);
    QFETCH(int, damaged);
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(replay.status, Replay::Valid);
    QCOMPARE(replay.version, quint32(quint8(bytes[kMagicSize])));
    QVERIFY(replay.image == identity());
    QCOMPARE(replay.writes.size(), sectors.size());
    for (int i = 0; i < sectors.size(); ++i) {
        QCOMPARE(replay.writes[i].sector, sectors[i]);
        QCOMPARE(replay.writes[i].data, sector(fills[i]));
    }
    QCOMPARE(replay.damagedSlots, damaged);
    verifyInsideImage(replay);
}

void TestJournalFormat::slotsOfASectorShareNoPage()
{
    // Whatever the header's length: no 4 KiB page (the most a device write covers) holds parts of
    // both slots of one sector, so one write torn by a power cut never spoils both.
    for (const QString &path : {QStringLiteral("/a.h8d"), QString(3000, QLatin1Char('p'))}) {
        ImageIdentity image = identity();
        image.canonicalPath = path;
        const qint64 headerSize = encodeHeader(image).size();
        for (int capacity : {kImageCapacity, 256, 64 * 256}) {
            QCOMPARE(regionOffset(headerSize, capacity, 0) % kRegionAlignment, 0);
            QCOMPARE(regionOffset(headerSize, capacity, 1) % kRegionAlignment, 0);
            QVERIFY(regionOffset(headerSize, capacity, 0) >= headerSize);
            const int sectors = sectorsOf(capacity);
            // The first region ends before the second begins; the file ends with the second.
            QVERIFY(slotOffset(headerSize, capacity, sectors - 1, 0) + kSlotSize <=
                    regionOffset(headerSize, capacity, 1));
            QCOMPARE(slotOffset(headerSize, capacity, sectors - 1, 1) + kSlotSize,
                     journalSize(headerSize, capacity));
        }
    }
}

void TestJournalFormat::lastWritesOfEachSector()
{
    // Writes of two journals of one file, merged: of the writes of one sector the one with the
    // higher sequence number, the later one in the list of equals.
    const QVector<SectorWrite> writes = {{3, sector('a'), 5, 0, 0},
                                         {9, sector('b'), 2, 1, 0},
                                         {3, sector('c'), 7, 1, 0},
                                         {3, sector('d'), 6, 0, 0},
                                         {9, sector('e'), 2, 0, 0}};
    QCOMPARE(distinctSectors(writes), 2);
    const QVector<SectorWrite> last = lastWrites(writes);
    QCOMPARE(last.size(), 2);
    QCOMPARE(last[0].sector, 3);
    QVERIFY(last[0].data == sector('c'));
    QCOMPARE(last[1].sector, 9);
    QVERIFY(last[1].data == sector('e'));
}

void TestJournalFormat::journalWithNoSlotWritten()
{
    // A journal whose header is all there is, or whose slots were never written, holds no writes
    // and is still this image's, in either format read.
    for (const QByteArray &bytes : {encodeHeader(identity()), emptyJournal(),
                                    encodeHeader(identity(), kInterleavedVersion)}) {
        const Replay empty = Journal::replay(bytes, kImageCapacity);
        QCOMPARE(empty.status, Replay::Valid);
        QVERIFY(empty.image == identity());
        QVERIFY(empty.writes.isEmpty());
        QCOMPARE(empty.damagedSlots, 0);
    }
}

void TestJournalFormat::headerThatIsNoJournal_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");

    QByteArray whole = emptyJournal();
    putSlot(whole, 3, 0, 1, 'a');
    const qsizetype headerEnd = encodeHeader(identity()).size();
    QTest::newRow("empty file") << QByteArray() << int(Replay::NotAJournal);
    QTest::newRow("torn header") << whole.left(headerEnd - 1) << int(Replay::NotAJournal);
    QByteArray magic = whole;
    magic[0] = 'X';
    QTest::newRow("other magic") << magic << int(Replay::NotAJournal);
    QByteArray version = whole;
    version[kMagicSize] = char(kFormatVersion + 1);
    QTest::newRow("later version") << version << int(Replay::UnknownVersion);
    // The append-only log of version 1 came before any release and is no longer read.
    QByteArray appendOnly = encodeHeader(identity(), 1);
    appendOnly += QByteArray::fromHex("00000000040101") + QByteArray(260, 'x');
    QTest::newRow("version 1") << appendOnly << int(Replay::UnknownVersion);
    QByteArray path = whole;
    path[kMagicSize + 6] = char(path[kMagicSize + 6] ^ 0x20);
    QTest::newRow("path damaged") << path << int(Replay::NotAJournal);
    QByteArray pathLength = whole;
    pathLength[kMagicSize + 4] = char(0xff);
    pathLength[kMagicSize + 5] = char(0xff);
    QTest::newRow("path length beyond the file") << pathLength << int(Replay::NotAJournal);

    // A header whose checksum holds but which names an image larger than any buffer.
    ImageIdentity huge = identity();
    huge.length = kImageCapacity + 1;
    QTest::newRow("image larger than the buffer") << encodeHeader(huge) << int(Replay::NotAJournal);
}

void TestJournalFormat::headerThatIsNoJournal()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(int(replay.status), status);
    QVERIFY(replay.writes.isEmpty());
}

void TestJournalFormat::anyBytesAreSafe()
{
    // Random bytes, and good journals of either format with random bytes overwritten, cut or given
    // a stray slot: the reader never runs past its input (the sanitizer build checks that) and
    // hands out only writes the image would take. A small buffer keeps the journals small.
    constexpr int kCapacity = 64 * 256;
    QRandomGenerator random(20240611);
    const QByteArray interleaved = interleavedJournal(kCapacity);
    QByteArray slotted = emptyJournal(kCapacity);
    const qint64 headerSize = encodeHeader(identity()).size();
    for (int sector = 0; sector < 64; sector += 3)
        encodeSlot(slotted.data() + slotOffset(headerSize, kCapacity, sector, sector % 2), sector,
                   quint64(sector + 1), ::sector(char(sector)).constData());
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes;
        if (round % 3 == 0) {
            bytes.resize(random.bounded(2000));
            for (char &byte : bytes)
                byte = char(random.bounded(256));
        } else {
            const QByteArray &whole = round % 2 ? interleaved : slotted;
            bytes = whole.left(random.bounded(int(whole.size()) + 1));
            for (int damage = random.bounded(4); damage > 0 && !bytes.isEmpty(); --damage)
                bytes[random.bounded(int(bytes.size()))] = char(random.bounded(256));
            if (round % 3 == 2) {
                // A slot whose checksum holds, put anywhere, even past the end.
                QByteArray slot(kSlotSize, '\0');
                encodeSlot(slot.data(), int(random.generate()), random.generate64(),
                           sector(char(round)).constData());
                bytes.insert(random.bounded(int(bytes.size()) + 1), slot);
            }
        }
        const Replay replay = Journal::replay(bytes, kCapacity);
        verifyInsideImage(replay, kCapacity);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("input: %1").arg(QString::fromLatin1(bytes.toHex()))));
    }
}

QTEST_APPLESS_MAIN(TestJournalFormat)
#include "tst_journal_format.moc"
