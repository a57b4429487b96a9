#include "journal/journal_format.h"

#include <QMap>
#include <QSet>

#include "image/h8dimage.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Journal {

namespace {

constexpr quint32 kCrc32cPolynomial = 0x82f63b78; // reflected

constexpr std::array<quint32, 256> makeCrcTable()
{
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ kCrc32cPolynomial : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<quint32, 256> kCrcTable = makeCrcTable();

void putLe(QByteArray &out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

void putLeAt(char *at, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = char((value >> (8 * i)) & 0xff);
}

// Reads little-endian fields from a byte range and never past its end: a read that would run
// over sets `ok` false and yields 0.
class Reader
{
public:
    Reader(const QByteArray &bytes, qsizetype from) : bytes(bytes), at(from) {}

    quint64 take(int width)
    {
        if (!ok || bytes.size() - at < width) {
            ok = false;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value |= quint64(quint8(bytes[at + i])) << (8 * i);
        at += width;
        return value;
    }

    QByteArray takeBytes(qsizetype count)
    {
        if (!ok || count < 0 || bytes.size() - at < count) {
            ok = false;
            return QByteArray();
        }
        const QByteArray taken = bytes.mid(at, count);
        at += count;
        return taken;
    }

    const QByteArray &bytes;
    qsizetype at;
    bool ok = true;
};

} // namespace

quint32 crc32cBytewise(const char *data, qsizetype length, quint32 crc)
{
    crc = ~crc;
    for (qsizetype i = 0; i < length; ++i)
        crc = kCrcTable[(crc ^ quint8(data[i])) & 0xff] ^ (crc >> 8);
    return ~crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Every sector the H89 writes is checksummed inside its exchange: the processor's own CRC-32C
// instruction does it eight bytes at a step instead of one.
__attribute__((target("sse4.2"))) static quint32 crc32cInstruction(const char *data,
                                                                   qsizetype length, quint32 crc)
{
    quint64 value = ~crc;
    for (; length >= 8; data += 8, length -= 8) {
        quint64 word;
        std::memcpy(&word, data, sizeof word);
        value = __builtin_ia32_crc32di(value, word);
    }
    quint32 narrow = quint32(value);
    for (; length > 0; ++data, --length)
        narrow = __builtin_ia32_crc32qi(narrow, quint8(*data));
    return ~narrow;
}

quint32 crc32c(const char *data, qsizetype length, quint32 crc)
{
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    return instruction ? crc32cInstruction(data, length, crc) : crc32cBytewise(data, length, crc);
}
#else
quint32 crc32c(const char *data, qsizetype length, quint32 crc)
{
    return crc32cBytewise(data, length, crc);
}
#endif

QByteArray encodeHeader(const ImageIdentity &image, quint32 version)
{
    QByteArray out(kMagic, kMagicSize);
    putLe(out, version, kVersionSize);
    // A path longer than the field holds cannot be told from another; no file system has one.
    const QByteArray path = image.canonicalPath.toUtf8().left(kMaxPathBytes);
    putLe(out, quint64(path.size()), kPathLengthSize);
    out.append(path);
    putLe(out, quint64(image.length), kImageLengthSize);
    out.append(image.sha256.left(kSha256Size).leftJustified(kSha256Size, '\0'));
    putLe(out, crc32c(out.constData(), out.size()), kChecksumSize);
    return out;
}

void encodeSlot(char *out, int sector, quint64 sequence, const char *data)
{
    putLeAt(out + kSlotSectorOffset, quint64(quint32(sector)), kSlotSectorSize);
    putLeAt(out + kSlotSequenceOffset, sequence, kSlotSequenceSize);
    std::memcpy(out + kSlotDataOffset, data, kImageSectorSize);
    putLeAt(out + kSlotChecksumOffset, crc32c(out, kSlotChecksumOffset), kChecksumSize);
}

void appendSectorWrite(QByteArray &out, int sector, const char *data, int length)
{
    const qsizetype start = out.size();
    const int payload = kSectorNumberSize + length;
    out.resize(start + kRecordHeaderSize + payload);
    char *record = out.data() + start;
    putLeAt(record + kRecordLengthOffset, quint64(payload), 2);
    record[kRecordTypeOffset] = char(kRecordSectorWrite);
    putLeAt(record + kRecordHeaderSize, quint64(quint32(sector)), kSectorNumberSize);
    std::memcpy(record + kRecordHeaderSize + kSectorNumberSize, data, size_t(length));
    // The checksum covers the length and type too, so a torn length is caught as well.
    const quint32 crc = crc32c(record + kRecordLengthOffset, 3 + payload);
    putLeAt(record + kRecordChecksumOffset, crc, 4);
}

namespace {

quint64 getLe(const char *at, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint64(quint8(at[i])) << (8 * i);
    return value;
}

// Version 1: the records after the header, up to the first that is torn, damaged or lies where
// the image would have refused it.
void replayRecords(const QByteArray &bytes, qsizetype at, quint64 length, int capacity,
                   Replay &result)
{
    quint64 order = 0;
    while (bytes.size() - at >= kRecordHeaderSize) {
        const char *record = bytes.constData() + at;
        Reader fields(bytes, at);
        const quint32 recordCrc = quint32(fields.take(4));
        const int payload = int(fields.take(2));
        const int type = int(fields.take(1));
        if (bytes.size() - fields.at < payload)
            break; // torn: the record's end never reached the file
        if (recordCrc != crc32c(record + kRecordLengthOffset, 3 + payload))
            break;
        if (type != kRecordSectorWrite || payload < kSectorNumberSize)
            break;
        const quint64 sector = fields.take(kSectorNumberSize);
        const int dataLength = payload - kSectorNumberSize;
        const quint64 offset = sector * kImageSectorSize;
        // A writer of ours recorded a sector, or nothing (a packet of no data bytes); a record of
        // any other length would be put over the sectors after it.
        if (dataLength != 0 && dataLength != kImageSectorSize)
            break;
        // Where the image's own write check would have refused it, no writer of ours put it.
        if (offset > length || offset + quint64(dataLength) > quint64(capacity))
            break;
        const QByteArray data = fields.takeBytes(dataLength);
        if (dataLength > 0)
            result.writes.append({int(sector), data, ++order, -1, at});
        at = fields.at;
    }
    result.lastSequence = order;
    result.ignoredBytes = bytes.size() - at;
    result.damagedSlots =
        std::any_of(bytes.cbegin() + at, bytes.cend(), [](char c) { return c != 0; }) ? 1 : 0;
}

// Versions 2 and 3: per sector, the valid slot with the higher sequence number. Slots the file does
// not reach (cut short) count as never written.
void replaySlots(const QByteArray &bytes, qsizetype headerSize, quint64 length, int capacity,
                 Replay &result)
{
    const int sectors = sectorsOf(capacity);
    const auto offsetOf = [&](int sector, int slot) {
        return result.version == kInterleavedVersion
                   ? interleavedSlotOffset(headerSize, sector, slot)
                   : slotOffset(headerSize, capacity, sector, slot);
    };
    for (int sector = 0; sector < sectors; ++sector) {
        int best = -1;
        quint64 bestSequence = 0;
        for (int slot = 0; slot < kSlotsPerSector; ++slot) {
            const qint64 offset = offsetOf(sector, slot);
            if (bytes.size() - offset < kSlotSize) {
                if (offset < bytes.size())
                    ++result.damagedSlots; // cut inside the slot
                continue;
            }
            const char *at = bytes.constData() + offset;
            // Most slots of a journal were never written: all zeros, no checksum to compute.
            static const char kNeverWritten[kSlotSize] = {};
            if (std::memcmp(at, kNeverWritten, kSlotSize) == 0)
                continue;
            const bool valid =
                getLe(at + kSlotChecksumOffset, kChecksumSize) == crc32c(at, kSlotChecksumOffset) &&
                getLe(at + kSlotSectorOffset, kSlotSectorSize) == quint64(sector);
            if (!valid) {
                ++result.damagedSlots;
                continue;
            }
            const quint64 sequence = getLe(at + kSlotSequenceOffset, kSlotSequenceSize);
            result.lastSequence = std::max(result.lastSequence, sequence);
            if (best < 0 || sequence > bestSequence) {
                best = slot;
                bestSequence = sequence;
            }
        }
        // The image's own write check refuses a sector that starts past its boundary: no writer
        // of ours put one there.
        if (best < 0 || quint64(sector) * kImageSectorSize > length)
            continue;
        const qint64 offset = offsetOf(sector, best);
        const char *data = bytes.constData() + offset + kSlotDataOffset;
        result.writes.append(
            {sector, QByteArray(data, kImageSectorSize), bestSequence, best, offset});
    }
}

} // namespace

Replay replay(const QByteArray &bytes, int capacity)
{
    Replay result;
    Reader header(bytes, 0);
    const QByteArray magic = header.takeBytes(kMagicSize);
    const quint32 version = quint32(header.take(kVersionSize));
    if (!header.ok || magic != QByteArray(kMagic, kMagicSize))
        return result;
    if (version != kFormatVersion && version != kInterleavedVersion &&
        version != kAppendOnlyVersion) {
        result.status = Replay::UnknownVersion;
        return result;
    }
    const QByteArray path = header.takeBytes(qsizetype(header.take(kPathLengthSize)));
    const quint64 length = header.take(kImageLengthSize);
    const QByteArray sha = header.takeBytes(kSha256Size);
    const qsizetype checked = header.at;
    const quint32 crc = quint32(header.take(kChecksumSize));
    if (!header.ok || crc != crc32c(bytes.constData(), checked) || length > quint64(capacity))
        return result;

    result.status = Replay::Valid;
    result.version = version;
    result.image.canonicalPath = QString::fromUtf8(path);
    result.image.length = qint64(length);
    result.image.sha256 = sha;
    result.headerSize = header.at;
    if (version == kAppendOnlyVersion)
        replayRecords(bytes, header.at, length, capacity, result);
    else
        replaySlots(bytes, header.at, length, capacity, result);
    return result;
}

QVector<SectorWrite> lastWrites(const QVector<SectorWrite> &writes)
{
    QMap<int, SectorWrite> last;
    for (const SectorWrite &write : writes) {
        auto found = last.find(write.sector);
        if (found == last.end())
            last.insert(write.sector, write);
        else if (write.sequence >= found->sequence)
            *found = write;
    }
    return QVector<SectorWrite>(last.cbegin(), last.cend());
}

int distinctSectors(const QVector<SectorWrite> &writes)
{
    QSet<int> sectors;
    for (const SectorWrite &write : writes)
        sectors.insert(write.sector);
    return int(sectors.size());
}

} // namespace Journal
