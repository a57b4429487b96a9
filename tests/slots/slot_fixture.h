// Fixture disks and window access shared by the drive-slot tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class Dorvane;
class QPushButton;

namespace SlotFixture {

// A disk as its label sector describes it. Every sector's bytes differ from its neighbours', so
// a sector written to the wrong place or a file cut short shows in a byte comparison.
struct Disk
{
    int sectors = 400;
    int volumeNumber = 1;
    int volumeSize = 400;
    int sectorsPerTrack = 10;
    QByteArray label = "DORVANE TEST DISK";
    int seed = 1;
};

// The first 16 bytes of every fixture disk, and the dump the loader logs for them: unsigned, in
// lower case, each item followed by one blank.
extern const unsigned char kDiskStart[16];
extern const char kDiskStartDump[];

QByteArray diskBytes(const Disk &disk);
QByteArray sectorBytes(char fill, int seed);

// Writes `bytes` to `name` in the current folder and returns the absolute path.
QString writeFile(const QString &name, const QByteArray &bytes);
QByteArray readFile(const QString &path);

QPushButton *loadButton(Dorvane &window, int slot);
QPushButton *unloadButton(Dorvane &window, int slot);

// The slot's five fields in one list: disk label, file name, disk size, sectors per track and
// volume number.
QStringList fields(Dorvane &window, int slot);

} // namespace SlotFixture
