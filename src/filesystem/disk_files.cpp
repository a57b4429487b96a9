/*
 * Turns the raw bytes of a disk image into a Listing, and a listed file back into its contents.
 * readDisk tests for an HDOS label first, then for a CP/M directory in each sector order, then for
 * a blank disk, and the first match decides which reader fills the Listing. The readers turn group
 * chains or directory extents into `pieces`, offsets into the image that fileBytes later joins, so
 * fileBytes needs the same image the listing came from. Reads go through Image, which answers -1
 * or an empty view outside the bytes. Damage to one file becomes its `problem` and a line in the
 * listing's problems, and the file is still listed.
 */
#include "filesystem/disk_files.h"

#include <QMap>

#include <algorithm>
#include <array>
#include <climits>
#include <tuple>
#include <vector>

#include "filesystem/disk_layout.h"

using namespace DiskLayout;

namespace DiskFiles {

namespace {

// The image's bytes, each read checked against its end.
class Image
{
public:
    // Holds a view, not a copy, so the caller's bytes must outlive this object.
    explicit Image(QByteArrayView bytes) : bytes(bytes) {}

    qsizetype size() const { return bytes.size(); }
    // A partial sector at the end is not counted, and the cap keeps the result well inside an int
    // however large the image is.
    int sectors() const { return int(qMin<qsizetype>(bytes.size() / kSectorBytes, 1 << 20)); }
    // The length is subtracted from the size rather than added to the offset, so a huge offset
    // cannot overflow the sum. A length above the size makes the right side negative: 256 bytes
    // asked of a 100-byte image needs offset <= -156, which no offset >= 0 meets.
    bool has(qsizetype offset, qsizetype length) const
    {
        return offset >= 0 && length >= 0 && offset <= bytes.size() - length;
    }
    // A sector of -1, as word() gives past the end, becomes a negative offset and is refused.
    bool hasSector(qsizetype sector) const { return has(sector * kSectorBytes, kSectorBytes); }
    // A byte, or -1 past the end.
    int byte(qsizetype offset) const
    {
        // Without the cast a byte of 0xFF could come back as -1 where char is signed, and look
        // like a read past the end.
        return has(offset, 1) ? static_cast<unsigned char>(bytes[offset]) : -1;
    }
    // A little-endian 16-bit field, or -1 past the end.
    int word(qsizetype offset) const
    {
        // The shift binds tighter than the OR, so the bytes 0x34 0x12 give 0x1234.
        return has(offset, 2) ? byte(offset) | byte(offset + 1) << 8 : -1;
    }
    QByteArrayView view(qsizetype offset, qsizetype length) const
    {
        return has(offset, length) ? bytes.sliced(offset, length) : QByteArrayView();
    }

private:
    QByteArrayView bytes;
};

// The prefix is joined after toUpper, so only the digits are raised: 0x1b gives \x1B.
QString hexByte(int value)
{
    return QStringLiteral("\\x") +
           QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

// Text from a disk, with every byte that is not printable ASCII shown as \xNN.
QString escaped(QByteArrayView bytes, bool sevenBit = false)
{
    QString text;
    for (char c : bytes) {
        int value = static_cast<unsigned char>(c);
        // CP/M keeps attributes in bit 7 of name characters; dropping the bit here lets such a
        // character show as itself instead of as \xNN.
        if (sevenBit)
            value &= 0x7F;
        if (value >= 0x20 && value < 0x7F)
            text += QLatin1Char(char(value));
        else
            text += hexByte(value);
    }
    return text;
}

// HDOS's dates: day in bits 0-4, month in bits 5-8, the year from 1970 in bits 9-15; 0 is none.
QDate hdosDate(int coded)
{
    // Also catches the -1 of a word past the end, whose bits would otherwise be decoded as a date.
    // As an example, 5391 is 10 * 512 + 8 * 32 + 15, which gives 1980-08-15.
    if (coded <= 0)
        return QDate();
    const QDate date(1970 + (coded >> 9), (coded >> 5) & 0x0F, coded & 0x1F);
    // Four bits of month and five of day can hold month 15 or day 0, so the fields alone do not
    // make a date.
    return date.isValid() ? date : QDate();
}

int kilobytes(qint64 bytes)
{
    // Rounds up, so 1025 bytes count as 2 KB and a single byte as 1 KB, while 0 stays 0.
    return int((bytes + 1023) / 1024);
}

// ---- HDOS ----------------------------------------------------------------------------------

constexpr qsizetype kLabelBase = qsizetype(kLabelSector) * kSectorBytes;

// Also refuses the -1 of a missing byte and 0, which matters because readHdos divides by this
// value.
bool validSectorsPerGroup(int spg)
{
    return spg == 1 || spg == 2 || spg == 4 || spg == 8;
}

// A directory block names its own sector in its footer, so a block reached through a wrong link
// fails here even if it is a sound block that belongs elsewhere. The range test comes first, so
// the two footer reads cannot give -1.
bool directoryFooterHolds(const Image &image, int sector)
{
    const qsizetype base = qsizetype(sector) * kSectorBytes;
    return image.has(base, kDirectoryBlockBytes) &&
           image.byte(base + kFooterEntryLength) == kDirectoryEntryBytes &&
           image.word(base + kFooterOwnSector) == sector;
}

// Whether the label describes an HDOS disk this image holds; when it nearly does (its sectors per
// group are HDOS's but what it points to is not there), `why` says what is missing.
bool isHdos(const Image &image, QString &why)
{
    // This return and the next leave `why` empty, which is how readDisk tells a disk that does not
    // look like HDOS from one whose label is only partly right.
    if (!image.hasSector(kLabelSector))
        return false;
    const int spg = image.byte(kLabelBase + kLabelSectorsPerGroup);
    if (!validSectorsPerGroup(spg))
        return false;
    const int directory = image.word(kLabelBase + kLabelDirectorySector);
    const int grt = image.word(kLabelBase + kLabelGrtSector);
    // The whole directory block must be present, not only its first sector, because the footer
    // tested below is read from inside it.
    if (!image.has(qsizetype(directory) * kSectorBytes, kDirectoryBlockBytes)) {
        why = QStringLiteral("the HDOS label puts the directory at sector %1, outside the "
                             "image's %2 sectors")
                  .arg(directory)
                  .arg(image.sectors());
        return false;
    }
    // readHdos copies the table without looking for -1, so it relies on this sector being in the
    // image.
    if (!image.hasSector(grt)) {
        why = QStringLiteral("the HDOS label puts the GRT at sector %1, outside the image's %2 "
                             "sectors")
                  .arg(grt)
                  .arg(image.sectors());
        return false;
    }
    if (!directoryFooterHolds(image, directory)) {
        why = QStringLiteral("the HDOS label's first directory block, at sector %1, fails its "
                             "check")
                  .arg(directory);
        return false;
    }
    return true;
}

// What the chain walkers need in one place. It only refers to the image and the listing, so it
// must not outlive either.
struct HdosDisk
{
    const Image &image;
    Listing &listing;
    // The number of groups a chain may reach. readHdos holds it to kGrtEntries at most, so a group
    // below it is also a valid index into `grt`.
    int groups = 0;
    // Entry g holds the group that follows group g, and 0 ends a chain. The free chain is kept in
    // the same table and starts from entry 0.
    std::array<unsigned char, kGrtEntries> grt{};
};

// The groups of a file's chain from `first` to its end (a 0 link) into `chain`; on damage returns
// false with the file's `problem` set.
bool followChain(const HdosDisk &disk, int first, std::vector<int> &chain, DiskFile &file)
{
    // `first` must be a byte's value, 0 to 255, since nothing below refuses a negative group.
    // readHdosEntry meets this because its block was already found to lie wholly in the image.
    std::array<bool, kGrtEntries> seen{};
    int group = first;
    int previous = -1;
    // Each group is visited at most once, so the walk ends within the table's 256 entries.
    for (;;) {
        // A 0 is the normal end once at least one group was collected, so a true return means a
        // chain that is not empty. With grt[5] = 6, grt[6] = 9 and grt[9] = 0, a start at 5 gives
        // 5, 6, 9.
        if (group == 0) {
            if (!chain.empty())
                return true;
            file.problem = QStringLiteral("its group chain starts at group 0, the boot area");
            return false;
        }
        if (group == kGroupUnusable) {
            file.problem = QStringLiteral("its group chain runs into an unusable group (0xFF) "
                                          "after group %1")
                               .arg(previous);
            return false;
        }
        // Must stay ahead of the `seen` and `grt` lookups, which this bound keeps inside their
        // arrays.
        if (group >= disk.groups) {
            file.problem = QStringLiteral("its group chain reaches group %1, past the disk's %2 "
                                          "groups")
                               .arg(group)
                               .arg(disk.groups);
            return false;
        }
        // A group met twice means the links form a ring, and without this test the walk would
        // never reach a 0.
        if (seen[group]) {
            file.problem = QStringLiteral("its group chain loops back to group %1 after group %2")
                               .arg(group)
                               .arg(previous);
            return false;
        }
        seen[group] = true;
        chain.push_back(group);
        previous = group;
        group = disk.grt[group];
    }
}

// The file's pieces, sector by sector of its chain's groups; false with the file's `problem` set
// and no pieces when a sector lies past the end of the image.
bool placeSectors(const HdosDisk &disk, const std::vector<int> &chain, int lastSectors,
                  DiskFile &file)
{
    const int spg = disk.listing.sectorsPerGroup;
    file.pieceBytes = kSectorBytes;
    for (size_t i = 0; i < chain.size(); ++i) {
        // Groups before the last are used in full. With 4 sectors per group, the chain 5, 6, 9 and
        // 2 sectors in the last group, the pieces are sectors 20 to 23, 24 to 27, then 36 and 37:
        // ten in all, the size walkChain computes.
        const int count = i + 1 == chain.size() ? lastSectors : spg;
        for (int s = 0; s < count; ++s) {
            const int sector = chain[i] * spg + s;
            if (!disk.image.hasSector(sector)) {
                file.problem =
                    QStringLiteral("its sector %1 lies past the end of the image").arg(sector);
                // A file is copied whole or not at all, so the pieces found so far are dropped.
                // The size set by walkChain stays.
                file.pieces.clear();
                return false;
            }
            file.pieces.append(sector * kSectorBytes);
        }
    }
    return true;
}

// Follows a file's group chain from `first`; on damage returns false with `problem` set.
bool walkChain(const HdosDisk &disk, int first, int last, int lastSectors, DiskFile &file)
{
    const int spg = disk.listing.sectorsPerGroup;
    // Tested before the chain is followed, because both the size and the sectors taken from the
    // last group are worked out from this count.
    if (lastSectors < 1 || lastSectors > spg) {
        file.problem = QStringLiteral("its last group's sector count %1 is not 1 to %2")
                           .arg(lastSectors)
                           .arg(spg);
        return false;
    }
    std::vector<int> chain;
    // Success promises at least one group, which makes the chain.back() calls below valid.
    if (!followChain(disk, first, chain, file))
        return false;
    // INIT 1.6 left 0 as the last group of some disks' DIRECT.SYS: the chain's own end holds.
    if (last != 0 && chain.back() != last) {
        file.problem = QStringLiteral("its group chain ends at group %1, not at its last group %2")
                           .arg(chain.back())
                           .arg(last);
        return false;
    }
    // Set before the sectors are placed, so a file cut off by a short image still has its size;
    // readHdosEntry reports a size left at -1 as unknown. Three groups of 4 with 2 sectors used in
    // the last give 2 * 4 + 2 = 10.
    file.size = int(chain.size() - 1) * spg + lastSectors;
    return placeSectors(disk, chain, lastSectors, file);
}

// A short name ends at its first NUL. One that fills its field has none, and the whole field is
// taken.
QString entryText(QByteArrayView bytes)
{
    const qsizetype end = bytes.indexOf('\0');
    return escaped(end < 0 ? bytes : bytes.first(end));
}

// The caller must have checked that the entry's block lies in the image: the flag and group bytes
// are used here without a test for -1.
void readHdosEntry(HdosDisk &disk, qsizetype entry)
{
    const Image &image = disk.image;
    DiskFile file;
    file.name = entryText(image.view(entry + kEntryName, kEntryNameBytes));
    file.extension = entryText(image.view(entry + kEntryExtension, kEntryExtensionBytes));
    const int flags = image.byte(entry + kEntryFlags);
    // The order of this table is the order of the letters in `flags`.
    const std::pair<int, char> letters[] = {
        {kFlagSystem, 'S'}, {kFlagLocked, 'L'}, {kFlagWriteProtected, 'W'}, {kFlagContiguous, 'C'}};
    for (const auto &[bit, letter] : letters)
        if (flags & bit)
            file.flags += QLatin1Char(letter);
    file.created = hdosDate(image.word(entry + kEntryCreated));
    file.altered = hdosDate(image.word(entry + kEntryAltered));
    const bool whole =
        walkChain(disk, image.byte(entry + kEntryFirstGroup), image.byte(entry + kEntryLastGroup),
                  image.byte(entry + kEntryLastGroupSectors), file);
    // A chain that breaks off says nothing sure of the file's size: it stays unknown; a file
    // whose sectors lie past the end of a cut image keeps the size its chain gives.
    if (!whole) {
        disk.listing.problems.append(
            QStringLiteral("%1: %2%3")
                .arg(file.fullName(), file.problem,
                     file.size < 0 ? QStringLiteral("; its size is unknown") : QString()));
    }
    // Appended with or without a problem, so a damaged file still shows in the listing.
    disk.listing.files.append(file);
}

void readHdosDirectory(HdosDisk &disk, int first)
{
    const Image &image = disk.image;
    QStringList &problems = disk.listing.problems;
    // One mark for each value a 16-bit link can hold, so `seen` can be indexed before the sector
    // is checked against the image.
    std::vector<bool> seen(1 << 16, false);
    int sector = first;
    int previous = 0;
    bool ended = false;
    // Every block is read at most once, and a disk holds at most sectors / 2 of them.
    const int maxBlocks = qMax(1, qMax(disk.listing.sectors, image.sectors()) / 2);
    // Follows the footer links until a 0. A bad block ends the walk with a problem, and the files
    // read before it are kept.
    for (int blocks = 0; sector != 0; ++blocks) {
        if (blocks == maxBlocks || seen[sector]) {
            problems.append(QStringLiteral("the directory block at sector %1 links back to the "
                                           "block at sector %2; the listing stops there")
                                .arg(previous)
                                .arg(sector));
            return;
        }
        seen[sector] = true;
        const qsizetype base = qsizetype(sector) * kSectorBytes;
        if (!image.has(base, kDirectoryBlockBytes)) {
            problems.append(QStringLiteral("the directory block at sector %1 lies past the end "
                                           "of the image; the listing stops there")
                                .arg(sector));
            return;
        }
        // Checked before any entry or the next link is used, since a damaged block could send the
        // walk anywhere.
        if (!directoryFooterHolds(image, sector)) {
            problems.append(QStringLiteral("the directory block at sector %1 is damaged (its "
                                           "footer holds entry length %2 and sector %3); the "
                                           "listing stops there")
                                .arg(sector)
                                .arg(image.byte(base + kFooterEntryLength))
                                .arg(image.word(base + kFooterOwnSector)));
            return;
        }
        // No used entry follows an unused one; the blocks after it are still followed and
        // checked, so that damage there is told.
        for (int i = 0; i < kDirectoryEntriesPerBlock && !ended; ++i) {
            const qsizetype entry = base + qsizetype(i) * kDirectoryEntryBytes;
            const int mark = image.byte(entry);
            // Once set, this stays set for the blocks that follow, so their entries are not read.
            // A deleted entry is passed over without ending the list.
            ended = mark == kEntryUnused;
            if (!ended && mark != kEntryDeleted)
                readHdosEntry(disk, entry);
        }
        previous = sector;
        // The link lies inside the block found present above, so it is a 16-bit value and never
        // -1.
        sector = image.word(base + kFooterNextSector);
    }
}

// Call only after isHdos has accepted the image: the division by sectors per group, the copy of
// the GRT and the first directory block rest on its checks.
void readHdos(const Image &image, Listing &listing)
{
    listing.fileSystem = FileSystem::Hdos;
    listing.serial = image.byte(kLabelBase + kLabelSerial);
    listing.initDate = hdosDate(image.word(kLabelBase + kLabelInitDate));
    listing.sectorsPerGroup = image.byte(kLabelBase + kLabelSectorsPerGroup);
    listing.volumeType = image.byte(kLabelBase + kLabelVolumeType);
    listing.initVersion = image.byte(kLabelBase + kLabelInitVersion);
    // Only padding at the end is removed. A NUL inside the text stays and is shown as \x00.
    QByteArrayView text = image.view(kLabelBase + kLabelText, kLabelTextBytes);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\0'))
        text.chop(1);
    listing.label = escaped(text);

    // Labels below kInitVersionWithSize are not asked for a sector count; a fixed size stands in.
    listing.sectors = listing.initVersion >= kInitVersionWithSize
                          ? image.word(kLabelBase + kLabelSectorCount)
                          : kSectorsBeforeVersion2;
    if (listing.sectors <= 0) {
        listing.problems.append(
            QStringLiteral("the label gives no sector count; the image's %1 are taken")
                .arg(image.sectors()));
        listing.sectors = image.sectors();
    }
    // A short image is reported but still read, since files that lie wholly in the part present
    // can be copied.
    if (image.sectors() < listing.sectors)
        listing.problems.append(QStringLiteral("the image holds %1 of the disk's %2 sectors")
                                    .arg(image.sectors())
                                    .arg(listing.sectors));

    HdosDisk disk{image, listing};
    // Sectors left over after the last full group belong to no group: 401 sectors at 2 per group
    // give 200 groups, numbered 0 to 199.
    disk.groups = qMin(listing.sectors / listing.sectorsPerGroup, kGrtEntries);
    const qsizetype grtBase = qsizetype(image.word(kLabelBase + kLabelGrtSector)) * kSectorBytes;
    for (int g = 0; g < kGrtEntries; ++g)
        disk.grt[g] = static_cast<unsigned char>(image.byte(grtBase + g));

    // The free chain begins at GRT[0]; group 0 itself is the boot area.
    std::array<bool, kGrtEntries> seen{};
    int freeGroups = 0;
    // With grt[0] = 3, grt[3] = 7 and grt[7] = 0, two groups are free, which at 4 sectors each
    // makes 8 free sectors. On damage the loop stops and the groups counted so far stand.
    for (int group = disk.grt[0], previous = 0; group != 0; group = disk.grt[group]) {
        // Tested before `seen` and `grt` are indexed with the group.
        if (group == kGroupUnusable || group >= disk.groups) {
            listing.problems.append(QStringLiteral("the free chain runs into group %1 after "
                                                   "group %2; free space counts to there")
                                        .arg(group)
                                        .arg(previous));
            break;
        }
        if (seen[group]) {
            listing.problems.append(QStringLiteral("the free chain loops back to group %1; "
                                                   "free space counts to there")
                                        .arg(group));
            break;
        }
        seen[group] = true;
        ++freeGroups;
        previous = group;
    }
    listing.freeSectors = freeGroups * listing.sectorsPerGroup;

    readHdosDirectory(disk, image.word(kLabelBase + kLabelDirectorySector));
}

// ---- CP/M ----------------------------------------------------------------------------------

const int *skewOf(CpmLayout layout)
{
    // The table gives, for a logical sector of a track, its position within that track in the
    // image. The index must stay below kSectorsPerTrack.
    return layout == CpmLayout::H17 ? kH17Skew : kH37Skew;
}

// Where byte `offset` of the CP/M area (block 0's first byte being offset 0) lies in the image.
qsizetype cpmOffset(CpmLayout layout, qsizetype offset)
{
    // Only whole sectors are moved by the skew; the place within a sector is kept. A run of bytes
    // is therefore contiguous in the image only as long as it stays inside one sector, and longer
    // runs need a call for each part.
    const qsizetype logical = offset / kSectorBytes;
    const qsizetype track = kCpmReservedTracks + logical / kSectorsPerTrack;
    const int position = skewOf(layout)[logical % kSectorsPerTrack];
    return (track * kSectorsPerTrack + position) * kSectorBytes + offset % kSectorBytes;
}

qsizetype cpmEntryOffset(CpmLayout layout, int entry)
{
    // The directory starts at the first byte of block 0, so an entry's number times its length is
    // its offset in the CP/M area, still to be skewed.
    return cpmOffset(layout, qsizetype(entry) * kCpmEntryBytes);
}

// What one directory slot looks like under an assumed sector order. A single Malformed slot makes
// isCpm reject that order.
enum class EntryKind {
    Free,
    Used,
    Malformed,
};

EntryKind cpmEntryKind(const Image &image, qsizetype entry)
{
    if (!image.has(entry, kCpmEntryBytes))
        return EntryKind::Malformed;
    // The free mark is looked at before anything else, because the rest of a free slot may hold
    // leftovers that would fail the tests below.
    const int user = image.byte(entry);
    if (user == kCpmFree)
        return EntryKind::Free;
    if (user > kCpmMaxUser)
        return EntryKind::Malformed;
    for (int i = kCpmEntryName; i < kCpmEntryExtent; ++i) {
        // Bit 7 may carry an attribute, so it is masked off before the test. Spaces pass, being
        // the padding of short names.
        const int c = image.byte(entry + i) & 0x7F;
        if (c < 0x20 || c >= 0x7F)
            return EntryKind::Malformed;
    }
    // readCpmFile picks a block by record number, so this limit also keeps its index inside the
    // entry's block list.
    if (image.byte(entry + kCpmEntryRecords) > kCpmRecordsPerExtent)
        return EntryKind::Malformed;
    // readCpmDirectory uses these numbers as indexes into `used`, which has kCpmBlocks entries.
    for (int i = 0; i < kCpmEntryBlockCount; ++i)
        if (image.byte(entry + kCpmEntryBlockList + i) >= kCpmBlocks)
            return EntryKind::Malformed;
    return EntryKind::Used;
}

// The image does not state its sector order, so the order is judged by whether the whole directory
// makes sense when read that way. A directory with no used entry proves nothing and is refused,
// which leaves such a disk to the blank test.
bool isCpm(const Image &image, CpmLayout layout)
{
    int used = 0;
    for (int i = 0; i < kCpmDirectoryEntries; ++i) {
        const EntryKind kind = cpmEntryKind(image, cpmEntryOffset(layout, i));
        if (kind == EntryKind::Malformed)
            return false;
        used += kind == EntryKind::Used;
    }
    return used > 0;
}

// The part of a file that one directory entry describes; a longer file has several, told apart by
// `number`.
struct Extent
{
    int number = 0;
    int records = 0;
    std::array<int, kCpmEntryBlockCount> blocks{};
};

// Bit 7 goes before the trimming, so a padding space that carries an attribute (0xA0) is trimmed
// like the others.
QString trimmedName(QByteArrayView bytes)
{
    QString name = escaped(bytes, true);
    while (name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    return name;
}

// Takes the extents by value because it sorts them. There must be at least one, which
// readCpmDirectory ensures by adding an extent for each entry it files.
void readCpmFile(const Image &image, CpmLayout layout, DiskFile &file, QList<Extent> extents)
{
    std::sort(extents.begin(), extents.end(),
              [](const Extent &a, const Extent &b) { return a.number < b.number; });
    for (int i = 0; i < extents.size(); ++i) {
        // After sorting, the extent at place i must be number i. Numbers 0, 1, 1 fail at i = 2
        // with a lower number, a duplicate; 0, 2 fail at i = 1 with a higher one, a gap. Either
        // way the size stays -1, as the file's length cannot be told.
        if (extents[i].number != i) {
            file.problem = extents[i].number < i
                               ? QStringLiteral("its extent %1 is in the directory twice")
                                     .arg(extents[i].number)
                               : QStringLiteral("its extent %1 is missing").arg(i);
            return;
        }
    }
    const Extent &last = extents.back();
    // Extents count from 0, so the last one's number is how many full extents come before it. At
    // 128 records per extent, a last extent 1 with 5 records gives 133.
    file.size = last.number * kCpmRecordsPerExtent + last.records;
    file.pieceBytes = kCpmRecordBytes;
    constexpr int recordsPerBlock = kCpmBlockBytes / kCpmRecordBytes;
    for (const Extent &extent : extents) {
        // The addresses are compared because `last` refers to an element of this same list.
        // Earlier extents are read as full, whatever their own record count says.
        const int records = &extent == &last ? extent.records : kCpmRecordsPerExtent;
        for (int r = 0; r < records; ++r) {
            const int block = extent.blocks[r / recordsPerBlock];
            // An unfilled slot in the block list holds 0, which falls among the directory's own
            // blocks, so one test refuses both. The size is kept, the pieces are not.
            if (block < kCpmDirectoryBlocks) {
                file.problem = QStringLiteral("its record %1 has no block")
                                   .arg(extent.number * kCpmRecordsPerExtent + r);
                file.pieces.clear();
                return;
            }
            // Each record is placed on its own, since neighbouring sectors of a block can lie
            // apart in the image.
            const qsizetype offset = cpmOffset(layout, qsizetype(block) * kCpmBlockBytes +
                                                           (r % recordsPerBlock) * kCpmRecordBytes);
            if (!image.has(offset, kCpmRecordBytes)) {
                file.problem = QStringLiteral("its record %1 lies past the end of the image")
                                   .arg(extent.number * kCpmRecordsPerExtent + r);
                file.pieces.clear();
                return;
            }
            file.pieces.append(int(offset));
        }
    }
}

// The directory's files by user and name, each with the extents the directory holds of it, and
// which blocks its entries name.
struct CpmDirectory
{
    // `files` and `extents` run in parallel: extents[i] belongs to files[i], so neither may be
    // reordered alone.
    QList<DiskFile> files;
    QList<QList<Extent>> extents;
    // Unfilled slots mark block 0 as used too, which does no harm because readCpm counts only the
    // blocks after the directory.
    std::array<bool, kCpmBlocks> used{};
};

// A file as the first of its entries in the directory names it.
DiskFile cpmFile(const Image &image, qsizetype entry)
{
    DiskFile file;
    file.user = image.byte(entry);
    file.name = trimmedName(image.view(entry + kCpmEntryName, 8));
    file.extension = trimmedName(image.view(entry + kCpmEntryExtension, 3));
    // The attributes are bit 7 of the first and second extension characters, which trimmedName has
    // already dropped from the text.
    if (image.byte(entry + kCpmEntryExtension) & 0x80)
        file.flags += QLatin1Char('R');
    if (image.byte(entry + kCpmEntryExtension + 1) & 0x80)
        file.flags += QLatin1Char('S');
    return file;
}

Extent cpmExtent(const Image &image, qsizetype entry)
{
    // A byte 12 of 3 with a byte 14 of 1 is extent 3 + 32 * 1 = 35. The mask keeps the low six
    // bits of byte 14, leaving out the flags CP/M may set above them.
    Extent extent;
    // With EXM 0 the extent number is byte 12, and byte 14 counts 32 of them.
    extent.number =
        image.byte(entry + kCpmEntryExtent) + 32 * (image.byte(entry + kCpmEntryExtent + 2) & 0x3F);
    extent.records = image.byte(entry + kCpmEntryRecords);
    for (int b = 0; b < kCpmEntryBlockCount; ++b)
        extent.blocks[b] = image.byte(entry + kCpmEntryBlockList + b);
    return extent;
}

CpmDirectory readCpmDirectory(const Image &image, CpmLayout layout)
{
    CpmDirectory directory;
    // Maps a file's key to its position in both lists, so the later entries of a file find the
    // first.
    QMap<QByteArray, int> index;
    for (int i = 0; i < kCpmDirectoryEntries; ++i) {
        const qsizetype entry = cpmEntryOffset(layout, i);
        if (cpmEntryKind(image, entry) != EntryKind::Used)
            continue;
        // The key starts at the user byte and stops before the extent number: entries of one file
        // share it, while the same name under two users makes two files. It is a copy, so masking
        // it leaves the image as it was.
        QByteArray key = image.view(entry, kCpmEntryExtent).toByteArray();
        // The attribute bits are not part of the name.
        for (int k = kCpmEntryName; k < kCpmEntryExtent; ++k)
            key[k] = char(key[k] & 0x7F);
        auto found = index.find(key);
        if (found == index.end()) {
            found = index.insert(key, int(directory.files.size()));
            directory.files.append(cpmFile(image, entry));
            directory.extents.append(QList<Extent>());
        }
        const Extent extent = cpmExtent(image, entry);
        // A used entry names only blocks of the disk.
        for (int block : extent.blocks)
            directory.used[block] = true;
        directory.extents[*found].append(extent);
    }
    return directory;
}

void readCpm(const Image &image, CpmLayout layout, Listing &listing)
{
    listing.fileSystem = FileSystem::Cpm;
    listing.layout = layout;
    listing.sectors = image.sectors();
    CpmDirectory directory = readCpmDirectory(image, layout);
    QList<DiskFile> &files = directory.files;
    // The extents must be matched to their files before the sort below, which moves only `files`
    // and would break the pairing.
    for (int i = 0; i < files.size(); ++i) {
        readCpmFile(image, layout, files[i], directory.extents[i]);
        if (!files[i].problem.isEmpty())
            listing.problems.append(
                QStringLiteral("%1: %2%3")
                    .arg(files[i].fullName(), files[i].problem,
                         files[i].size < 0 ? QStringLiteral("; its size is unknown") : QString()));
    }
    // CP/M keeps no order worth showing: the listing is by user, name and extension, as a
    // catalogue of the disk is read.
    std::stable_sort(files.begin(), files.end(), [](const DiskFile &a, const DiskFile &b) {
        // std::tie compares user, then name, then extension, moving on only when the earlier ones
        // are equal.
        return std::tie(a.user, a.name, a.extension) < std::tie(b.user, b.name, b.extension);
    });
    listing.files = files;
    int usedBlocks = 0;
    // Starts after the directory's blocks, which are left out of the total below as well. A block
    // named by two entries counts once.
    for (int b = kCpmDirectoryBlocks; b < kCpmBlocks; ++b)
        usedBlocks += directory.used[b];
    listing.freeKB = (kCpmBlocks - kCpmDirectoryBlocks - usedBlocks) * kCpmBlockBytes / 1024;
}

// ---- Neither -------------------------------------------------------------------------------

// A disk formatted and never given a file system: the label sector and the CP/M directory area
// hold one byte repeated.
bool isBlank(const Image &image)
{
    // Inclusive, hence the -1. If this sector is in the image, the ones before it are too, and the
    // reads below cannot give -1.
    constexpr int lastDirectorySector = kCpmReservedTracks * kSectorsPerTrack +
                                        kCpmDirectoryBlocks * kCpmBlockBytes / kSectorBytes - 1;
    if (!image.hasSector(lastDirectorySector))
        return false;
    // The fill value itself does not matter, only that the label sector and the directory area
    // share it.
    const int fill = image.byte(kLabelBase);
    auto uniform = [&](int sector) {
        for (int i = 0; i < kSectorBytes; ++i)
            if (image.byte(qsizetype(sector) * kSectorBytes + i) != fill)
                return false;
        return true;
    };
    if (!uniform(kLabelSector))
        return false;
    for (int s = kCpmReservedTracks * kSectorsPerTrack; s <= lastDirectorySector; ++s)
        if (!uniform(s))
            return false;
    return true;
}

} // namespace

QString DiskFile::fullName() const
{
    return extension.isEmpty() ? name : name + QLatin1Char('.') + extension;
}

QString Listing::fileSystemName() const
{
    switch (fileSystem) {
    case FileSystem::Hdos:
        if (initVersion == 0)
            return QStringLiteral("HDOS");
        // The version is two hex digits, one on each side of the point: 0x15 shows as 1.5.
        return QStringLiteral("HDOS %1.%2").arg(initVersion >> 4).arg(initVersion & 0x0F);
    case FileSystem::Cpm:
        return QStringLiteral("CP/M");
    case FileSystem::Blank:
        return QStringLiteral("blank");
    case FileSystem::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString Listing::sizeText(const DiskFile &file) const
{
    if (file.size < 0)
        return QStringLiteral("unknown");
    // The unit of `size` depends on the file system, so a file must be passed to the listing it
    // came from.
    if (fileSystem == FileSystem::Cpm)
        return (file.size == 1 ? QStringLiteral("%1 record (%2 KB)")
                               : QStringLiteral("%1 records (%2 KB)"))
            .arg(file.size)
            .arg(kilobytes(qint64(file.size) * kCpmRecordBytes));
    return (file.size == 1 ? QStringLiteral("%1 sector (%2 KB)")
                           : QStringLiteral("%1 sectors (%2 KB)"))
        .arg(file.size)
        .arg(kilobytes(qint64(file.size) * kSectorBytes));
}

QString Listing::summary() const
{
    QString text;
    switch (fileSystem) {
    case FileSystem::Hdos:
        text = QStringLiteral("%1, %2 files, %3 sectors free")
                   .arg(fileSystemName())
                   .arg(files.size())
                   .arg(freeSectors);
        break;
    case FileSystem::Cpm:
        text = QStringLiteral("CP/M, %1 files, %2 KB free").arg(files.size()).arg(freeKB);
        break;
    // Blank and Unknown return at once, so their text never carries a problem count.
    case FileSystem::Blank:
        return QStringLiteral("a blank disk");
    case FileSystem::Unknown:
        return QStringLiteral("neither HDOS nor CP/M");
    }
    if (!problems.isEmpty())
        text += problems.size() == 1 ? QStringLiteral(", 1 problem")
                                     : QStringLiteral(", %1 problems").arg(problems.size());
    return text;
}

Listing readDisk(QByteArrayView bytes)
{
    const Image image(bytes);
    Listing listing;
    // Held to INT_MAX, so a larger image cannot wrap to a negative size.
    listing.imageBytes = int(qMin<qsizetype>(bytes.size(), INT_MAX));
    QString nearlyHdos;
    // The order decides doubtful cases. A CP/M directory that makes sense in both sector orders is
    // reported as H17, and the reason an HDOS label failed is kept aside and used only when
    // nothing else matches, since a CP/M disk may hold bytes that resemble such a label.
    if (isHdos(image, nearlyHdos))
        readHdos(image, listing);
    else if (isCpm(image, CpmLayout::H17))
        readCpm(image, CpmLayout::H17, listing);
    else if (isCpm(image, CpmLayout::H37))
        readCpm(image, CpmLayout::H37, listing);
    else if (isBlank(image))
        listing.fileSystem = FileSystem::Blank;
    else if (!nearlyHdos.isEmpty())
        listing.problems.append(nearlyHdos);
    return listing;
}

// An empty result does not always mean failure, as a CP/M file of 0 records has no bytes either;
// `problem` tells the two apart.
QByteArray fileBytes(QByteArrayView bytes, const DiskFile &file, bool text)
{
    if (!file.problem.isEmpty())
        return QByteArray();
    const Image image(bytes);
    QByteArray contents;
    contents.reserve(qsizetype(file.pieces.size()) * file.pieceBytes);
    for (int offset : file.pieces) {
        const QByteArrayView piece = image.view(offset, file.pieceBytes);
        // Happens when the image is shorter than the one the pieces were taken from. Nothing is
        // returned rather than a file with a hole in it.
        if (piece.size() != file.pieceBytes)
            return QByteArray();
        contents.append(piece);
    }
    if (text) {
        // No listing is passed in, so the piece size tells CP/M from HDOS. This holds only while
        // records and sectors differ in length.
        if (file.pieceBytes == kCpmRecordBytes) {
            const qsizetype end = contents.indexOf(char(kCpmEndOfText));
            if (end >= 0)
                contents.truncate(end);
        }
        // Runs for both file systems and after the cut at the end mark, removing only zeros at the
        // very end: 41 00 42 00 00 becomes 41 00 42.
        qsizetype end = contents.size();
        while (end > 0 && contents[end - 1] == '\0')
            --end;
        contents.truncate(end);
    }
    return contents;
}

QString dateText(const QDate &date)
{
    return date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
}

} // namespace DiskFiles
