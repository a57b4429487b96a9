// The write journal's file format: a header naming the image file it belongs to, then one record
// per sector write the H89 made into that image, in the order they were made.
//
// Everything is little-endian. The file is only ever appended to, one record at a time, so a
// crash can leave at most the last record incomplete; each record carries a checksum of its own,
// and reading stops at the first record that is incomplete or whose checksum fails.
//
//   header  magic (16) | version (4) | path length (2) | path (UTF-8) | image length (8) |
//           SHA-256 of the loaded bytes (32) | CRC-32C of all the header bytes before it (4)
//   record  CRC-32C of type, length and payload (4) | payload length (2) | type (1) | payload
//   sector write payload: sector number (4) | the sector's bytes
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace Journal {

constexpr char kMagic[] = "DORVANE JOURNAL\n";
constexpr int kMagicSize = 16;
constexpr quint32 kFormatVersion = 1;
constexpr int kSha256Size = 32;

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
};

struct Replay
{
    enum Status {
        NotAJournal,    // no complete header with a good checksum
        UnknownVersion, // a journal of a format this program does not know
        Valid,
    };
    Status status = NotAJournal;
    ImageIdentity image;
    // The writes whose records are whole and whose checksums hold, up to the first that is not.
    QVector<SectorWrite> writes;
    // Bytes from the start of the file to the end of the last good record: where the next record
    // must go, so that it is never hidden behind a torn one.
    qint64 goodLength = 0;
    // Bytes after goodLength that were not taken: space the writer grew the file by ahead of its
    // records (zeros), or a torn or damaged tail.
    qint64 ignoredBytes = 0;
    // Some of them are not zeros: a record was torn or damaged.
    bool damagedTail = false;
};

// CRC-32C (Castagnoli), as LevelDB's log uses.
quint32 crc32c(const char *data, qsizetype length, quint32 crc = 0);
// The same checksum a byte at a time from a table, as crc32c computes it where the processor has
// no CRC-32C instruction; there for the tests to hold the two to the same answers.
quint32 crc32cBytewise(const char *data, qsizetype length, quint32 crc = 0);

QByteArray encodeHeader(const ImageIdentity &image);
// Appends one sector-write record to `out`.
void appendSectorWrite(QByteArray &out, int sector, const char *data, int length);

// Reads a journal's bytes, whatever they are. A sector write is taken only when it lies where the
// image could have accepted it: starting at or before the recorded image length (the image's
// boundary) and ending inside a buffer of `capacity` bytes.
Replay replay(const QByteArray &bytes, int capacity);

// The number of different sectors among `writes`.
int distinctSectors(const QVector<SectorWrite> &writes);

} // namespace Journal
