// Writes the seed journals of the replay fuzzer (fuzz_journal_replay.cpp) into the folder named
// by its argument, made by the journal's own encoders: one of each format the replay reads, with
// sectors written once and twice, a torn slot and a cut end. Each file starts with the byte that
// picks the fuzzer's buffer of kSectors sectors.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdio>

#include "journal/journal_format.h"

using namespace Journal;

namespace {

// The highest sector number used below is 7, so any smaller value must still leave room for
// sectors 0, 2, 3 and 5.
constexpr int kSectors = 8;
constexpr int kCapacity = kSectors * kImageSectorSize;

ImageIdentity seedImage()
{
    ImageIdentity image;
    image.canonicalPath = QStringLiteral("/disks/seed.h8d");
    image.length = kCapacity;
    image.sha256 = QByteArray(kSha256Size, '\x33');
    return image;
}

QByteArray sector(char fill)
{
    return QByteArray(kImageSectorSize, fill);
}

// The header's length is taken before the resize, since every slot offset counts from it. The
// resize must come before the slots are put, as they are encoded in place; slots not put stay
// zero.
QByteArray slotted(quint32 version)
{
    QByteArray bytes = encodeHeader(seedImage(), version);
    const qint64 header = bytes.size();
    const bool interleaved = version == kInterleavedVersion;
    bytes.resize(interleaved ? interleavedJournalSize(header, kCapacity)
                             : journalSize(header, kCapacity),
                 '\0');
    const auto put = [&](int sectorNumber, int slot, quint64 sequence, char fill) {
        const qint64 at = interleaved ? interleavedSlotOffset(header, sectorNumber, slot)
                                      : slotOffset(header, kCapacity, sectorNumber, slot);
        encodeSlot(bytes.data() + at, sectorNumber, sequence, sector(fill).constData());
    };
    // Sector 0 fills both slots, and slot 1 wins with sequence 2 over 1. Sectors 3 and 7 have one
    // slot each, 7 being the image's last.
    put(0, 0, 1, 'a');
    put(0, 1, 2, 'b');
    put(3, 1, 3, 'c');
    put(kSectors - 1, 0, 4, 'd');
    return bytes;
}

// Sector 2 is recorded twice, around sector 5, so the same sector comes back more than once in
// this format.
QByteArray appendOnly()
{
    QByteArray bytes = encodeHeader(seedImage(), kAppendOnlyVersion);
    appendSectorWrite(bytes, 2, sector('e').constData(), kImageSectorSize);
    appendSectorWrite(bytes, 5, sector('f').constData(), kImageSectorSize);
    appendSectorWrite(bytes, 2, sector('g').constData(), kImageSectorSize);
    return bytes;
}

bool writeSeed(const QString &folder, const char *name, const QByteArray &journal)
{
    QFile file(QDir(folder).filePath(QLatin1String(name)));
    // The fuzzer computes 1 + byte % 16 sectors, so the byte 7 gives 8, matching kCapacity.
    const QByteArray bytes = char(kSectors - 1) + journal;
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    QByteArray torn = slotted(kFormatVersion);
    const qint64 header = encodeHeader(seedImage()).size();
    // One flipped bit breaks the checksum of sector 0's newer slot, leaving the 'a' copy with
    // sequence 1 as its valid one.
    torn[slotOffset(header, kCapacity, 0, 1) + 40] ^= 0x10;
    QByteArray cut = slotted(kFormatVersion);
    // The file ends 100 bytes into sector 3's only written slot.
    cut.truncate(slotOffset(header, kCapacity, 3, 1) + 100);
    QByteArray tornRecord = appendOnly();
    // A record is longer than 30 bytes, so only the last one, the second write of sector 2, loses
    // its end.
    tornRecord.chop(30);
    // The folder must exist before the files are opened; the first failure skips the remaining
    // seeds and makes the exit code 1.
    const bool ok = QDir().mkpath(folder) &&
                    writeSeed(folder, "present_format", slotted(kFormatVersion)) &&
                    writeSeed(folder, "present_format_torn_slot", torn) &&
                    writeSeed(folder, "present_format_cut", cut) &&
                    writeSeed(folder, "slots_side_by_side", slotted(kInterleavedVersion)) &&
                    writeSeed(folder, "append_only", appendOnly()) &&
                    writeSeed(folder, "append_only_torn_record", tornRecord);
    return ok ? 0 : 1;
}
