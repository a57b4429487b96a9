// Fixture disks, the window in its fixture folder and window access shared by the drive-slot
// tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include "dialog_driver.h"

class Dorvane;
class QPushButton;
class QTemporaryDir;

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

// The window of one test, shown, with a fresh fixture folder as the current folder; a test class
// derives from it and calls start() from init() and stop() from cleanup().
class WindowFixture
{
public:
    enum class Device {
        None,   // no FTDI device attached
        Opened, // one attached, and opened as the operator would before loading
    };

    WindowFixture();
    ~WindowFixture();

    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    // Records a test failure and returns early when the folder or the window cannot be set up.
    void start(Device device = Device::None);
    void stop();

    // Loads `path` into `slot` through the button and the open dialog; false when the dialog did
    // not take the file.
    bool load(int slot, const QString &path);
    // Loads `path` into `slot` through the button; the restore question, should one come, is
    // answered with `answer`. Returns what the driver saw.
    QList<DialogDriver::Seen> loadAnswering(int slot, const QString &path,
                                            DialogDriver::QuestionAnswer answer);

    // The window of a new session with the device opened, as after a crash: the journals the old
    // one kept stay. Records a test failure when the device does not open.
    void reopenWindow();

    std::unique_ptr<Dorvane> window;

private:
    std::unique_ptr<QTemporaryDir> folder;
    QString previousFolder;
};

} // namespace SlotFixture
