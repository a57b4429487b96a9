// Dorvane's command line: what a start asks for (images in the drives, the device to open, drives
// the H89 may not write, where the debug output goes and how much of it), read before any window
// exists, and applied to the window once it is shown.
#pragma once

#include <QString>
#include <QStringList>

#include "protocol/packets.h"

class Dorvane;

// The value of --device that opens the only attached device.
inline const QString kAutoDevice = QStringLiteral("auto");

struct Options
{
    // The image to load into each drive slot at start, as an absolute path; empty: none.
    QString images[kDriveSlots];
    // The serial number of the device to open, kAutoDevice, or empty for none.
    QString device;
    bool writeProtected[kDriveSlots] = {false, false, false, false};
    // Where the debug output goes instead of stderr, as an absolute path; empty: stderr.
    QString logFile;
    // One line per exchange and the failures, instead of the full account.
    bool brief = false;
    // No window: the offscreen platform, and every question answered at once by its safe choice.
    bool headless = false;
    // How long the H89 leaves a drive unwritten before the drive's disk is saved to its file, in
    // seconds; 0: never saved without the operator.
    int saveAfterSeconds = 0;
    // Start with the drives, protections and device of the recorded session, under what the
    // options name themselves.
    bool restore = false;
    // --http's value as given (checked), and the disk library's folder as an absolute path;
    // empty: no web page, no library.
    QString http;
    QString imagesFolder;
};

// What reading the command line came to: either options to start with, or a text to print and an
// exit code to end with before any window opens.
struct CommandLine
{
    enum class Outcome {
        Start,
        Exit,
    };
    Outcome outcome = Outcome::Start;
    Options options;
    int exitCode = 0;
    // For stdout: the help or the version.
    QString output;
    // One line for stderr, without the program's name.
    QString error;
};

// The exit code of a command line that cannot be carried out, as Qt's own tools use it.
constexpr int kExitBadCommandLine = 2;
// The exit code of a start with no display to open the window on, or whose platform failed.
constexpr int kExitNoDisplay = 1;
// The exit code of a stop asked by a signal when a drive's writes could not be saved first.
constexpr int kExitNotSaved = 1;
// The range of --save-after: at least a second, so a burst of writes is one save; at most an hour.
constexpr int kSaveAfterMinSeconds = 1;
constexpr int kSaveAfterMaxSeconds = 3600;

// Reads `arguments` (the program's name first). Needs an application object for the program's
// name and version; reads nothing but the command line and the files it names.
CommandLine parseCommandLine(const QStringList &arguments);

// Reads the process's command line under an application object of its own, prints what it has to
// print, and fills `options`. Returns true when the program is to start; otherwise `exitCode` is
// what the program ends with.
bool readCommandLine(int argc, char *argv[], Options &options, int &exitCode);

// Whether a window can open: on the X11 and Wayland desktops, a display or a platform plugin that
// needs none (QT_QPA_PLATFORM) must be named in the environment.
bool hasDisplay();
// The line printed when hasDisplay() is false.
QString noDisplayMessage();

// What the window needs to know before it serves anything: the drives the H89 may not write and
// how much of the account to write.
void configureWindow(Dorvane &window, const Options &options);
// The exit code of a start whose image another running Dorvane holds unsaved writes to.
constexpr int kExitFileInUse = 2;

// Loads the images and opens the device, as the operator's Load buttons and device pick would, in
// that order, so the H89 is served only once its drives hold their disks; then the brief
// account's lines for what was loaded and opened. Call it once the window is shown. Returns 0, or
// the exit code to end with when an image could not be loaded because another Dorvane holds
// writes to it.
int startWindow(Dorvane &window, const Options &options);
// The brief account's last line: what the H89 was served. Call it once the event loop has ended.
void endWindow(const Dorvane &window);
