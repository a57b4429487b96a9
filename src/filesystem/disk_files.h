// What is on an H8D disk: which file system it holds (HDOS, or CP/M 2.2 in H-17 or H-37 sector
// order), its label and free space, its files, and each file's bytes. Reads only: nothing here
// writes to a disk. Every field of the image is taken as hostile: every walk (a group chain, the
// directory's links, the free chain) is bounded by what the disk can hold, and damage is reported
// as a problem where it is found instead of being read past.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

namespace DiskFiles {

enum class FileSystem {
    Unknown,
    Blank,
    Hdos,
    Cpm,
};

// Which order the sectors of a CP/M disk's tracks are in: the hard-sectored H-17 controller's or
// the soft-sectored H-37's.
enum class CpmLayout {
    H17,
    H37,
};

struct DiskFile
{
    QString name;
    QString extension;
    // Sectors (HDOS) or 128-byte records (CP/M); -1 when the file's chain is broken.
    int size = -1;
    // CP/M's user number; 0 on HDOS.
    int user = 0;
    // The letters that apply, in the order S L W C (HDOS) or R S (CP/M).
    QString flags;
    // Null when the disk holds no date, or one that is not a day of the calendar.
    QDate created;
    QDate altered;
    // Why the file cannot be copied (a broken chain, bytes past the end of the image); empty when
    // it can. A listing's problems name it too.
    QString problem;
    // Where the file's bytes are, in the order they make the file: offsets into the image of
    // `pieceBytes` each (whole sectors for HDOS, whole records for CP/M). Empty with a problem.
    QList<int> pieces;
    int pieceBytes = 0;

    // "NAME.EXT", or "NAME" for a file without an extension.
    QString fullName() const;
};

struct Listing
{
    FileSystem fileSystem = FileSystem::Unknown;
    CpmLayout layout = CpmLayout::H17;
    int imageBytes = 0;

    // HDOS's label: the text with control bytes shown as \xNN, and its fields.
    QString label;
    int initVersion = 0;
    // 1 on a system disk (one that holds HDOS.SYS), 0 on a data disk.
    int volumeType = 0;
    int serial = 0;
    QDate initDate;
    // Sectors of the disk as its label says (HDOS), or as the disk parameters say (CP/M).
    int sectors = 0;
    int sectorsPerGroup = 0;
    int freeSectors = 0;

    // CP/M's free space.
    int freeKB = 0;

    QList<DiskFile> files;
    // Every piece of damage found, in the order found; also why a disk holds no file system
    // Dorvane reads when the reason is more than that.
    QStringList problems;

    // "HDOS 2.0", "HDOS" (a label without a version), "CP/M", "blank" or "unknown".
    QString fileSystemName() const;
    // The text of a file's size: "12 sectors (3 KB)", "30 records (4 KB)", "unknown".
    QString sizeText(const DiskFile &file) const;
    // One line for a drive's tooltip: "HDOS 2.0, 21 files, 120 sectors free".
    QString summary() const;
};

// Reads `image`, the bytes of an H8D image from its first.
Listing readDisk(QByteArrayView image);

// A file's bytes as the disk holds them: whole sectors or records in the file's order. With
// `text`, HDOS's trailing 0x00 padding is dropped, and CP/M's text ends at its first 0x1A (and
// loses the 0x00 padding of a file moved from HDOS). Empty for a file with a problem.
QByteArray fileBytes(QByteArrayView image, const DiskFile &file, bool text);

// A date as the listings show it: yyyy-mm-dd, or an empty text for none.
QString dateText(const QDate &date);

} // namespace DiskFiles
