// The command line's "files" and "extract": what is on a disk image, listed or copied out, with
// no window, no device and no display.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "filesystem/disk_files.h"

namespace DiskCommands {

// Exit codes: a listing or every file copied; an image that cannot be read, holds no file
// system, or a file not copied; a command line that cannot be carried out.
constexpr int kExitDone = 0;
constexpr int kExitNotDone = 1;
constexpr int kExitUsage = 2;

struct Result
{
    int exitCode = kExitDone;
    // For stdout, whole lines.
    QString out;
    // For stderr: lines without the program's name, which the caller puts before each.
    QStringList err;
};

// Whether `arguments` (the program's name first) ask for one of these commands.
bool isDiskCommand(const QStringList &arguments);

// The listing as `dorvane files --json` prints it, `image` naming the disk, and as its text
// prints it: a heading line, a line per file, a "problem: " line per problem.
QJsonObject listingJson(const QString &image, const DiskFiles::Listing &listing);
QString listingText(const DiskFiles::Listing &listing);

// Whether the listing found a file system, and the refusal when it did not.
bool holdsFileSystem(const DiskFiles::Listing &listing);
QString neitherText(const QString &image);

// Carries out the command `arguments` ask for; reads the image and writes only the files an
// extract copies.
Result run(const QStringList &arguments);

} // namespace DiskCommands
