// The write journal's file format: a header naming the image file it belongs to, then two slots
// for every sector of the image buffer, claimed whole when the journal starts.
//
// Everything is little-endian.
//
//   header  magic (16) | version (4) | path length (2) | path (UTF-8) | image length (8) |
//           SHA-256 of the loaded bytes (32) | CRC-32C of all the header bytes before it (4)
//   slots   two regions of one slot per sector, 0, 1, ... capacity / 256 - 1: the first slots
//           from the first 4 KiB boundary after the header, the second slots from the first
//           4 KiB boundary after the first region
//   slot    sector number (4) | sequence number (8) | the sector's 256 bytes |
//           CRC-32C of the 268 bytes before it (4)
//
// Of a sector's two slots one holds its last write that a completed sync took to the disk; the
// writer never writes that one until a later write is synced as well (WriteJournal::append), so a
// write torn by a power cut spoils the other slot only. The two slots of a sector lie in regions
// that begin on 4 KiB boundaries, a device's page apart at least, so no device write torn by a
// power cut ever covers both. The sequence number grows with every write to the journal; the
// valid slot with the higher one is the sector's last write.
// A slot whose checksum fails, or whose sector number is not its own, holds nothing: it costs
// that sector's write, never another sector's. The file's size is fixed by the image buffer, so a
// journal never grows after its start, however long the H89 writes.
//
// Version 2 (the two slots of a sector side by side, sector after sector, right after the header)
// and version 1, an append-only log of records, are still read, so that their writes come back
// once and are rewritten into the present format:
//   record  CRC-32C of type, length and payload (4) | payload length (2) | type (1) | payload
//   sector write payload: sector number (4) | the sector's bytes
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include "image/h8dimage.h"

namespace Journal {

constexpr char kMagic[] = "DORVANE JOURNAL\n";
constexpr int kMagicSize = 16;
constexpr quint32 kFormatVersion = 3;
constexpr quint32 kInterleavedVersion = 2;
constexpr quint32 kAppendOnlyVersion = 1;

// The header's fields, in order.
constexpr int kVersionSize = 4;
constexpr int kPathLengthSize = 2;
constexpr int kMaxPathBytes = 0xffff;
constexpr int kImageLengthSize = 8;
constexpr int kSha256Size = 32;
constexpr int kChecksumSize = 4;
// The header's size without its path.
constexpr int kHeaderFixedSize =
    kMagicSize + kVersionSize + kPathLengthSize + kImageLengthSize + kSha256Size + kChecksumSize;

// One slot's fields, in order.
constexpr int kSlotSectorOffset = 0;
constexpr int kSlotSectorSize = 4;
constexpr int kSlotSequenceOffset = kSlotSectorOffset + kSlotSectorSize;
constexpr int kSlotSequenceSize = 8;
constexpr int kSlotDataOffset = kSlotSequenceOffset + kSlotSequenceSize;
constexpr int kSlotChecksumOffset = kSlotDataOffset + kImageSectorSize;
constexpr int kSlotSize = kSlotChecksumOffset + kChecksumSize;
constexpr int kSlotsPerSector = 2;
// Each region of slots starts on a boundary of this: no write of a device's page covers two.
constexpr qint64 kRegionAlignment = 4096;

// A journal whose sequence numbers went above this (a clock set far ahead, a damaged file whose
// checksums hold) takes no new writes: its writes are rewritten into a new journal, numbered from
// the present time again, so that a next number can never run past the maximum and lose.
constexpr quint64 kMaxContinuedSequence = quint64(1) << 62;

// The version 1 record's fields.
constexpr int kRecordHeaderSize = 7;
constexpr int kRecordChecksumOffset = 0;
constexpr int kRecordLengthOffset = 4;
constexpr int kRecordTypeOffset = 6;
constexpr int kMaxRecordPayload = 0xffff;
constexpr quint8 kRecordSectorWrite = 1;
constexpr int kSectorNumberSize = 4;

// The file an image was loaded from, as it was when the load read it.
struct ImageIdentity
{
    QString canonicalPath;
    qint64 length = 0; // bytes the load read: the image's boundary
    QByteArray sha256; // of those bytes

    bool operator==(const ImageIdentity &other) const
    {
        return canonicalPath == other.canonicalPath && length == other.length &&
               sha256 == other.sha256;
    }
    bool operator!=(const ImageIdentity &other) const { return !(*this == other); }
};

struct SectorWrite
{
    int sector = 0;
    QByteArray data;
    // Orders the writes of a sector: the higher one was made later.
    quint64 sequence = 0;
    // The slot of its sector the write was read from (0 or 1); -1 for a version 1 record.
    int slot = -1;
    // Where in the journal's bytes its slot, or its version 1 record, begins.
    qint64 offset = -1;
};

struct Replay
{
    enum Status {
        NotAJournal,    // no complete header with a good checksum
        UnknownVersion, // a journal of a format this program does not know
        Valid,
    };
    Status status = NotAJournal;
    quint32 version = 0;
    ImageIdentity image;
    // Version 2: the last write of every sector that has one, by sector. Version 1: the writes
    // whose records are whole, hold one sector and whose checksums hold, in order, up to the
    // first that is not; each with its place in that order as its sequence number. Every write
    // holds exactly one sector's 256 bytes.
    QVector<SectorWrite> writes;
    // Bytes of the header: where the slots begin.
    qint64 headerSize = 0;
    // The highest sequence number of any valid slot: the next write's must be above it.
    quint64 lastSequence = 0;
    // Slots that are neither valid nor never written (all zeros): torn by a crash, or damaged.
    // Version 1: whether bytes after the last good record are not zeros.
    int damagedSlots = 0;
    // Version 1: bytes after the last good record, ignored.
    qint64 ignoredBytes = 0;
};

// CRC-32C (Castagnoli), as LevelDB's log uses.
quint32 crc32c(const char *data, qsizetype length, quint32 crc = 0);
// The same checksum a byte at a time from a table, as crc32c computes it where the processor has
// no CRC-32C instruction; there for the tests to hold the two to the same answers.
quint32 crc32cBytewise(const char *data, qsizetype length, quint32 crc = 0);

QByteArray encodeHeader(const ImageIdentity &image, quint32 version = kFormatVersion);

// The sectors a journal has slots for: one per sector of an image buffer of `capacity` bytes.
constexpr int sectorsOf(int capacity)
{
    return capacity / kImageSectorSize;
}
constexpr qint64 alignedToRegion(qint64 offset)
{
    return (offset + kRegionAlignment - 1) / kRegionAlignment * kRegionAlignment;
}
// Where the region of the `slot`th slots (0 or 1) begins, in a journal of the present format
// whose header is `headerSize` bytes, for a buffer of `capacity` bytes.
constexpr qint64 regionOffset(qint64 headerSize, int capacity, int slot)
{
    const qint64 first = alignedToRegion(headerSize);
    return slot == 0 ? first : alignedToRegion(first + qint64(sectorsOf(capacity)) * kSlotSize);
}
// The size of a journal of the present format.
constexpr qint64 journalSize(qint64 headerSize, int capacity)
{
    return regionOffset(headerSize, capacity, 1) + qint64(sectorsOf(capacity)) * kSlotSize;
}
constexpr qint64 slotOffset(qint64 headerSize, int capacity, int sector, int slot)
{
    return regionOffset(headerSize, capacity, slot) + qint64(sector) * kSlotSize;
}
// Version 2: the two slots of each sector side by side, right after the header.
constexpr qint64 interleavedJournalSize(qint64 headerSize, int capacity)
{
    return headerSize + qint64(sectorsOf(capacity)) * kSlotsPerSector * kSlotSize;
}
constexpr qint64 interleavedSlotOffset(qint64 headerSize, int sector, int slot)
{
    return headerSize + (qint64(sector) * kSlotsPerSector + slot) * kSlotSize;
}
// Fills the kSlotSize bytes at `out` with a slot holding the 256 bytes at `data`.
void encodeSlot(char *out, int sector, quint64 sequence, const char *data);

// Version 1: appends one sector-write record to `out`.
void appendSectorWrite(QByteArray &out, int sector, const char *data, int length);

// Reads a journal's bytes, whatever they are. A sector write is taken only when it lies where the
// image could have accepted it: starting at or before the recorded image length (the image's
// boundary) and ending inside a buffer of `capacity` bytes.
Replay replay(const QByteArray &bytes, int capacity);

// The last write of every sector among `writes` (the one with the highest sequence number, the
// later one of equals), by sector.
QVector<SectorWrite> lastWrites(const QVector<SectorWrite> &writes);

// The number of different sectors among `writes`.
int distinctSectors(const QVector<SectorWrite> &writes);

} // namespace Journal
