/*
 * Runs two command-line commands on a disk image: one lists its files as text or JSON, the other
 * copies them into a folder. run() hands the whole argument list to files() or extract(), and
 * counts on isDiskCommand() having accepted it first. Both parse their options, load the image
 * with readImage(), let readDisk() turn the bytes into a Listing, and refuse the image when
 * holdsFileSystem() finds neither format. Nothing is printed here: output text, error lines and
 * the exit code gather in a Result that the helpers fill in and the command returns.
 */
#include "filesystem/disk_commands.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "filesystem/copy_out.h"
#include "filesystem/disk_files.h"
#include "image/h8dimage.h"

using namespace DiskFiles;

namespace DiskCommands {

namespace {

// An invalid date becomes JSON null, so a reader need not tell a missing date from an odd piece of
// text.
QJsonValue dateValue(const QDate &date)
{
    return date.isValid() ? QJsonValue(dateText(date)) : QJsonValue(QJsonValue::Null);
}

} // namespace

// The commands here call listingText() and copyOut() only after this has returned true;
// listingJson() also takes a listing that fails it.
bool holdsFileSystem(const Listing &listing)
{
    return listing.fileSystem == FileSystem::Hdos || listing.fileSystem == FileSystem::Cpm;
}

QString neitherText(const QString &image)
{
    return QStringLiteral("%1 holds neither an HDOS nor a CP/M directory").arg(image);
}

// Keys that do not apply to the file system are left out, not set to null, so a reader has to look
// at "fileSystem" before asking for the others. "image", "fileSystem", "files" and "problems" are
// present in every case, even when the image holds neither file system.
QJsonObject listingJson(const QString &path, const Listing &listing)
{
    QJsonObject object;
    object[QStringLiteral("image")] = path;
    const bool hdos = listing.fileSystem == FileSystem::Hdos;
    const bool cpm = listing.fileSystem == FileSystem::Cpm;
    // With neither file system, the listing's own name for what it found goes here, so the key is
    // still set for a refused image.
    object[QStringLiteral("fileSystem")] = hdos  ? QStringLiteral("HDOS")
                                           : cpm ? QStringLiteral("CP/M")
                                                 : listing.fileSystemName();
    if (cpm)
        object[QStringLiteral("layout")] =
            listing.layout == CpmLayout::H17 ? QStringLiteral("H-17") : QStringLiteral("H-37");
    if (hdos) {
        object[QStringLiteral("label")] = listing.label;
        object[QStringLiteral("initVersion")] = listing.initVersion;
        // Only type 1 counts as a system volume; every other value is told as data.
        object[QStringLiteral("volumeType")] =
            listing.volumeType == 1 ? QStringLiteral("system") : QStringLiteral("data");
    }
    if (hdos || cpm)
        object[QStringLiteral("sectors")] = listing.sectors;
    if (hdos)
        object[QStringLiteral("freeSectors")] = listing.freeSectors;
    if (cpm)
        object[QStringLiteral("freeKB")] = listing.freeKB;
    QJsonArray files;
    for (const DiskFile &file : listing.files) {
        QJsonObject entry;
        entry[QStringLiteral("name")] = file.name;
        entry[QStringLiteral("extension")] = file.extension;
        // A negative size means that there is no count to give, and becomes null; 0 stays a
        // number, as an empty file is not the same thing.
        const QJsonValue size = file.size < 0 ? QJsonValue(QJsonValue::Null) : file.size;
        // The same size field counts records on CP/M and sectors otherwise, so the key carries the
        // unit. The user number goes with CP/M alone.
        if (cpm) {
            entry[QStringLiteral("records")] = size;
            entry[QStringLiteral("user")] = file.user;
        } else {
            entry[QStringLiteral("sectors")] = size;
        }
        entry[QStringLiteral("flags")] = file.flags;
        entry[QStringLiteral("created")] = dateValue(file.created);
        entry[QStringLiteral("altered")] = dateValue(file.altered);
        files.append(entry);
    }
    object[QStringLiteral("files")] = files;
    object[QStringLiteral("problems")] = QJsonArray::fromStringList(listing.problems);
    return object;
}

// Lays the listing out for a terminal: a heading, one line per file, then the problems. Anything
// that is not HDOS gets the CP/M heading, so the caller has to check holdsFileSystem() first.
QString listingText(const Listing &listing)
{
    QString text;
    if (listing.fileSystem == FileSystem::Hdos)
        text = QStringLiteral("%1 disk \"%2\": %3 sectors, %4 sectors free\n")
                   .arg(listing.fileSystemName(), listing.label)
                   .arg(listing.sectors)
                   .arg(listing.freeSectors);
    else
        text = QStringLiteral("CP/M disk (%1 order): %2 sectors, %3 KB free\n")
                   .arg(listing.layout == CpmLayout::H17 ? QStringLiteral("H-17")
                                                         : QStringLiteral("H-37"))
                   .arg(listing.sectors)
                   .arg(listing.freeKB);
    const bool cpm = listing.fileSystem == FileSystem::Cpm;
    for (const DiskFile &file : listing.files) {
        // Padded, so that one sector or record lines up with the rest.
        const QString unit =
            cpm ? (file.size == 1 ? QStringLiteral("record ") : QStringLiteral("records"))
                : (file.size == 1 ? QStringLiteral("sector ") : QStringLiteral("sectors"));
        // The widths are minimums that keep the columns straight: 12 holds an 8.3 name with its
        // dot (8 + 1 + 3), negative widths pad on the right, and the size is pushed right in 5.
        // The fourth column is 7 wide for CP/M ("user " and two digits) and 22 for HDOS (two dates
        // of 10 with two spaces between). The flags come last, as they have no fixed width.
        QString line = QStringLiteral("%1 %2 %3  %4  %5")
                           .arg(file.fullName(), -12)
                           .arg(file.size < 0 ? QStringLiteral("?") : QString::number(file.size), 5)
                           .arg(unit)
                           .arg(cpm ? QStringLiteral("user %1").arg(file.user, 2)
                                    : QStringLiteral("%1  %2")
                                          .arg(dateText(file.created), -10)
                                          .arg(dateText(file.altered), -10),
                                cpm ? 7 : 22)
                           .arg(file.flags);
        // A file without flags would otherwise end in the separator and the padding of the column
        // before it.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        text += line + QLatin1Char('\n');
    }
    for (const QString &problem : listing.problems)
        text += QStringLiteral("problem: %1\n").arg(problem);
    return text;
}

namespace {

// Both the dispatch and the usage line of the help use these names, so a renamed command stays the
// same in both.
const QString kFiles = QStringLiteral("files");
const QString kExtract = QStringLiteral("extract");

// The command's help, its usage line naming the command after the program, as it is typed.
Result helpOf(const QCommandLineParser &parser, const QString &command)
{
    Result result;
    result.out = parser.helpText();
    const qsizetype options = result.out.indexOf(QLatin1String(" [options]"));
    // Everything before " [options]" is replaced, whatever path the program was started by:
    // "Usage: ./dorvane [options] IMAGE" becomes "Usage: dorvane files [options] IMAGE". Help text
    // of another shape is left as it is.
    if (result.out.startsWith(QLatin1String("Usage: ")) && options > 0)
        result.out.replace(0, options, QStringLiteral("Usage: dorvane ") + command);
    return result;
}

// For a command line that cannot be carried out as typed; its exit code differs from kExitNotDone,
// which is for an image or a file that failed.
Result usage(const QString &error)
{
    Result result;
    result.exitCode = kExitUsage;
    result.err.append(error);
    return result;
}

// The image's bytes as a drive would hold them: at most what a load reads. When it cannot be
// read, `result` says why.
bool readImage(const QString &path, QByteArray &bytes, Result &result)
{
    // The checks run in order and the first that fails supplies the error. The read's own failure
    // shows only in file.error(), because read() returns an empty array both for an error and for
    // an empty file.
    QFile file(path);
    QString error;
    if (!QFileInfo(path).isFile())
        error = QStringLiteral("%1 is not a file").arg(path);
    else if (!file.open(QIODevice::ReadOnly))
        error = QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString());
    else if (bytes = file.read(kMaxImageFileBytes); file.error() != QFileDevice::NoError)
        error = QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString());
    if (error.isEmpty())
        return true;
    result.exitCode = kExitNotDone;
    result.err.append(error);
    return false;
}

// The refusal of an image with neither file system, and what was found wrong, if anything.
void refuseNeither(const QString &path, const Listing &listing, Result &result)
{
    result.exitCode = kExitNotDone;
    result.err.append(neitherText(path));
    result.err.append(listing.problems);
}

Result files(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lists the files of the HDOS or CP/M disk in the H8D image IMAGE."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print the listing as one JSON object."));
    parser.addOption(help);
    parser.addOption(json);
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The H8D image."));
    // mid(1) drops the program, so the parser takes the command for the program name and does not
    // count it among the positional arguments. parse() is used since process() would print and
    // exit by itself, where a Result is wanted.
    if (!parser.parse(arguments.mid(1)))
        return usage(parser.errorText());
    Result result;
    // Asked before the arguments are counted, so that help works without an IMAGE.
    if (parser.isSet(help))
        return helpOf(parser, kFiles);
    const QStringList positional = parser.positionalArguments();
    // Neither none nor one means at least two here, so at(1) exists and is the first one too many.
    if (positional.size() != 1)
        return usage(positional.isEmpty()
                         ? QStringLiteral("files: no IMAGE given")
                         : QStringLiteral("files: unexpected argument '%1'").arg(positional.at(1)));
    const QString path = positional.first();
    QByteArray bytes;
    if (!readImage(path, bytes, result))
        return result;
    const Listing listing = readDisk(bytes);
    // The JSON is made before the file system is checked: a script gets the object, problems
    // included, even for an image that is refused, along with the error lines and kExitNotDone.
    // The text form prints no listing then.
    if (parser.isSet(json))
        result.out = QString::fromUtf8(QJsonDocument(listingJson(path, listing)).toJson());
    if (!holdsFileSystem(listing))
        refuseNeither(path, listing, result);
    else if (!parser.isSet(json))
        result.out = listingText(listing);
    return result;
}

// What an extract's command line asks for.
struct Extraction
{
    QString path;
    // None: every file.
    QStringList names;
    QString folder;
    // -1: every user's.
    int onlyUser = -1;
    bool text = false;
    bool force = false;
};

// The files named (all, when none is) of the user asked for; a name the disk holds no file of is
// told in `result`.
QList<DiskFile> chooseFiles(const Listing &listing, const Extraction &extraction, Result &result)
{
    QList<DiskFile> chosen;
    for (const DiskFile &file : listing.files) {
        // The user filter applies to CP/M alone; on an HDOS disk --user has no effect.
        if (extraction.onlyUser >= 0 && listing.fileSystem == FileSystem::Cpm &&
            file.user != extraction.onlyUser)
            continue;
        // The result keeps the disk's order, and a name typed twice still chooses its file once.
        // Names match whole, without regard to case: "ed.asm" finds ED.ASM. Without --user, files
        // of one name under several users are all chosen.
        if (extraction.names.isEmpty() ||
            extraction.names.contains(file.fullName(), Qt::CaseInsensitive))
            chosen.append(file);
    }
    for (const QString &name : extraction.names) {
        // Searched in the chosen files, not the whole disk, so with --user 3 a file that only user
        // 0 has is reported as missing.
        const bool found = std::any_of(chosen.begin(), chosen.end(), [&](const DiskFile &file) {
            return file.fullName().compare(name, Qt::CaseInsensitive) == 0;
        });
        if (!found) {
            result.err.append(QStringLiteral("%1 holds no file %2").arg(extraction.path, name));
            result.exitCode = kExitNotDone;
        }
    }
    return chosen;
}

// A name that is not found does not stop the others from being copied. The exit code is only ever
// changed to kExitNotDone, so one failure marks the whole run even when other files were copied.
Result copyChosenFiles(const Extraction &extraction)
{
    Result result;
    QByteArray bytes;
    if (!readImage(extraction.path, bytes, result))
        return result;
    const Listing listing = readDisk(bytes);
    if (!holdsFileSystem(listing)) {
        refuseNeither(extraction.path, listing, result);
        return result;
    }
    const QList<DiskFile> chosen = chooseFiles(listing, extraction, result);
    const CopyOutcome outcome =
        copyOut(bytes, chosen, extraction.folder, extraction.text, extraction.force);
    for (const QString &line : outcome.copied)
        result.out += line + QLatin1Char('\n');
    result.err.append(outcome.notCopied);
    if (!outcome.notCopied.isEmpty())
        result.exitCode = kExitNotDone;
    return result;
}

Result extract(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Copies the named files (all, when none is named) of the HDOS or CP/M disk in the H8D "
        "image IMAGE into a folder, under their disk names."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    const QCommandLineOption to(QStringLiteral("to"),
                                QStringLiteral("Copy into DIR (default: the current folder)."),
                                QStringLiteral("DIR"));
    const QCommandLineOption text(
        QStringLiteral("text"),
        QStringLiteral("Copy as text: without HDOS's trailing 0x00 padding, and CP/M's text up "
                       "to its first 0x1A."));
    const QCommandLineOption user(
        QStringLiteral("user"), QStringLiteral("Only CP/M's user N (0-15)."), QStringLiteral("N"));
    const QCommandLineOption force(QStringLiteral("force"),
                                   QStringLiteral("Copy over files that exist in DIR."));
    for (const QCommandLineOption &option : {help, to, text, user, force})
        parser.addOption(option);
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The H8D image."));
    parser.addPositionalArgument(QStringLiteral("NAME.EXT"),
                                 QStringLiteral("The files to copy; all when none is named."),
                                 QStringLiteral("[NAME.EXT ...]"));
    if (!parser.parse(arguments.mid(1)))
        return usage(parser.errorText());
    if (parser.isSet(help))
        return helpOf(parser, kExtract);
    Extraction extraction;
    extraction.names = parser.positionalArguments();
    if (extraction.names.isEmpty())
        return usage(QStringLiteral("extract: no IMAGE given"));
    // The first argument is the image and the rest are names; an empty rest is what chooseFiles()
    // reads as every file.
    extraction.path = extraction.names.takeFirst();
    // value() would quietly give the last of several, so a repeated option is refused.
    if (parser.values(to).size() > 1 || parser.values(user).size() > 1)
        return usage(QStringLiteral("extract: --to and --user are given at most once"));
    extraction.folder = parser.isSet(to) ? parser.value(to) : QDir::currentPath();
    // The folder has to exist already; it is checked before the image is read, and is not created.
    if (!QFileInfo(extraction.folder).isDir())
        return usage(QStringLiteral("--to: no such folder: %1").arg(extraction.folder));
    if (parser.isSet(user)) {
        bool number = false;
        extraction.onlyUser = parser.value(user).toInt(&number);
        // toInt() gives 0 for text that is no number, so without its flag "--user=abc" would mean
        // user 0. A negative number must not pass either, as onlyUser -1 stands for every user.
        if (!number || extraction.onlyUser < 0 || extraction.onlyUser > 15)
            return usage(
                QStringLiteral("--user: '%1' is not a user number 0-15").arg(parser.value(user)));
    }
    extraction.text = parser.isSet(text);
    extraction.force = parser.isSet(force);
    return copyChosenFiles(extraction);
}

} // namespace

// value(1) gives an empty string when no argument follows the program, so a plain start is not
// taken for a command. The comparison is exact, case included.
bool isDiskCommand(const QStringList &arguments)
{
    const QString command = arguments.value(1);
    return command == kFiles || command == kExtract;
}

// Any command other than "files" goes to extract(), which is right only after isDiskCommand() has
// returned true.
Result run(const QStringList &arguments)
{
    return arguments.value(1) == kFiles ? files(arguments) : extract(arguments);
}

} // namespace DiskCommands
