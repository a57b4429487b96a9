#include "app/options.h"

#include <QComboBox>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

#include <cstdio>

#include "app/dorvane.h"

namespace {

const QString kDriveOptions[kDriveSlots] = {QStringLiteral("pc0"), QStringLiteral("pc1"),
                                            QStringLiteral("pc2"), QStringLiteral("pc3")};
const QString kDeviceOption = QStringLiteral("device");
const QString kWriteProtectOption = QStringLiteral("write-protect");
const QString kLogOption = QStringLiteral("log");
const QString kBriefOption = QStringLiteral("brief");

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
    {kLogOption, "FILE",
     "Append the debug output to FILE instead of standard error; at 16 MiB the file becomes "
     "FILE.1 and a new one is begun."},
    {kBriefOption, nullptr,
     "Write one line per exchange with the H89, and every line that reports a failure, instead "
     "of the full account."},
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

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves H8D disk images to a Heath H89 over an FTDI USB link."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    for (const OptionRow &row : kOptions) {
        QCommandLineOption option(row.name, QString::fromUtf8(row.description));
        if (row.valueName)
            option.setValueName(QString::fromLatin1(row.valueName));
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return failed(parser.errorText());
    // Qt's own options (--help-all lists them) are not taken on this command line; both help
    // options show the same help.
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all")))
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
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        QString file;
        if (!singleValue(parser, kDriveOptions[slot], file, error))
            return failed(error);
        if (file.isEmpty())
            continue;
        const QFileInfo info(file);
        if (!info.exists())
            return failed(QStringLiteral("--%1: no such file: %2").arg(kDriveOptions[slot], file));
        if (!info.isFile())
            return failed(QStringLiteral("--%1: not a file: %2").arg(kDriveOptions[slot], file));
        if (!info.isReadable())
            return failed(
                QStringLiteral("--%1: cannot read the file %2").arg(kDriveOptions[slot], file));
        // One disk is in one drive: two copies in memory would lose each other's writes.
        for (int other = 0; other < slot; ++other) {
            if (!options.images[other].isEmpty() &&
                QFileInfo(options.images[other]).canonicalFilePath() == info.canonicalFilePath())
                return failed(QStringLiteral("%1 is given for both PC%2 and PC%3")
                                  .arg(file)
                                  .arg(other)
                                  .arg(slot));
        }
        // The path the open dialog would have given.
        options.images[slot] = info.absoluteFilePath();
    }

    if (!singleValue(parser, kDeviceOption, options.device, error))
        return failed(error);

    for (const QString &value : parser.values(kWriteProtectOption)) {
        const int slot = value.size() == 1 ? value[0].unicode() - '0' : -1;
        if (slot < 0 || slot >= kDriveSlots)
            return failed(
                QStringLiteral("--write-protect: '%1' is not a drive number 0-3").arg(value));
        options.writeProtected[slot] = true;
    }

    QString log;
    if (!singleValue(parser, kLogOption, log, error))
        return failed(error);
    if (!log.isEmpty()) {
        const QFileInfo info(log);
        if (info.isDir())
            return failed(QStringLiteral("--log: %1 is a folder, not a file").arg(log));
        options.logFile = info.absoluteFilePath();
    }

    options.brief = parser.isSet(kBriefOption);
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
        commandLine = parseCommandLine(QCoreApplication::arguments());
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
        window.writeProtected[slot] = options.writeProtected[slot];
    window.briefAccount = options.brief;
}

static void openStartDevice(Dorvane &window, const QString &device)
{
    // The device list holds one item per attached device, its serial number as text, and an
    // item's position is the device's index: the same pick the operator makes in the list.
    QComboBox *list = window.form->selectDeviceComboBox;
    int index = -1;
    if (device == kAutoDevice) {
        if (list->count() == 1)
            index = 0;
        else if (list->count() == 0)
            qDebug("--device auto: no FTDI device is attached; none opened");
        else
            qDebug("--device auto: %d FTDI devices are attached; none opened, pick one in the "
                   "device list",
                   list->count());
    } else {
        index = list->findText(device, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // Hardware can be unplugged: the window opens all the same, for a pick from the list.
        if (index < 0)
            qDebug("--device %s: no FTDI device with this serial number is attached; none opened",
                   qUtf8Printable(device));
    }
    if (index < 0)
        return;
    list->setCurrentIndex(index);
    window.selectDevice(index);
}

void startWindow(Dorvane &window, const Options &options)
{
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (!options.images[slot].isEmpty())
            window.loadImageFile(slot, options.images[slot]);
    }
    if (!options.device.isEmpty())
        openStartDevice(window, options.device);
}
