// The libFuzzer target of the write journal's replay: arbitrary bytes read as a journal, of any
// of the formats the replay knows (the present one, slots side by side, the append-only log).
//
// The first byte picks the image buffer's size, 1 to 16 sectors, so that a whole journal of the
// present format fits in a few kilobytes; the rest is the journal's bytes. After every replay:
// every sector write it returns lies inside the image and comes from a slot (or a record) of the
// input whose checksum holds and which names that sector, with exactly the bytes returned; of the
// slot formats each sector comes back once, with the higher sequence number of its valid slots.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "journal/journal_format.h"

using namespace Journal;

namespace {

constexpr int kMaxSectors = 16;

quint64 getLe(const QByteArray &bytes, qint64 at, int width)
{
    quint64 value = 0;
    for (int i = 0; i < width; ++i)
        value |= quint64(quint8(bytes[at + i])) << (8 * i);
    return value;
}

[[noreturn]] void broken(const char *what, const SectorWrite &write)
{
    std::fprintf(stderr, "journal replay: %s (sector %d, slot %d, offset %lld)\n", what,
                 write.sector, write.slot, static_cast<long long>(write.offset));
    std::abort();
}

// Whether the slot at `offset` holds `sector` with a checksum that holds.
bool validSlot(const QByteArray &bytes, qint64 offset, int sector)
{
    return offset >= 0 && bytes.size() - offset >= kSlotSize &&
           getLe(bytes, offset + kSlotChecksumOffset, kChecksumSize) ==
               crc32c(bytes.constData() + offset, kSlotChecksumOffset) &&
           getLe(bytes, offset + kSlotSectorOffset, kSlotSectorSize) == quint64(sector);
}

void checkSlotWrite(const QByteArray &bytes, const Replay &replay, int capacity,
                    const SectorWrite &write)
{
    if (write.slot != 0 && write.slot != 1)
        broken("a slot format's write without its slot", write);
    const auto offsetOf = [&](int slot) {
        return replay.version == kInterleavedVersion
                   ? interleavedSlotOffset(replay.headerSize, write.sector, slot)
                   : slotOffset(replay.headerSize, capacity, write.sector, slot);
    };
    if (write.offset != offsetOf(write.slot))
        broken("read from another place than the sector's slot", write);
    if (!validSlot(bytes, write.offset, write.sector))
        broken("a slot whose checksum fails or names another sector", write);
    if (getLe(bytes, write.offset + kSlotSequenceOffset, kSlotSequenceSize) != write.sequence)
        broken("a sequence number the slot does not hold", write);
    if (write.data != bytes.mid(write.offset + kSlotDataOffset, kImageSectorSize))
        broken("bytes the slot does not hold", write);
    const qint64 other = offsetOf(1 - write.slot);
    if (validSlot(bytes, other, write.sector) &&
        getLe(bytes, other + kSlotSequenceOffset, kSlotSequenceSize) > write.sequence)
        broken("the older of two valid slots", write);
}

void checkRecordWrite(const QByteArray &bytes, const SectorWrite &write)
{
    constexpr int kPayload = kSectorNumberSize + kImageSectorSize;
    if (write.slot != -1)
        broken("an append-only journal's write with a slot", write);
    if (write.offset < 0 || bytes.size() - write.offset < kRecordHeaderSize + kPayload)
        broken("a record that is not whole in the input", write);
    const char *record = bytes.constData() + write.offset;
    if (getLe(bytes, write.offset + kRecordLengthOffset, 2) != quint64(kPayload) ||
        quint8(record[kRecordTypeOffset]) != kRecordSectorWrite)
        broken("a record that is no sector write", write);
    if (getLe(bytes, write.offset + kRecordChecksumOffset, 4) !=
        crc32c(record + kRecordLengthOffset, 3 + kPayload))
        broken("a record whose checksum fails", write);
    if (getLe(bytes, write.offset + kRecordHeaderSize, kSectorNumberSize) != quint64(write.sector))
        broken("a record of another sector", write);
    if (write.data !=
        bytes.mid(write.offset + kRecordHeaderSize + kSectorNumberSize, kImageSectorSize))
        broken("bytes the record does not hold", write);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int capacity = (1 + data[0] % kMaxSectors) * kImageSectorSize;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const Replay replay = Journal::replay(bytes, capacity);

    if (replay.status != Replay::Valid && !replay.writes.isEmpty())
        std::abort();
    if (replay.ignoredBytes < 0 || replay.ignoredBytes > bytes.size() || replay.damagedSlots < 0)
        std::abort();
    int previous = -1;
    for (const SectorWrite &write : replay.writes) {
        if (write.sector < 0 || write.sector >= sectorsOf(capacity) ||
            qint64(write.sector) * kImageSectorSize > replay.image.length)
            broken("a write the image would refuse", write);
        if (write.data.size() != kImageSectorSize)
            broken("a write that is not one sector", write);
        if (replay.version == kAppendOnlyVersion) {
            checkRecordWrite(bytes, write);
            continue;
        }
        checkSlotWrite(bytes, replay, capacity, write);
        if (write.sector <= previous)
            broken("a sector returned twice, or out of order", write);
        previous = write.sector;
    }
    return 0;
}
