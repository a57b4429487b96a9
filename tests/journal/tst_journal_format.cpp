// The journal's bytes read back: per sector the last write of its two slots, a torn or damaged
// slot costing that sector's last write only; the append-only journals of the earlier version read
// as before; and whatever the bytes, only whole, checked writes that lie inside the image.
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
QByteArray interleavedJournal()
{
    QByteArray bytes = encodeHeader(identity(), kInterleavedVersion);
    const qint64 headerSize = bytes.size();
    bytes.resize(interleavedJournalSize(headerSize, kImageCapacity), '\0');
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 3, 0), 3, 5,
               sector('a').constData());
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 3, 1), 3, 6,
               sector('b').constData());
    encodeSlot(bytes.data() + interleavedSlotOffset(headerSize, 4, 1), 4, 7,
               sector('c').constData());
    return bytes;
}

// A journal of three writes, the last one's record starting at `lastStart`.
QByteArray threeWrites(qsizetype *lastStart = nullptr, qsizetype *headerEnd = nullptr)
{
    QByteArray bytes = encodeHeader(identity(), kAppendOnlyVersion);
    if (headerEnd)
        *headerEnd = bytes.size();
    appendSectorWrite(bytes, 3, sector('a').constData(), 256);
    appendSectorWrite(bytes, 9, sector('b').constData(), 256);
    if (lastStart)
        *lastStart = bytes.size();
    appendSectorWrite(bytes, 3, sector('c').constData(), 256);
    return bytes;
}

QByteArray record(quint32 crc, int length, int type, const QByteArray &payload)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i)
        bytes.append(char(crc >> (8 * i)));
    bytes.append(char(length & 0xff));
    bytes.append(char(length >> 8));
    bytes.append(char(type));
    return bytes + payload;
}

// A record whose checksum holds, whatever its fields say.
QByteArray checkedRecord(int length, int type, const QByteArray &payload)
{
    const QByteArray unsummed = record(0, length, type, payload);
    return record(crc32c(unsummed.constData() + 4, unsummed.size() - 4), length, type, payload);
}

QByteArray sectorPayload(quint32 sectorNumber, int dataBytes)
{
    QByteArray payload;
    for (int i = 0; i < 4; ++i)
        payload.append(char(sectorNumber >> (8 * i)));
    return payload + QByteArray(dataBytes, 'x');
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
    void cleanJournalReadsBack();
    void damagedTailIsIgnored_data();
    void damagedTailIsIgnored();
    void headerThatIsNoJournal_data();
    void headerThatIsNoJournal();
    void writeOutsideTheImageEndsTheReading_data();
    void writeOutsideTheImageEndsTheReading();
    void anyBytesAreSafe();
};

void TestJournalFormat::crc32cKnownValue()
{
    // The check value of CRC-32C.
    QCOMPARE(crc32c("123456789", 9), quint32(0xe3069283));
    QCOMPARE(crc32cBytewise("123456789", 9), quint32(0xe3069283));
    // The processor's instruction and the table agree at every length and alignment, and when a
    // checksum is carried on from an earlier one.
    QByteArray bytes(300, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 37 + 11);
    for (int start = 0; start < 8; ++start) {
        for (int length = 0; start + length <= bytes.size(); length += 13) {
            const char *data = bytes.constData() + start;
            QCOMPARE(crc32c(data, length), crc32cBytewise(data, length));
            QCOMPARE(crc32c(data, length, 0x12345678), crc32cBytewise(data, length, 0x12345678));
        }
    }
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

void TestJournalFormat::cleanJournalReadsBack()
{
    const QByteArray bytes = threeWrites();
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(replay.status, Replay::Valid);
    QVERIFY(replay.image == identity());
    QCOMPARE(replay.writes.size(), 3);
    QCOMPARE(replay.writes[0].sector, 3);
    QVERIFY(replay.writes[0].data == sector('a'));
    QCOMPARE(replay.writes[1].sector, 9);
    QVERIFY(replay.writes[1].data == sector('b'));
    QCOMPARE(replay.writes[2].sector, 3);
    QVERIFY(replay.writes[2].data == sector('c'));
    QCOMPARE(replay.ignoredBytes, 0);
    QCOMPARE(distinctSectors(replay.writes), 2);
    // Of the writes of one sector, the later one in the file.
    const QVector<SectorWrite> last = lastWrites(replay.writes);
    QCOMPARE(last.size(), 2);
    QCOMPARE(last[0].sector, 3);
    QVERIFY(last[0].data == sector('c'));

    // A journal whose header is all there is holds no writes and is still this image's, in
    // either format.
    for (quint32 version : {kAppendOnlyVersion, kFormatVersion}) {
        const Replay empty = Journal::replay(encodeHeader(identity(), version), kImageCapacity);
        QCOMPARE(empty.status, Replay::Valid);
        QVERIFY(empty.writes.isEmpty());
        QCOMPARE(empty.damagedSlots, 0);
    }
}

void TestJournalFormat::damagedTailIsIgnored_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("goodLength");

    qsizetype last = 0;
    const QByteArray whole = threeWrites(&last);
    const int recordSize = int(whole.size() - last);

    // A crash of the machine can leave the last record cut after any byte.
    for (int kept : {1, 4, 6, 7, 11, recordSize / 2, recordSize - 1})
        QTest::addRow("torn after %d of %d bytes", kept, recordSize)
            << whole.left(last + kept) << int(last);

    const auto flipped = [&](int at) {
        QByteArray bytes = whole;
        bytes[last + at] = char(bytes[last + at] ^ 0x01);
        return bytes;
    };
    QTest::newRow("checksum damaged") << flipped(0) << int(last);
    QTest::newRow("length damaged") << flipped(4) << int(last);
    QTest::newRow("type damaged") << flipped(6) << int(last);
    QTest::newRow("sector number damaged") << flipped(7) << int(last);
    QTest::newRow("data damaged") << flipped(recordSize - 1) << int(last);

    QTest::newRow("length beyond the file")
        << whole.left(last) + checkedRecord(0xffff, kRecordSectorWrite, sectorPayload(3, 256))
        << int(last);
    QTest::newRow("unknown record type")
        << whole.left(last) + checkedRecord(260, 7, sectorPayload(3, 256)) << int(last);
    QTest::newRow("payload too short for a sector number")
        << whole.left(last) + checkedRecord(3, kRecordSectorWrite, QByteArray(3, '\0'))
        << int(last);
    QTest::newRow("zeros after the last record")
        << whole + QByteArray(4096, '\0') << int(whole.size());
    // Nothing after a damaged record is taken, even a good record: the writes stay a prefix of
    // what the H89 made, never a selection.
    QTest::newRow("good record behind a torn one")
        << whole.left(last + 10) + whole.mid(last) << int(last);
}

void TestJournalFormat::damagedTailIsIgnored()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, goodLength);
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(replay.status, Replay::Valid);
    QCOMPARE(replay.ignoredBytes, bytes.size() - goodLength);
    // Zeros are the space grown ahead of the records, not damage.
    QCOMPARE(replay.damagedSlots > 0,
             qstrcmp(QTest::currentDataTag(), "zeros after the last record") != 0);
    const int whole = goodLength == threeWrites().size() ? 3 : 2;
    QCOMPARE(replay.writes.size(), whole);
    QVERIFY(replay.writes[1].data == sector('b'));
    verifyInsideImage(replay);
}

void TestJournalFormat::headerThatIsNoJournal_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");

    qsizetype headerEnd = 0;
    const QByteArray whole = threeWrites(nullptr, &headerEnd);
    QTest::newRow("empty file") << QByteArray() << int(Replay::NotAJournal);
    QTest::newRow("torn header") << whole.left(headerEnd - 1) << int(Replay::NotAJournal);
    QByteArray magic = whole;
    magic[0] = 'X';
    QTest::newRow("other magic") << magic << int(Replay::NotAJournal);
    QByteArray version = whole;
    version[kMagicSize] = char(kFormatVersion + 1);
    QTest::newRow("later version") << version << int(Replay::UnknownVersion);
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
    QTest::newRow("present format, torn header")
        << emptyJournal().left(headerEnd - 1) << int(Replay::NotAJournal);
}

void TestJournalFormat::headerThatIsNoJournal()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(int(replay.status), status);
    QVERIFY(replay.writes.isEmpty());
}

void TestJournalFormat::writeOutsideTheImageEndsTheReading_data()
{
    QTest::addColumn<quint32>("sectorNumber");
    QTest::addColumn<int>("dataBytes");
    QTest::addColumn<bool>("taken");

    // The image takes a write that starts at or before its boundary (the bytes its load read)
    // and ends inside its buffer.
    QTest::newRow("last sector before the boundary") << quint32(kLoaded / 256 - 1) << 256 << true;
    QTest::newRow("starting at the boundary") << quint32(kLoaded / 256) << 256 << true;
    QTest::newRow("beyond the boundary") << quint32(kLoaded / 256 + 1) << 256 << false;
    QTest::newRow("past the buffer's end") << quint32(kImageCapacity / 256) << 256 << false;
    QTest::newRow("sector number negative as int") << quint32(0xffffffffu) << 256 << false;
    // Only a sector's bytes: a longer record would be put over the sectors after its own.
    QTest::newRow("longer than a sector") << quint32(0) << 257 << false;
    QTest::newRow("as long as a record can be") << quint32(0) << kMaxRecordPayload - 4 << false;
    QTest::newRow("shorter than a sector") << quint32(0) << 255 << false;
    QTest::newRow("no data bytes") << quint32(0) << 0 << false;
}

void TestJournalFormat::writeOutsideTheImageEndsTheReading()
{
    QFETCH(quint32, sectorNumber);
    QFETCH(int, dataBytes);
    QFETCH(bool, taken);
    QByteArray bytes = encodeHeader(identity(), kAppendOnlyVersion);
    bytes +=
        checkedRecord(4 + dataBytes, kRecordSectorWrite, sectorPayload(sectorNumber, dataBytes));
    const Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(replay.status, Replay::Valid);
    QCOMPARE(replay.writes.size(), taken ? 1 : 0);
    verifyInsideImage(replay);
    // The same record for a buffer too small for it: never a write that would run past it.
    const Replay tiny = Journal::replay(bytes, kLoaded + 100);
    verifyInsideImage(tiny, kLoaded + 100);
}

void TestJournalFormat::anyBytesAreSafe()
{
    // Random bytes, and good journals of either format with random bytes overwritten, cut or
    // appended: the reader never runs past its input (the sanitizer build checks that) and hands
    // out only writes the image would take. A small buffer keeps the journals small.
    constexpr int kCapacity = 64 * 256;
    QRandomGenerator random(20240611);
    const QByteArray appendOnly = threeWrites();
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
            const QByteArray &whole = round % 2 ? appendOnly : slotted;
            bytes = whole.left(random.bounded(int(whole.size()) + 1));
            for (int damage = random.bounded(4); damage > 0 && !bytes.isEmpty(); --damage)
                bytes[random.bounded(int(bytes.size()))] = char(random.bounded(256));
            if (round % 3 == 2)
                bytes += checkedRecord(random.bounded(0x10000), kRecordSectorWrite,
                                       sectorPayload(random.generate(), random.bounded(300)));
        }
        const Replay replay = Journal::replay(bytes, kCapacity);
        QVERIFY(replay.ignoredBytes <= bytes.size());
        verifyInsideImage(replay, kCapacity);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QStringLiteral("input: %1").arg(QString::fromLatin1(bytes.toHex()))));
    }
}

QTEST_APPLESS_MAIN(TestJournalFormat)
#include "tst_journal_format.moc"
