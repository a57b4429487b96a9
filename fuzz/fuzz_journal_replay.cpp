// The libFuzzer target of the write journal's replay: arbitrary bytes read as a journal, of any
// of the formats the replay knows (the present one, and the slots side by side of version 2).
//
// The first byte picks the image buffer's size, 1 to 16 sectors, so that a whole journal of the
// present format fits in a few kilobytes; the rest is the journal's bytes. After every replay:
// every sector write it returns lies inside the image and comes from a slot of the input whose
// checksum holds and which names that sector, with exactly the bytes returned; each sector comes
// back once, with the higher sequence number of its valid slots.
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
        broken("a write without its slot", write);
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
    if (replay.damagedSlots < 0)
        std::abort();
    int previous = -1;
    for (const SectorWrite &write : replay.writes) {
        if (write.sector < 0 || write.sector >= sectorsOf(capacity) ||
            qint64(write.sector) * kImageSectorSize > replay.image.length)
            broken("a write the image would refuse", write);
        if (write.data.size() != kImageSectorSize)
            broken("a write that is not one sector", write);
        checkSlotWrite(bytes, replay, capacity, write);
        if (write.sector <= previous)
            broken("a sector returned twice, or out of order", write);
        previous = write.sector;
    }
    return 0;
}
