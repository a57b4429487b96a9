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

// A byte at a time from a table: the whole checksum of a sector's slot costs about 2 us, nothing
// beside the 3 ms of the exchange it is made in.
quint32 crc32c(const char *data, qsizetype length, quint32 crc)
{
    crc = ~crc;
    for (qsizetype i = 0; i < length; ++i)
        crc = kCrcTable[(crc ^ quint8(data[i])) & 0xff] ^ (crc >> 8);
    return ~crc;
}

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

namespace {

quint64 getLe(const char *at, int bytes)
{
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint64(quint8(at[i])) << (8 * i);
    return value;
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
    if (version != kFormatVersion && version != kInterleavedVersion) {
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
