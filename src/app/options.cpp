#include "app/options.h"

#include <QComboBox>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

#include <cstdio>

#include "app/dorvane.h"
#include "filesystem/disk_commands.h"
#include "image/same_file.h"
#include "log/brief_lines.h"
#include "log/one_line.h"
#include "session/session_file.h"
#include "web/web_server.h"

namespace {

const QString kDriveOptions[kDriveSlots] = {QStringLiteral("pc0"), QStringLiteral("pc1"),
                                            QStringLiteral("pc2"), QStringLiteral("pc3")};
const QString kDeviceOption = QStringLiteral("device");
const QString kWriteProtectOption = QStringLiteral("write-protect");
const QString kLogOption = QStringLiteral("log");
const QString kBriefOption = QStringLiteral("brief");
const QString kHeadlessOption = QStringLiteral("headless");
const QString kSaveAfterOption = QStringLiteral("save-after");
const QString kRestoreOption = QStringLiteral("restore");
const QString kHttpOption = QStringLiteral("http");
const QString kImagesOption = QStringLiteral("images");

struct OptionRow
{
    QString name;
    const char *valueName;
    const char *description;
};

// Every option but --help and --version, in the order the help lists them.
const OptionRow kOptions[] = {
    {kDriveOptions[0], "FILE", "Load FILE into drive PC0: at start, as its Load button does."},
    {kDriveOptions[1], "FILE", "Load FILE into drive PC1: at start."},
    {kDriveOptions[2], "FILE", "Load FILE into drive PC2: at start."},
    {kDriveOptions[3], "FILE", "Load FILE into drive PC3: at start."},
    {kDeviceOption, "SERIAL",
     "Open the FTDI device with serial number SERIAL at start; \"auto\" opens the only one "
     "attached, and none when there are several."},
    {kWriteProtectOption, "N",
     "Refuse the H89's writes to drive N (0-3); reads are served as ever. May be given more than "
     "once."},
    {kRestoreOption, nullptr,
     "Start with the drives of the last session: each disk back in its drive, each drive's write "
     "protection, and the device last opened, as recorded in session.ini in the state folder; "
     "and record them there after each change. A --pcN, --write-protect N or --device given "
     "beside it wins for what it names. Without it the session is neither read nor written."},
    {kLogOption, "FILE",
     "Append the debug output to FILE instead of standard error; at 16 MiB the file becomes "
     "FILE.1 and a new one is begun."},
    {kBriefOption, nullptr,
     "Write one line per exchange with the H89, and every line that reports a failure, instead "
     "of the full account; also one line per drive loaded at start, for the device opened or "
     "why none, for each save and restore, and at the end."},
    {kHeadlessOption, nullptr,
     "Run with no window and no display: every question is answered at once by its safe choice "
     "(a waiting journal is restored), and every message box becomes a warning line."},
    {kSaveAfterOption, "SECONDS",
     "Save a drive's disk to its own file once the H89 has written nothing to it for SECONDS "
     "(1-3600); a failed save is tried again SECONDS later. Also saves every drive before a stop "
     "asked by SIGTERM or SIGINT."},
    {kHttpOption, "[ADDRESS:]PORT",
     "Serve the web page (the drives, the device and the disk library, from a browser) and its "
     "API on PORT of ADDRESS, 127.0.0.1 when none is given; port 0 picks a free one, named in "
     "the debug output. On an address other than 127.0.0.1 or ::1 every request needs the token "
     "that \"dorvane ctl http-token\" prints."},
    {kImagesOption, "DIR",
     "The web page's disk library: the .h8d files of DIR, which it lists, loads, uploads into and "
     "makes blank disks in; made when missing. Needs --http."},
};

CommandLine failed(const QString &error)
{
    CommandLine result;
    result.outcome = CommandLine::Outcome::Exit;
    result.exitCode = kExitBadCommandLine;
    result.error = error;
    return result;
}

CommandLine finished(const QString &output)
{
    CommandLine result;
    result.outcome = CommandLine::Outcome::Exit;
    result.output = output;
    return result;
}

// The one value of an option that is given at most once; an error when it was given twice, since
// which of two disks or devices was meant is not for the program to guess.
bool singleValue(const QCommandLineParser &parser, const QString &name, QString &value,
                 QString &error)
{
    const QStringList values = parser.values(name);
    if (values.size() > 1) {
        error = QStringLiteral("--%1 is given more than once").arg(name);
        return false;
    }
    value = values.value(0);
    if (parser.isSet(name) && value.isEmpty()) {
        error = QStringLiteral("--%1 needs a value").arg(name);
        return false;
    }
    return true;
}

// Sets `error` to `text` and says the command line is refused, for the readers below.
bool refuseOption(QString &error, const QString &text)
{
    error = text;
    return false;
}

void describeProgram(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Serves H8D disk images to a Heath H89 over an FTDI USB link.\n\n"
        "In the window, the Drives menu saves a drive's disk without unloading it (Save, Ctrl+0 "
        "to Ctrl+3; Save As; Save All, Ctrl+S), write-protects a drive and makes blank images; "
        "the status bar marks each drive with unsaved writes (\"PC1: 3*\", 3 unsaved) or write "
        "protection (\"PC2: WP\"), and the menu bar tells what became of the device. A start "
        "with --restore records the drives in session.ini in the state folder "
        "($XDG_STATE_HOME/dorvane) after every load, unload, Save As, protection change and "
        "device open, for its next --restore; any other start neither reads nor writes the "
        "session.\n\n"
        "Without --headless it needs a display: when none is named, or Qt's platform cannot "
        "start on it, it prints one line beginning \"dorvane: no display: \" (with Qt's reason) "
        "and ends with exit code 1. A command line it cannot carry out ends with exit code 2.\n\n"
        "What is on an HDOS or CP/M disk, with no window and no display:\n"
        "  dorvane files [--json] IMAGE\n"
        "    lists the disk's label, free space and files (--json: as one JSON object);\n"
        "  dorvane extract IMAGE [NAME.EXT ...] [--to DIR] [--text] [--user N] [--force]\n"
        "    copies the named files (all when none is named) into DIR, never over an existing "
        "file unless --force.\n"
        "Both end with exit code 1 when the image cannot be read or holds neither file system, "
        "or a file was not copied; \"dorvane files --help\" tells more.\n\n"
        "While it runs it takes commands on its control socket, "
        "$XDG_RUNTIME_DIR/dorvane/control.sock: \"dorvane ctl COMMAND ...\" (status, load, "
        "unload, save, save-as, protect, new-blank, devices, device, watch, files, http-token) "
        "changes disks, saves and protects drives, opens the device and lists a drive's files "
        "with no display; \"dorvane ctl --help\" lists them."));
}

// The disks given for the four drives, each a readable file given once and in one drive only.
bool readDriveImages(const QCommandLineParser &parser, Options &options, QString &error)
{
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        QString file;
        if (!singleValue(parser, kDriveOptions[slot], file, error))
            return false;
        if (file.isEmpty())
            continue;
        const QFileInfo info(file);
        if (!info.exists())
            return refuseOption(
                error, QStringLiteral("--%1: no such file: %2").arg(kDriveOptions[slot], file));
        if (!info.isFile())
            return refuseOption(
                error, QStringLiteral("--%1: not a file: %2").arg(kDriveOptions[slot], file));
        if (!info.isReadable())
            return refuseOption(
                error,
                QStringLiteral("--%1: cannot read the file %2").arg(kDriveOptions[slot], file));
        // One disk is in one drive: two copies in memory would lose each other's writes.
        for (int other = 0; other < slot; ++other) {
            if (isSameFile(options.images[other], file))
                return refuseOption(error, QStringLiteral("%1 is given for both PC%2 and PC%3")
                                               .arg(file)
                                               .arg(other)
                                               .arg(slot));
        }
        // The path the open dialog would have given.
        options.images[slot] = info.absoluteFilePath();
    }

    return true;
}

bool readWriteProtection(const QCommandLineParser &parser, Options &options, QString &error)
{
    for (const QString &value : parser.values(kWriteProtectOption)) {
        const int slot = value.size() == 1 ? value[0].unicode() - '0' : -1;
        if (slot < 0 || slot >= kDriveSlots)
            return refuseOption(
                error,
                QStringLiteral("--write-protect: '%1' is not a drive number 0-3").arg(value));
        options.writeProtected[slot] = true;
    }

    return true;
}

bool readLogFile(const QCommandLineParser &parser, Options &options, QString &error)
{
    QString log;
    if (!singleValue(parser, kLogOption, log, error))
        return false;
    if (!log.isEmpty()) {
        const QFileInfo info(log);
        if (info.isDir())
            return refuseOption(error,
                                QStringLiteral("--log: %1 is a folder, not a file").arg(log));
        options.logFile = info.absoluteFilePath();
    }

    return true;
}

bool readWebOptions(const QCommandLineParser &parser, Options &options, QString &error)
{
    if (!singleValue(parser, kHttpOption, options.http, error) ||
        !singleValue(parser, kImagesOption, options.imagesFolder, error))
        return false;
    if (!options.http.isEmpty() && !parseHttpListen(options.http, &error))
        return false;
    if (!options.imagesFolder.isEmpty()) {
        if (options.http.isEmpty())
            return refuseOption(error, QStringLiteral("--images needs --http"));
        options.imagesFolder = QFileInfo(options.imagesFolder).absoluteFilePath();
    }

    return true;
}

bool readSaveAfter(const QCommandLineParser &parser, Options &options, QString &error)
{
    QString saveAfter;
    if (!singleValue(parser, kSaveAfterOption, saveAfter, error))
        return false;
    if (!saveAfter.isEmpty()) {
        bool number = false;
        const int seconds = saveAfter.toInt(&number);
        if (!number || seconds < kSaveAfterMinSeconds || seconds > kSaveAfterMaxSeconds)
            return refuseOption(
                error, QStringLiteral("--save-after: '%1' is not a number of seconds %2-%3")
                           .arg(saveAfter, QString::number(kSaveAfterMinSeconds),
                                QString::number(kSaveAfterMaxSeconds)));
        options.saveAfterSeconds = seconds;
    }
    return true;
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    describeProgram(parser);
    // Qt's own options (-platform, -style and the like) are not taken on this command line, so
    // --help-all has none to add: it is declared here with a description that says so, where
    // addHelpOption() would promise them.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays help on commandline options."));
    const QCommandLineOption helpAllOption(
        QStringLiteral("help-all"),
        QStringLiteral("The same as --help: Qt's own options are not taken."));
    // A single dash before a word is that word's option, not a row of one-letter ones: Qt's habit
    // "-platform offscreen" is then refused as the one option it is, not as eight letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(helpOption);
    parser.addOption(helpAllOption);
    const QCommandLineOption versionOption = parser.addVersionOption();
    for (const OptionRow &row : kOptions) {
        QCommandLineOption option(row.name, QString::fromUtf8(row.description));
        if (row.valueName)
            option.setValueName(QString::fromLatin1(row.valueName));
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return failed(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(helpAllOption))
        return finished(parser.helpText());
    if (parser.isSet(versionOption))
        return finished(QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                      QCoreApplication::applicationVersion()));
    if (!parser.positionalArguments().isEmpty())
        return failed(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    CommandLine result;
    Options &options = result.options;
    QString error;
    if (!readDriveImages(parser, options, error) ||
        !singleValue(parser, kDeviceOption, options.device, error) ||
        !readWriteProtection(parser, options, error) || !readLogFile(parser, options, error))
        return failed(error);
    options.brief = parser.isSet(kBriefOption);
    options.restore = parser.isSet(kRestoreOption);
    options.headless = parser.isSet(kHeadlessOption);

    if (!readWebOptions(parser, options, error) || !readSaveAfter(parser, options, error))
        return failed(error);
    return result;
}

bool readCommandLine(int argc, char *argv[], Options &options, int &exitCode)
{
    QCoreApplication::setApplicationName(QStringLiteral("dorvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DORVANE_VERSION));

    CommandLine commandLine;
    {
        // Read under an application object of its own, which ends before the GUI application
        // begins: --help, --version and a bad option need no display.
        QCoreApplication reader(argc, argv);
        const QStringList arguments = QCoreApplication::arguments();
        // What is on a disk image is read here too, before any window or device.
        if (DiskCommands::isDiskCommand(arguments)) {
            const DiskCommands::Result result = DiskCommands::run(arguments);
            std::fputs(result.out.toUtf8().constData(), stdout);
            std::fflush(stdout);
            for (const QString &line : result.err)
                std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                             qPrintable(line));
            exitCode = result.exitCode;
            return false;
        }
        commandLine = parseCommandLine(arguments);
    }

    if (commandLine.outcome == CommandLine::Outcome::Start) {
        options = commandLine.options;
        return true;
    }
    if (!commandLine.output.isEmpty()) {
        std::fputs(qPrintable(commandLine.output), stdout);
        std::fflush(stdout);
    }
    if (!commandLine.error.isEmpty())
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(commandLine.error));
    exitCode = commandLine.exitCode;
    return false;
}

bool hasDisplay()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a display Qt's platform plugin cannot start, and ends the program with an abort.
    // QT_QPA_PLATFORM names the plugins to try, in order ("wayland;xcb"), each perhaps with
    // arguments after a colon; the X11 and Wayland ones need their display, any other plugin is
    // Qt's to judge.
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString platforms = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        return x11 || wayland;
    for (const QString &entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString plugin = entry.section(QLatin1Char(':'), 0, 0).trimmed();
        if (plugin == QLatin1String("xcb")) {
            if (x11)
                return true;
        } else if (plugin.startsWith(QLatin1String("wayland"))) {
            if (wayland)
                return true;
        } else {
            return true;
        }
    }
    return false;
#else
    return true;
#endif
}

QString noDisplayMessage()
{
    return QStringLiteral("dorvane: no display: set DISPLAY or WAYLAND_DISPLAY, or run with "
                          "QT_QPA_PLATFORM=offscreen");
}

void configureWindow(Dorvane &window, const Options &options)
{
    for (int slot = 0; slot < kDriveSlots; ++slot)
        window.drives.writeProtected[slot] = options.writeProtected[slot];
    window.server.briefAccount = options.brief;
    window.drives.briefAccount = options.brief;
    window.session.keeps = options.restore;
}

// Why --device opened nothing, as a line of the full account. The brief account says it once, in
// its start's "no device: " line, so there it is left out.
static void noStartDevice(const Dorvane &window, const QString &line)
{
    if (!window.server.briefAccount)
        qCDebug(failureLines, "%s", qUtf8Printable(line));
}

// Opens the device --device names; returns why none was opened, or an empty text when one was.
static QString openStartDevice(Dorvane &window, const QString &device)
{
    // The device list holds one item per attached device, its serial number as text, and an
    // item's position is the device's index: the same pick the operator makes in the list.
    QComboBox *list = window.form->selectDeviceComboBox;
    int index = -1;
    QString none;
    if (device == kAutoDevice) {
        if (list->count() == 1) {
            index = 0;
        } else if (list->count() == 0) {
            noStartDevice(window,
                          QStringLiteral("--device auto: no FTDI device is attached; none opened"));
            window.showDeviceMessage(QStringLiteral("No FTDI device is attached"));
            none = QStringLiteral("no FTDI device is attached");
        } else {
            noStartDevice(window,
                          QStringLiteral("--device auto: %1 FTDI devices are attached; none "
                                         "opened, pick one in the device list")
                              .arg(list->count()));
            window.showDeviceMessage(QStringLiteral(
                "Several FTDI devices are attached: choose one from Select USB Device"));
            none = QStringLiteral("%1 FTDI devices are attached").arg(list->count());
        }
    } else {
        index = list->findText(device, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // Hardware can be unplugged: the window opens all the same, for a pick from the list.
        if (index < 0) {
            noStartDevice(window, QStringLiteral("--device %1: no FTDI device with this serial "
                                                 "number is attached; none opened")
                                      .arg(device));
            window.showDeviceMessage(QStringLiteral("FTDI device %1 is not attached").arg(device));
            none = QStringLiteral("%1 is not attached").arg(device);
        }
    }
    if (index < 0)
        return none;
    list->setCurrentIndex(index);
    window.selectDevice(index);
    if (!window.link.deviceOpen)
        return QStringLiteral("%1 could not be opened").arg(list->itemText(index));
    return QString();
}

// The brief account's start: what each drive holds and what the H89 is served through, so that a
// log kept with no window still shows what was served.
static void tellStart(Dorvane &window, const QString &noDevice)
{
    if (!window.server.briefAccount)
        return;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        H8DImage *const image = window.drives.images[slot];
        if (!image || !image->hasDisk())
            continue;
        QString label = asOneLine(window.drives.diskLabel(slot).trimmed());
        // A disk with no label says nothing of one, rather than end in a blank.
        if (!label.isEmpty())
            label.prepend(QStringLiteral(", label "));
        qCDebug(exchangeAccount, "PC%d loaded %s: %d sectors%s%s", slot,
                qUtf8Printable(image->getFileName()), image->getDiskSize(), qUtf8Printable(label),
                window.drives.writeProtected[slot] ? ", write-protected" : "");
    }
    if (window.link.deviceOpen)
        qCDebug(exchangeAccount, "device %s open",
                qUtf8Printable(window.form->selectDeviceComboBox->currentText()));
    else
        qCDebug(exchangeAccount, "no device: %s", qUtf8Printable(noDevice));
}

// --restore: the recorded session, under what the command line names itself. `restored` marks the
// drives whose file comes from the session.
static void takeSession(Options &options, bool restored[kDriveSlots])
{
    Session session;
    QString error;
    if (!readSession(session, &error)) {
        if (!error.isEmpty())
            qCDebug(failureLines, "--restore: the session is not used: %s", qPrintable(error));
        return;
    }
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        options.writeProtected[slot] = options.writeProtected[slot] || session.writeProtected[slot];
        const QString recorded = session.images[slot];
        if (!options.images[slot].isEmpty() || recorded.isEmpty())
            continue;
        // A disk the command line puts into another drive is in that one only.
        bool given = false;
        for (const QString &image : options.images)
            given = given || isSameFile(image, recorded);
        if (given) {
            qDebug("--restore: PC%d stays empty: %s is given for another drive", slot,
                   qPrintable(recorded));
            continue;
        }
        options.images[slot] = recorded;
        restored[slot] = true;
    }
    if (options.device.isEmpty())
        options.device = session.device;
}

int startWindow(Dorvane &window, const Options &given)
{
    Options options = given;
    bool restored[kDriveSlots] = {false, false, false, false};
    if (options.restore)
        takeSession(options, restored);
    // The start's loads and device are recorded as one change, once they are all done.
    window.session.hold(true);
    for (int slot = 0; slot < kDriveSlots; ++slot)
        window.drives.writeProtected[slot] = options.writeProtected[slot];
    window.showDriveStates();
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (options.images[slot].isEmpty())
            continue;
        if (restored[slot]) {
            window.restoreDrive(slot, options.images[slot]);
            continue;
        }
        // Started without the drive the operator asked for, the H89 would boot from another disk.
        if (window.loadImageFile(slot, options.images[slot]) == 0)
            continue;
        if (!window.drives.imageInOtherDorvane.isEmpty()) {
            std::fprintf(stderr, "dorvane: %s is in a drive of another Dorvane\n",
                         qPrintable(options.images[slot]));
            return kExitFileInUse;
        }
        if (!window.drives.journalHeldElsewhere.isEmpty()) {
            std::fprintf(stderr, "dorvane: %s is in use by another Dorvane\n",
                         qPrintable(options.images[slot]));
            return kExitFileInUse;
        }
    }
    QString noDevice = QStringLiteral("none asked for with --device");
    if (!options.device.isEmpty())
        noDevice = openStartDevice(window, options.device);
    window.session.hold(false);
    tellStart(window, noDevice);
    return 0;
}

void endWindow(const Dorvane &window)
{
    if (!window.server.briefAccount)
        return;
    qCDebug(exchangeAccount, "Dorvane ended: %lld reads, %lld writes served",
            qlonglong(window.server.readsServed), qlonglong(window.server.writesServed));
}
