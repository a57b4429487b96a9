// The command line, on the real program: the installed main() for what ends before the window
// (help, version, bad options, no display), and the same main() over the scripted device, with an
// H89 played from the environment, for what a start does (drives loaded, the device opened, writes
// refused, the account's file and its brief form).
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

#include <unistd.h>

#include "h89_packets.h"
#include "log/debug_output.h"
#include "program_run.h"

using namespace H89Packets;
using ProgramRun::kProcessTimeoutMs;
using ProgramRun::Run;

namespace {

// Expected texts further down are worked out from this number: 400 sectors of 256 bytes make
// 102400 bytes, the boundary and the saved size that the account is checked for, and 401 is used
// as a sector past the end. A change here means changing those literals too.
constexpr int kSectors = 400;

// A disk of `kSectors` sectors whose every sector differs from the others, and whose label
// sector names the disk.
QByteArray diskBytes(const QByteArray &label, int seed)
{
    // The size stays at 400 * 256 = 102400 bytes through all the edits below, because each
    // replace() puts in as many bytes as it takes out. The program is expected to report this size
    // as 400 sectors.
    QByteArray bytes(kSectors * 256, '\0');
    // Byte j of sector s comes out as (7 * j + s + 53 * seed) mod 256, since 7 * 256 * s vanishes
    // in the mask. Sector 9 of a disk with seed 3 thus starts with 9 + 159 = 168. Neighbouring
    // sectors differ by one at each position, so an answer taken from the sector next door does
    // not pass.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 256 + seed * 53) & 0xff);
    // The label sector is sector 9, which starts at 9 * 256 = 2304. The offsets below are that
    // start plus 12 and 13 for the size, 17 for the label text and 79 for the sectors per track.
    // The seed doubles as the volume number, which the slot line of the report shows last.
    bytes[2304] = char(seed);            // volume number
    // The size is stored low byte first: 400 is 0x190, so 0x90 goes here and 0x01 into the next
    // byte.
    bytes[2316] = char(kSectors & 0xff); // volume size
    bytes[2317] = char(kSectors >> 8);
    // The field is blanked before the label goes in, so a short label is followed by spaces and
    // not by the pattern. "SYSTEM DISK" has 11 characters and keeps 49 spaces behind it, which is
    // what drivesLoadedAndDeviceOpened() expects. Labels must stay within these 60 bytes.
    bytes.replace(2321, 60, QByteArray(60, ' '));
    bytes.replace(2321, label.size(), label);
    bytes[2383] = char(10); // sectors per track
    return bytes;
}

// Takes the sector from the bytes a test built itself, so the expected packets do not depend on
// the program's own reading of the file.
QByteArray sectorOf(const QByteArray &disk, int sector)
{
    return disk.mid(sector * 256, 256);
}

// The lines of the account that Qt's handler tags "debug" under the tests' message pattern, which
// leaves out Qt's own warnings of the offscreen platform.
QStringList debugLines(const QByteArray &output)
{
    // This rests on the QT_MESSAGE_PATTERN that init() sets, which puts the message type and a bar
    // first. Warnings start with "warning|" and are dropped here, so tests that look for them
    // search the raw output. The second line of a message holding a line break has no tag and is
    // dropped as well.
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("debug|")))
            lines.append(line.mid(6));
    }
    return lines;
}

// How the scripted start is run.
struct Scripted
{
    // With no display and no QT_QPA_PLATFORM, where otherwise it runs offscreen.
    bool noPlatform = false;
    // Once the H89 is done and the report written, this signal ends the program; 0: the
    // program ends by itself then.
    int stopSignal = 0;
    // Called with the running program once the report is written, before the signal is sent.
    std::function<void(QProcess &)> beforeStop;
};

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and calls init() and cleanup()
// around every row, so no row sees the files, logs or journals of another. A test that needs an
// earlier start's leftovers runs the program twice within one row.
class OptionsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void helpAndVersionNeedNoDisplay_data();
    void helpAndVersionNeedNoDisplay();
    void badCommandLine_data();
    void badCommandLine();
    void noDisplay_data();
    void noDisplay();
    void platformFailure_data();
    void platformFailure();

    void drivesLoadedAndDeviceOpened();
    void deviceUnpluggedAndBack();
    void deviceAuto_data();
    void deviceAuto();
    void writeProtectedDrive();
    void exchangesWhileWindowBlocked();
    void logFile();
    void logFileRotates_data();
    void logFileRotates();
    void briefAccount();
    void briefStartAndEnd_data();
    void briefStartAndEnd();

    void stopKeepsJournalForHeadlessRestore_data();
    void stopKeepsJournalForHeadlessRestore();
    void stopEarlyInTheStart();
    void stopDuringAQuestionOfTheStart_data();
    void stopDuringAQuestionOfTheStart();
    void stopSavesWithSaveAfter_data();
    void stopSavesWithSaveAfter();
    void hangupReopensLog();

private:
    QString path(const QString &name) const { return folder->filePath(name); }
    // Gives the path of the file written, or an empty string when it could not be opened or not
    // all bytes were taken. Callers check for the empty string before they start the program.
    QString writeDisk(const QString &name, const QByteArray &bytes);
    // The installed program with no display; `platform`, when given, as QT_QPA_PLATFORM, and
    // `display`, when given, as DISPLAY.
    Run runInstalled(const QStringList &arguments, const QString &platform = QString(),
                     const QString &display = QString());
    // The scripted start with `devices` attached and `h89` played once one is open.
    Run runScripted(const QStringList &arguments, const QString &devices, const QString &h89,
                    const Scripted &how = Scripted());

    // Owned through a pointer so that init() can make a new folder for a row and cleanup() can
    // delete it. It is null outside a running row, and so also while the _data functions run;
    // path() must not be called there.
    std::unique_ptr<QTemporaryDir> folder;
    // The base that both run functions copy before they adapt it. A test may add variables to it
    // for the runs that follow in the same row; init() builds it anew, so nothing carries over to
    // the next one.
    QProcessEnvironment environment;
};

void OptionsTest::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    // Never the real home: whatever the program keeps of its own lands in the test's folder.
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
    // Puts the per-user runtime folder into the test's folder too, so that nothing the program
    // might keep there is shared with the user's session or with another row.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder->path());
    // debugLines() and the searches for "warning|" both depend on this form. A default-category
    // debug message "x" comes out as "debug|x", while one with a category of its own becomes
    // "debug|category: x" and would not match the expected lines.
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{type}|%{if-category}%{category}: %{endif}%{message}"));
    // Logging rules from the caller's environment could switch debug messages off, and the account
    // the tests read would then be empty.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Only the home folder is made beforehand. The state folder is left for the program to create,
    // which logFile() relies on when it checks the permissions of the new folder.
    QVERIFY(QDir().mkpath(path(QStringLiteral("home"))));
}

void OptionsTest::cleanup()
{
    // Destroying the QTemporaryDir removes the folder with all that the program left in it: disks,
    // logs, reports and journals.
    folder.reset();
}

QString OptionsTest::writeDisk(const QString &name, const QByteArray &bytes)
{
    QFile file(path(name));
    // A short write counts as a failure like a failed open, so no test goes on with a truncated
    // disk. The QFile is closed when the function returns, which puts the buffered bytes into the
    // file before the program is started on it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return file.fileName();
}

Run OptionsTest::runInstalled(const QStringList &arguments, const QString &platform,
                              const QString &display)
{
    // Works on a copy and removes all three variables that could lead Qt to a display, then puts
    // back what the caller gave. Without the removal, a test run from a desktop session would find
    // that session's display, and the no-display cases would open a window instead of ending. The
    // program starts in the test's folder, so the rows can use bare names such as "disk.h8d".
    QProcessEnvironment bare = environment;
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (!platform.isEmpty())
        bare.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    bare.remove(QStringLiteral("DISPLAY"));
    if (!display.isEmpty())
        bare.insert(QStringLiteral("DISPLAY"), display);
    bare.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return ProgramRun::run(QStringLiteral(DORVANE_PROGRAM), arguments, bare, folder->path());
}

Run OptionsTest::runScripted(const QStringList &arguments, const QString &devices,
                             const QString &h89, const Scripted &how)
{
    // A copy again, so the settings of one scripted start do not leak into the next start of the
    // same row. Tests that start the program twice, once stopped and once to restore, need the two
    // to differ.
    QProcessEnvironment scripted = environment;
    scripted.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Takes back the platform set just above and also drops the session's display variables.
    // Leaving any of them in place could give the program a display after all, and the headless
    // start would prove nothing.
    if (how.noPlatform) {
        scripted.remove(QStringLiteral("QT_QPA_PLATFORM"));
        scripted.remove(QStringLiteral("DISPLAY"));
        scripted.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }
    const QString reportPath = path(QStringLiteral("report.txt"));
    ProgramRun::addScriptedStart(scripted, reportPath, devices, h89);
    // Stays an empty function when no signal is asked for; the program then ends by itself once
    // the H89 is done.
    std::function<void(QProcess &)> stop;
    if (how.stopSignal != 0) {
        // Without this the program would end by itself after the report, and the signal below
        // could reach a process that is already gone.
        scripted.insert(QStringLiteral("DORVANE_TEST_STAY"), QStringLiteral("1"));
        // The captures by reference hold because ProgramRun::run() is called before this function
        // returns. The waiting matters as well: the report exists only once the H89's script is
        // done, so the signal cannot cut an exchange short. A failed check leaves just this
        // lambda, and no signal is sent then.
        stop = [&reportPath, &how](QProcess &process) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(reportPath), kProcessTimeoutMs);
            if (how.beforeStop)
                how.beforeStop(process);
            // Sent after beforeStop has run, so whatever the test changed there, such as a folder
            // moved away, is in place before the program begins to end.
            QVERIFY(::kill(pid_t(process.processId()), how.stopSignal) == 0);
        };
    }
    return ProgramRun::run(QStringLiteral(DORVANE_SCRIPTED_PROGRAM), arguments, scripted,
                           folder->path(), stop);
}

void OptionsTest::helpAndVersionNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    // These are pieces to be found anywhere in the help text, so its wording and layout may change
    // around them. An option added to the program is covered here only if its name is added as
    // well.
    const QStringList help = {QStringLiteral("Usage: "),
                              QStringLiteral("-h, --help"),
                              QStringLiteral("-v, --version"),
                              QStringLiteral("--pc0 <FILE>"),
                              QStringLiteral("--pc1 <FILE>"),
                              QStringLiteral("--pc2 <FILE>"),
                              QStringLiteral("--pc3 <FILE>"),
                              QStringLiteral("--device <SERIAL>"),
                              QStringLiteral("--write-protect <N>"),
                              QStringLiteral("--log <FILE>"),
                              QStringLiteral("--brief"),
                              QStringLiteral("--headless"),
                              QStringLiteral("--save-after <SECONDS>"),
                              QStringLiteral("\"dorvane: no display: \"")};
    // A list of one entry makes the test compare the whole output, not just search it. The line
    // break therefore belongs to the expected text.
    const QStringList version = {QStringLiteral("dorvane " DORVANE_VERSION "\n")};
    QTest::newRow("--help") << QStringList{"--help"} << help;
    QTest::newRow("-h") << QStringList{"-h"} << help;
    // Nothing of Qt's own is added, and the help says so.
    QTest::newRow("--help-all") << QStringList{"--help-all"}
                                << help + QStringList{"The same as --help: Qt's own options are "
                                                      "not taken."};
    // The option before --help must not keep the help from being printed or lead to a start.
    QTest::newRow("help before other options") << QStringList{"--brief", "--help"} << help;
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("-v") << QStringList{"-v"} << version;
}

void OptionsTest::helpAndVersionNeedNoDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);

    // With no display in the environment, exit code 0 shows that the help was printed before
    // anything needed a window; a start that went on would end with 1, as in noDisplay().
    const Run result = runInstalled(arguments);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    const QString out = QString::fromUtf8(result.out);
    for (const QString &text : expected)
        QVERIFY2(out.contains(text), qPrintable(text + QStringLiteral(" missing from: ") + out));
    // The version is the case with a single expected text. Comparing it whole catches anything
    // printed beside it, which contains() would let pass.
    if (expected.size() == 1)
        QCOMPARE(out, expected.first());
}

void OptionsTest::badCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    // badCommandLine() writes this file before it runs the program, so rows that use it fail for
    // the reason they name and not because the file is missing.
    const QString disk = QStringLiteral("disk.h8d");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
    QTest::newRow("drive beyond 3") << QStringList{"--pc4", disk} << "Unknown option 'pc4'.";
    // Qt's GUI application would normally take -platform for itself. Here it must reach Dorvane's
    // own parser, which reads the single-dash word as one option name and not as a string of
    // one-letter options.
    QTest::newRow("Qt's own option")
        << QStringList{"-platform", "offscreen"} << "Unknown option 'platform'.";
    QTest::newRow("file missing after --pc0")
        << QStringList{"--pc0"} << "Missing value after '--pc0'.";
    QTest::newRow("missing file") << QStringList{"--pc1", "nowhere.h8d"}
                                  << "--pc1: no such file: nowhere.h8d";
    QTest::newRow("folder for a file") << QStringList{"--pc2", "."} << "--pc2: not a file: .";
    QTest::newRow("drive given twice")
        << QStringList{"--pc3", disk, "--pc3", disk} << "--pc3 is given more than once";
    // The two spellings "disk.h8d" and "./disk.h8d" differ as text, so comparing the arguments
    // alone would not find the clash. The error repeats the second spelling as it was typed.
    QTest::newRow("one file in two drives") << QStringList{"--pc0", disk, "--pc2", "./" + disk}
                                            << "./disk.h8d is given for both PC0 and PC2";
    // Another name of the same file, which no canonical path reveals.
    QTest::newRow("one file in two drives by a hard link")
        << QStringList{"--pc0", disk, "--pc1", "hard link.h8d"}
        << "hard link.h8d is given for both PC0 and PC1";
    // The accepted drives are 0 to 3, and this row and the next take the first values outside on
    // either side. The -1 must also be read as the option's value, not as an option of its own.
    QTest::newRow("write-protect beyond 3")
        << QStringList{"--write-protect", "4"} << "--write-protect: '4' is not a drive number 0-3";
    QTest::newRow("write-protect below 0") << QStringList{"--write-protect", "-1"}
                                           << "--write-protect: '-1' is not a drive number 0-3";
    QTest::newRow("write-protect not a number")
        << QStringList{"--write-protect", "PC1"}
        << "--write-protect: 'PC1' is not a drive number 0-3";
    QTest::newRow("empty serial") << QStringList{"--device", ""} << "--device needs a value";
    QTest::newRow("two devices") << QStringList{"--device", "A", "--device", "B"}
                                 << "--device is given more than once";
    QTest::newRow("log into a folder")
        << QStringList{"--log", "."} << "--log: . is a folder, not a file";
    QTest::newRow("argument of no option") << QStringList{disk} << "unexpected argument 'disk.h8d'";
    // The accepted range includes both ends, so 0 and 3601 are the nearest values to be refused.
    // In the row with "10s" the leading digits must not be taken as 10.
    const QString seconds = QStringLiteral("is not a number of seconds 1-3600");
    QTest::newRow("save-after 0") << QStringList{"--save-after", "0"}
                                  << "--save-after: '0' " + seconds;
    QTest::newRow("save-after beyond an hour")
        << QStringList{"--save-after", "3601"} << "--save-after: '3601' " + seconds;
    QTest::newRow("save-after not a number")
        << QStringList{"--save-after", "10s"} << "--save-after: '10s' " + seconds;
    // Both values are the same and the command line is still refused: the option is rejected for
    // being repeated, not for a conflict.
    QTest::newRow("save-after twice") << QStringList{"--save-after", "5", "--save-after", "5"}
                                      << "--save-after is given more than once";
}

void OptionsTest::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const QString disk = writeDisk(QStringLiteral("disk.h8d"), diskBytes("DISK", 1));
    QVERIFY(!disk.isEmpty());
    const QString hardLink = QFileInfo(disk).dir().filePath(QStringLiteral("hard link.h8d"));
    // link() fails when the new name already exists, so the name is cleared first.
    QFile::remove(hardLink);
    // A hard link is a second directory entry for the same file, with no target to resolve as a
    // symbolic link has. The program has to compare the files themselves to see that both drives
    // would use one.
    QCOMPARE(::link(QFile::encodeName(disk).constData(), QFile::encodeName(hardLink).constData()),
             0);

    // Without a display a start that got past the command line would end with 1, not 2.
    const Run result = runInstalled(arguments);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    // Comparing the whole error output shows that the message is the one line printed: no usage
    // text follows it, and no second error.
    QCOMPARE(QString::fromUtf8(result.err), QStringLiteral("dorvane: ") + error + '\n');
}

void OptionsTest::noDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");
    QTest::newRow("no options") << QStringList() << QString();
    QTest::newRow("good options") << QStringList{"--device", "auto", "--brief"} << QString();
    // Plugins that need the display that is missing.
    QTest::newRow("X11 plugin") << QStringList() << QStringLiteral("xcb");
    // QT_QPA_PLATFORM may list several plugins separated by semicolons, each with arguments after
    // a colon. The check for a display has to see through both, since neither plugin named here
    // can work without one.
    QTest::newRow("Wayland, then X11") << QStringList() << QStringLiteral("wayland;xcb:foo");
}

void OptionsTest::noDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    // No display is passed, so DISPLAY is unset even in the rows that name a plugin. The message
    // is then the same for all rows and tells the user what to set.
    const Run result = runInstalled(arguments, platform);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray("dorvane: no display: set DISPLAY or WAYLAND_DISPLAY, or run "
                                    "with QT_QPA_PLATFORM=offscreen\n"));
}

void OptionsTest::platformFailure_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("reason");
    // A display number no X server listens on here.
    const QString display = QStringLiteral(":7391");
    // The display itself is the expected reason: the message has to name the server that could not
    // be reached, not just say that the start failed.
    QTest::newRow("no server at DISPLAY") << QString() << display << display;
    QTest::newRow("X11 plugin, no server") << QStringLiteral("xcb") << display << display;
    QTest::newRow("missing plugin")
        << QStringLiteral("dorvane-nosuch") << QString() << QStringLiteral("\"dorvane-nosuch\"");
}

void OptionsTest::platformFailure()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(QString, reason);
    // X servers on this machine have a socket named after their display number, so ":7391" would
    // be X7391; mid(1) drops the colon. If one is there the program could really start, so the row
    // is skipped and not counted as failed.
    if (!display.isEmpty() && QFile::exists("/tmp/.X11-unix/X" + display.mid(1)))
        QSKIP("an X server listens on the display meant to have none");

    const Run result = runInstalled({"--device", "auto"}, platform, display);
    // -1 is a crash (Qt's abort): the failure must be an ordinary exit.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    const QString err = QString::fromUtf8(result.err);
    QVERIFY2(err.startsWith(QLatin1String("dorvane: no display: ")), qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    // One line break in all, and the next check finds it at the very end, so the error is a single
    // complete line. Messages that Qt prints on its own about the plugin would break this.
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY(err.endsWith(QLatin1Char('\n')));
}

void OptionsTest::drivesLoadedAndDeviceOpened()
{
    const QByteArray disk = diskBytes("SYSTEM DISK", 3);
    QVERIFY(!writeDisk(QStringLiteral("system.h8d"), disk).isEmpty());

    // A relative name is taken from the folder the program starts in, as a dialog's would be.
    const Run result =
        runScripted({"--pc1", "system.h8d", "--device", "FT0002"},
                    QStringLiteral("FT0001,FT0002,FT0003"), QStringLiteral("r 1 9 256; r 0 9 256"));
    QCOMPARE(result.exitCode, 0);
    // FT0002 is the second of the three attached devices, hence index 1. The slot line gives
    // label, file name, sectors, sectors per track and volume number, and its last three values
    // 400, 10 and 3 are those diskBytes() put into the label sector. A read of a loaded drive is
    // answered with a status and then the data packet, one of an empty drive with the status
    // alone.
    const QStringList expected = {
        "open 1",
        "status Device Open OK",
        "slot0 ||||",
        "slot1 SYSTEM DISK" + QString(49, ' ') + "|system.h8d|400|10|3",
        "slot2 ||||",
        "slot3 ||||",
        "write " + statusOk().toHex(),
        "write " + readDataPacket(256, sectorOf(disk, 9)).toHex(),
        "write " + statusNotLoaded().toHex(),
    };
    QCOMPARE(result.report, expected);
    // The same lines as the slot's Load button gives, with the file's whole path.
    const QStringList lines = debugLines(result.err);
    // The position is kept, not just the presence, because the line two places before it is
    // checked as well: the image has to be created before the file is opened into it.
    const int opening =
        lines.indexOf("h8dImageFile name set, Opening  \"" + path("system.h8d") + '"');
    QVERIFY2(opening > 0, qPrintable(lines.join('\n')));
    QCOMPARE(lines[opening - 2], QStringLiteral("New image created 0"));
    QVERIFY(lines.contains(QStringLiteral("New image loaded 0")));
}

void OptionsTest::exchangesWhileWindowBlocked()
{
    const QByteArray work = diskBytes("WORK", 4);
    QVERIFY(!writeDisk(QStringLiteral("work.h8d"), work).isEmpty());

    // The window's thread is held for a second while the H89 reads, writes and reads back.
    const Run result =
        runScripted({"--pc1", "work.h8d", "--device", "auto"}, QStringLiteral("H89LINK"),
                    QStringLiteral("r 1 2 256; b; r 1 3 256; w 1 4 7; r 1 4 256"));
    QCOMPARE(result.exitCode, 0);
    // Three commands follow the b step in the script, and each has to be answered during the hold.
    // A command served on the window's thread would wait for it and change one of these lines.
    const QStringList held = result.report.filter(QRegularExpression("^held "));
    QCOMPARE(held, QStringList(3, QStringLiteral("held answered")));
    // Once the window's thread runs again, its command field catches up.
    QVERIFY2(result.report.contains(QStringLiteral("command Command On")),
             qPrintable(result.report.join('\n')));
    // The first two bytes of the packet the H89 sends are skipped; the 256 bytes after them are
    // the sector's data, here all from the value 7 in the script's write step.
    const QByteArray written = sectorPacket(char(7)).mid(2, 256);
    // Four commands give eight packets. A read takes a status and a data packet. A write takes two
    // statuses, one that lets the H89 send its data and one after the data has arrived. The last
    // packet has the written bytes, so the read back sees the write made just before it.
    const QStringList expected = {
        "write " + statusOk().toHex(), "write " + readDataPacket(256, sectorOf(work, 2)).toHex(),
        "write " + statusOk().toHex(), "write " + readDataPacket(256, sectorOf(work, 3)).toHex(),
        "write " + statusOk().toHex(), "write " + statusOk().toHex(),
        "write " + statusOk().toHex(), "write " + readDataPacket(256, written).toHex(),
    };
    QCOMPARE(result.report.filter(QRegularExpression("^write ")), expected);
    // Each command's lines together and in the order served: its packet between its own
    // "GET COMMAND" lines.
    const QStringList lines = debugLines(result.err);
    // Other lines of the account are left out here, so the comparison checks how the commands' own
    // lines are nested and ordered without depending on what else is logged between them.
    QStringList served;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("GET COMMAND")) ||
            line.startsWith(QLatin1String("Command Packet:")))
            served.append(line);
    }
    // Builds the dump as the account prints it: two hex digits for each byte and a space after
    // each, the last included, so 7 becomes "0x07 ". The cast to uchar matters because a plain
    // char above 0x7f may be negative and would print as a long run of f digits.
    const auto packet = [](const QByteArray &bytes) {
        QString dump;
        for (const char byte : bytes)
            dump += QStringLiteral("0x%1 ").arg(uchar(byte), 2, 16, QLatin1Char('0'));
        return QStringLiteral("Command Packet:  \"%1\"").arg(dump);
    };
    // The four commands match the script: code 3 reads and code 2 writes, followed by the sector,
    // the byte count and the drive. Each must give OFF, its packet, ON. Lines of two commands
    // mixed together, or told out of order, would change this list.
    QStringList expectedServed;
    for (const QByteArray &command :
         {H89Packets::command(3, 2, 256, 1), H89Packets::command(3, 3, 256, 1),
          H89Packets::command(2, 4, 256, 1), H89Packets::command(3, 4, 256, 1)})
        expectedServed << QStringLiteral("GET COMMAND -- OFF") << packet(command)
                       << QStringLiteral("GET COMMAND -- ON");
    QCOMPARE(served, expectedServed);
}

// The cable pulled between two of the H89's commands while the program serves off its window's
// thread: the loss is found and said, the device opened again when it is back, and the H89's next
// read served after it.
void OptionsTest::deviceUnpluggedAndBack()
{
    const QByteArray work = diskBytes("WORK", 4);
    QVERIFY(!writeDisk(QStringLiteral("work.h8d"), work).isEmpty());

    // One read comes before the device goes and one after it is back. The drive stays loaded
    // across the loss, so the second read must return sector 3 of the same disk without any step
    // by the operator.
    const Run result =
        runScripted({"--pc1", "work.h8d", "--device", "auto"}, QStringLiteral("H89LINK"),
                    QStringLiteral("r 1 2 256; u 0; p H89LINK; r 1 3 256"));
    QCOMPARE(result.exitCode, 0);
    const QStringList expected = {
        "write " + statusOk().toHex(), "write " + readDataPacket(256, sectorOf(work, 2)).toHex(),
        "write " + statusOk().toHex(), "write " + readDataPacket(256, sectorOf(work, 3)).toHex()};
    QCOMPARE(result.report.filter(QRegularExpression("^write ")), expected);
    const QStringList lines = debugLines(result.err);
    // indexOf() gives -1 for a missing line. Asking for lost >= 0 and back > lost therefore checks
    // in one condition that both lines are there and that they come in this order.
    const qsizetype lost =
        lines.indexOf(QStringLiteral("USB device H89LINK lost; watching for it to come back"));
    const qsizetype back = lines.indexOf(QStringLiteral("USB device H89LINK reconnected"));
    QVERIFY2(lost >= 0 && back > lost, qPrintable(lines.join('\n')));
    // One per read: a third would mean that a command was served twice or that noise from the loss
    // was taken for one. The check after it shows that the second read was served after the
    // reconnection.
    QCOMPARE(lines.count(QStringLiteral("GET COMMAND -- OFF")), 2);
    QVERIFY(lines.lastIndexOf(QStringLiteral("GET COMMAND -- OFF")) > back);
}

void OptionsTest::deviceAuto_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("devices");
    // The first lines the report should have: the index opened and the status, or a bare "status "
    // with nothing after it when no device was opened.
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QString>("line");

    const QStringList automatic = {"--device", "auto"};
    QTest::newRow("auto, one device")
        << automatic << "H89LINK" << QStringList{"open 0", "status Device Open OK"} << QString();
    QTest::newRow("auto, no device") << automatic << "" << QStringList{"status "}
                                     << "--device auto: no FTDI device is attached; none opened";
    // With more than one device attached, auto does not fall back to the first. It opens none and
    // leaves the choice to the operator.
    QTest::newRow("auto, two devices")
        << automatic << "FT0001,FT0002" << QStringList{"status "}
        << "--device auto: 2 FTDI devices are attached; none opened, pick one in the device list";
    QTest::newRow("serial not attached")
        << QStringList{"--device", "FT0009"} << "FT0001,FT0002" << QStringList{"status "}
        << "--device FT0009: no FTDI device with this serial number is attached; none opened";
    // Serial numbers are matched exactly. "ft0001" does not open FT0001, although it is the only
    // device attached.
    QTest::newRow("serial differs in case")
        << QStringList{"--device", "ft0001"} << "FT0001" << QStringList{"status "}
        << "--device ft0001: no FTDI device with this serial number is attached; none opened";
}

void OptionsTest::deviceAuto()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, devices);
    QFETCH(QStringList, opened);
    QFETCH(QString, line);

    // One read of an empty drive, answered only when a device was opened.
    const Run result = runScripted(arguments, devices, QStringLiteral("r 0 0 256"));
    QCOMPARE(result.exitCode, 0);
    // The whole report is put together from the row: its opening lines, four empty slots, and the
    // answer to the read if there is a device to answer on. An extra line, such as an answer
    // without a device, fails the comparison.
    QStringList expected = opened;
    expected << "slot0 ||||"
             << "slot1 ||||"
             << "slot2 ||||"
             << "slot3 ||||";
    if (opened.first().startsWith(QLatin1String("open")))
        expected << "write " + statusNotLoaded().toHex();
    QCOMPARE(result.report, expected);
    const QStringList lines = debugLines(result.err);
    // An empty text means that the start succeeded, and then no line may mention --device at all.
    // Other rows must have their exact line.
    if (line.isEmpty())
        QVERIFY(!lines.join('\n').contains(QLatin1String("--device")));
    else
        QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
}

void OptionsTest::writeProtectedDrive()
{
    const QByteArray master = diskBytes("MASTER", 2);
    const QByteArray work = diskBytes("WORK", 4);
    const QString masterPath = writeDisk(QStringLiteral("master.h8d"), master);
    QVERIFY(!writeDisk(QStringLiteral("work.h8d"), work).isEmpty());

    // Drive 2 is protected, drive 1 not; drive 3 is protected but empty.
    const Run result =
        runScripted({"--pc1", "work.h8d", "--pc2", "master.h8d", "--write-protect", "2",
                     "--write-protect", "3", "--device", "auto"},
                    QStringLiteral("H89LINK"),
                    QStringLiteral("w 2 20 5; r 2 20 256; w 1 3 7; r 1 3 256; w 3 0 1"));
    QCOMPARE(result.exitCode, 0);

    // Drive 1's write fills its sector from the value 7, and the read back must return it. This
    // shows that protecting drive 2 has no effect on the drive beside it.
    const QByteArray written = sectorPacket(char(7)).mid(2, 256);
    QStringList writes = result.report.filter(QRegularExpression("^write "));
    const QStringList expected = {
        // Refused at once: no acknowledgement, so the H89 sends no data.
        "write " + statusWriteError().toHex(),
        "write " + statusOk().toHex(),
        "write " + readDataPacket(256, sectorOf(master, 20)).toHex(),
        // The drive beside it takes its write as ever.
        "write " + statusOk().toHex(),
        "write " + statusOk().toHex(),
        "write " + statusOk().toHex(),
        "write " + readDataPacket(256, written).toHex(),
        // An empty drive is answered as empty, protected or not.
        "write " + statusNotLoaded().toHex(),
    };
    QCOMPARE(writes, expected);
    // The answers above show what the H89 is told; this compares the file itself, to make sure
    // that a refused write leaves no trace on the disk either.
    QFile file(masterPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), master);
    // value(0) gives an empty string when no line matches, so a missing message fails the
    // comparison and does not stop the test program on a bad index.
    QCOMPARE(debugLines(result.err).filter(QStringLiteral("write protected")).value(0),
             QStringLiteral("getSector(): unit 2 is write protected, write refused"));
}

void OptionsTest::logFile()
{
    QVERIFY(!writeDisk(QStringLiteral("disk.h8d"), diskBytes("DISK", 1)).isEmpty());
    // The desktop start's log: in the state folder, which a first start has yet to make.
    const QString log = path(QStringLiteral("state/dorvane/dorvane.log"));
    const QStringList arguments = {"--pc0", "disk.h8d", "--device", "auto", "--log", log};

    const Run first =
        runScripted(arguments, QStringLiteral("H89LINK"), QStringLiteral("r 0 0 256"));
    QCOMPARE(first.exitCode, 0);
    // With --log the account goes to the file and not to the error output as well.
    QCOMPARE(debugLines(first.err), QStringList());
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = debugLines(file.readAll());
    // A QFile that is already open cannot be opened again, and the same object is used to read the
    // log after the second start.
    file.close();
    QCOMPARE(lines.value(0), "Dorvane(): log file " + log + " made");
    QCOMPARE(lines.value(1), QStringLiteral("Number of devices is 1"));
    QVERIFY(lines.contains(QStringLiteral("New image loaded 0")));
    QVERIFY(lines.contains(QStringLiteral("Returned from sendSector()")));
    // The full account has no exchange lines of the brief one.
    QCOMPARE(lines.filter(QRegularExpression("^PC\\d")), QStringList());
    // The folder the program made is open to its owner alone, mode 0700. Qt reports the owner's
    // rights and those of the current user separately, and both sets appear because the test owns
    // the folder.
    QCOMPARE(QFile::permissions(path(QStringLiteral("state/dorvane"))),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                 QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);

    // A second start appends to what the first one left.
    const Run second =
        runScripted(arguments, QStringLiteral("H89LINK"), QStringLiteral("r 0 1 256"));
    QCOMPARE(second.exitCode, 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList both = debugLines(file.readAll());
    // The first start's lines must still stand unchanged at the top: the second one appends and
    // does not truncate.
    QCOMPARE(both.mid(0, lines.size()), lines);
    QCOMPARE(both.filter(QStringLiteral("Number of devices is 1")).size(), 2);
    // Found once for two starts, because the line tells of a newly made file and the second start
    // finds the log in place.
    QCOMPARE(
        both.filter(QRegularExpression(QStringLiteral("^Dorvane\\(\\): log file .* made$"))).size(),
        1);
    // Sector 1 is read only by the second start, so this line proves that its exchanges landed in
    // the same file.
    QVERIFY(both.contains(QStringLiteral("Command Sector Number:  \"1\" 1").prepend('\t')));
}

void OptionsTest::logFileRotates_data()
{
    QTest::addColumn<qint64>("earlierSize");
    // In the second row the log starts 4000 bytes below the limit, and 20 reads have to write more
    // than that. Should a read's account become much shorter, more reads are needed or the move
    // would no longer happen.
    QTest::addColumn<int>("reads");
    // Left full by an earlier run: moved aside before this run writes a line.
    QTest::newRow("full at start") << kLogFileLimit << 1;
    // Fills while the H89 is served.
    QTest::newRow("fills while serving") << kLogFileLimit - 4000 << 20;
}

void OptionsTest::logFileRotates()
{
    QFETCH(qint64, earlierSize);
    QFETCH(int, reads);
    QVERIFY(!writeDisk(QStringLiteral("disk.h8d"), diskBytes("DISK", 1)).isEmpty());
    const QString log = path(QStringLiteral("dorvane.log"));
    const QString previous = log + QStringLiteral(".1");
    {
        QFile earlier(log);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        // A short recognisable line is written first and the file then stretched to the wanted
        // size; the added bytes are zeros. The block closes both files before the program starts.
        // The older ".1" file is there to show that a move replaces it.
        QVERIFY(earlier.write("debug|earlier run\n") > 0);
        QVERIFY(earlier.resize(earlierSize));
        QFile older(previous);
        QVERIFY(older.open(QIODevice::WriteOnly));
        QVERIFY(older.write("debug|the run before that\n") > 0);
    }
    // Sectors 0 up to reads - 1 are read in turn, all within the disk's 400, so each read is
    // served and adds one "Returned from sendSector()" line.
    QStringList h89;
    for (int i = 0; i < reads; ++i)
        h89 << QStringLiteral("r 0 %1 256").arg(i);

    const Run result = runScripted({"--pc0", "disk.h8d", "--device", "auto", "--log", log},
                                   QStringLiteral("H89LINK"), h89.join(';'));
    QCOMPARE(result.exitCode, 0);

    QFile file(log);
    QFile moved(previous);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QVERIFY(file.size() <= kLogFileLimit);
    QVERIFY(moved.size() <= kLogFileLimit);
    // "debug|earlier run" and its line break are 18 bytes. Finding them at the start of the ".1"
    // file shows that the full log was moved there and that the older file with "the run before
    // that" is gone.
    const QByteArray earlier = moved.read(18);
    QCOMPARE(earlier, QByteArray("debug|earlier run\n"));
    const QStringList current = debugLines(file.readAll());
    // Reading goes on behind those 18 bytes, through the zeros. A line written straight after the
    // zeros does not begin with "debug|" and is left out by debugLines(), which does no harm to
    // the count of served reads below.
    const QStringList before = debugLines(moved.readAll());
    QCOMPARE(current.value(0), "Dorvane(): log file " + log + " made");
    QCOMPARE(current.value(1), "Dorvane(): the lines before these are in " + previous);
    // Not a line lost in the move: every read is told once, in one file or the other.
    const QString served = QStringLiteral("Returned from sendSector()");
    QCOMPARE(int((current + before).count(served)), reads);
    // The sum alone would also hold if all reads were told in the old file. This shows that the
    // account went on in the new one.
    QVERIFY(current.contains(served));
}

void OptionsTest::briefAccount()
{
    const QByteArray disk = diskBytes("DISK", 1);
    QVERIFY(!writeDisk(QStringLiteral("disk.h8d"), disk).isEmpty());
    QVERIFY(!writeDisk(QStringLiteral("disk3.h8d"), disk).isEmpty());
    // The script takes the drives through their different answers: served, empty, unknown unit,
    // past the end, unknown command and protected. "r 0 401 256" starts at 401 * 256 = 102656,
    // beyond the 102400 bytes of the disk. "r 0 0 512" reads two sectors with one command.
    const Run result =
        runScripted({"--brief", "--pc0", "disk.h8d", "--pc3", "disk3.h8d", "--write-protect", "3",
                     "--device", "auto"},
                    QStringLiteral("H89LINK"),
                    QStringLiteral("r 0 9 256; r 2 0 256; w 0 3 1; w 1 5 1; r 5 0 256; r 0 401 256;"
                                   "c 7 0; w 3 1 1; r 0 0 512"));
    QCOMPARE(result.exitCode, 0);
    const QStringList expected = {
        "PC0 loaded " + path("disk.h8d") + ": 400 sectors, label DISK",
        "PC3 loaded " + path("disk3.h8d") + ": 400 sectors, label DISK, write-protected",
        "device H89LINK open",
        "PC0 read sector 9, 256 bytes: ok",
        "PC2 read sector 0, 256 bytes: not loaded",
        "PC0 write sector 3: ok",
        "PC1 write sector 5: not loaded",
        "PC5 read sector 0, 256 bytes: unknown unit",
        "Attempted READ access beyond image boundry: attempted 102656, boundary 102400",
        "PC0 read sector 401, 256 bytes: read error",
        "Received unknown command: 7",
        "PC0 command 7: no reply",
        "getSector(): unit 3 is write protected, write refused",
        "PC3 write sector 1: write protected",
        "PC0 read sector 0, 512 bytes: ok",
        // The refused write and the one to an empty drive are not served.
        "Dorvane ended: 2 reads, 1 writes served",
    };
    // The write journal's lines name files in the state folder: they are checked by their form.
    QStringList lines = debugLines(result.err);
    const QStringList journalLines = lines.filter(QRegularExpression("^Write journal "));
    // One line when the journal is started and one when it is kept at the end. It is kept because
    // the write to PC0's sector 3 was never saved to the disk's file.
    QCOMPARE(journalLines.size(), 2);
    QVERIFY(journalLines[0].startsWith("Write journal started: " + path("state/dorvane/")));
    QVERIFY(journalLines[1].endsWith(" kept: it holds 1 sectors the H89 wrote to PC0 that were "
                                     "not saved"));
    // With the journal's lines gone, the rest is compared in full and in order, so a line too many
    // in the brief account fails as much as a missing one.
    lines.removeIf([](const QString &line) { return line.startsWith("Write journal "); });
    QCOMPARE(lines, expected);

    // Brief changes the account only: the H89 is served in full.
    const QStringList served = {
        "write " + statusOk().toHex(),
        "write " + readDataPacket(256, sectorOf(disk, 9)).toHex(),
        "write " + statusNotLoaded().toHex(),
        "write " + statusOk().toHex(),
        "write " + statusOk().toHex(),
        "write " + statusNotLoaded().toHex(),
        "write " + statusUnknownUnit().toHex(),
        "write " + statusReadError().toHex(),
        "write " + statusWriteError().toHex(),
        "write " + statusOk().toHex(),
        "write " + readDataPacket(512, disk.left(512)).toHex(),
    };
    // Command 7 has no entry in this list: it is told in the account but nothing is sent back. The
    // refused write to drive 3 shows up as a single status, with no acknowledgement before it.
    QCOMPARE(result.report.filter(QRegularExpression("^write ")), served);
}

void OptionsTest::briefStartAndEnd_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("h89");
    QTest::addColumn<QStringList>("expected");

    // '@' stands for the test's folder, made only when the row runs. Each line that tells of the
    // start's device is here: the brief account says once why none was opened.
    const QString work = QStringLiteral("@work.h8d");
    const QString master = QStringLiteral("@master.h8d");
    // Shared by the rows in which the H89 sends nothing; the program still has to give its closing
    // count.
    const QString ended = QStringLiteral("Dorvane ended: 0 reads, 0 writes served");
    QTest::newRow("two drives, one protected, device open")
        << QStringList{"--pc0",           "work.h8d", "--pc2",    "master.h8d",
                       "--write-protect", "2",        "--device", "FT0002"}
        << "FT0001,FT0002"
        << "r 0 1 256; w 0 2 7; r 2 3 256; w 0 2 8"
        << QStringList{"PC0 loaded " + work + ": 400 sectors, label WORK",
                       "PC2 loaded " + master + ": 400 sectors, label MASTER, write-protected",
                       "device FT0002 open", "Dorvane ended: 2 reads, 2 writes served"};
    // A device is attached here, but without --device it is left alone, and the account says that
    // none was asked for, not that none was found.
    QTest::newRow("no device asked for")
        << QStringList{"--pc1", "work.h8d"} << "FT0001"
        << ""
        << QStringList{"PC1 loaded " + work + ": 400 sectors, label WORK",
                       "no device: none asked for with --device", ended};
    // Where an HDOS disk has its label, another disk has any bytes at all.
    QTest::newRow("control bytes in the label")
        << QStringList{"--pc3", "odd.h8d"} << ""
        << ""
        << QStringList{"PC3 loaded @odd.h8d: 400 sectors, label CP/M\\x0aPC1 saved to "
                       "x\\x1b[2J\\x9b",
                       "no device: none asked for with --device", ended};
    // A label of nothing but spaces is left out together with its ", label" part, so the line does
    // not end in an empty name.
    QTest::newRow("blank label") << QStringList{"--pc0", "blank.h8d"} << ""
                                 << ""
                                 << QStringList{"PC0 loaded @blank.h8d: 400 sectors",
                                                "no device: none asked for with --device", ended};
    // The account has the short form of the reason. The longer "--device auto: ..." line of the
    // full account must not come as well, and would be caught because briefStartAndEnd() filters
    // for it.
    QTest::newRow("auto, none attached")
        << QStringList{"--device", "auto"} << ""
        << "" << QStringList{"no device: no FTDI device is attached", ended};
    QTest::newRow("auto, two attached")
        << QStringList{"--device", "auto"} << "FT0001,FT0002"
        << "" << QStringList{"no device: 2 FTDI devices are attached", ended};
    QTest::newRow("serial not attached")
        << QStringList{"--device", "FT0009"} << "FT0001"
        << "" << QStringList{"no device: FT0009 is not attached", ended};
}

void OptionsTest::briefStartAndEnd()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, devices);
    QFETCH(QString, h89);
    QFETCH(QStringList, expected);
    // Done here and not in the rows because Qt Test calls the _data function before init(), when
    // there is no folder yet.
    expected.replaceInStrings(QStringLiteral("@"), folder->path() + QLatin1Char('/'));
    QVERIFY(!writeDisk(QStringLiteral("work.h8d"), diskBytes("WORK", 1)).isEmpty());
    QVERIFY(!writeDisk(QStringLiteral("master.h8d"), diskBytes("MASTER", 2)).isEmpty());
    // The label has a line break, an escape byte and 0x9b. Each must come out as a backslash, an x
    // and two hex digits, as in \x0a, so that text on a disk can neither start a line of its own
    // in the account, like the "PC1 saved to" here, nor send control codes to a terminal.
    QVERIFY(!writeDisk(QStringLiteral("odd.h8d"), diskBytes("CP/M\nPC1 saved to x\x1b[2J\x9b", 3))
                 .isEmpty());
    QVERIFY(!writeDisk(QStringLiteral("blank.h8d"), diskBytes("", 4)).isEmpty());

    const Run result = runScripted(QStringList{"--brief"} + arguments, devices, h89);
    QCOMPARE(result.exitCode, 0);
    // Picks out the lines about the start, saves and the end, and leaves out the exchanges and the
    // journal. "PC\d saved to" is in the pattern although no row expects such a line, so an
    // unexpected one fails the test.
    const QRegularExpression told(
        "^(PC\\d loaded |PC\\d saved to |device |no device: |--device |Dorvane ended: )");
    QCOMPARE(debugLines(result.err).filter(told), expected);
}

void OptionsTest::stopKeepsJournalForHeadlessRestore_data()
{
    QTest::addColumn<int>("stopSignal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void OptionsTest::stopKeepsJournalForHeadlessRestore()
{
    QFETCH(int, stopSignal);
    const QByteArray disk = diskBytes("WORK", 1);
    const QString file = writeDisk(QStringLiteral("work.h8d"), disk);
    QVERIFY(!file.isEmpty());
    const QStringList arguments = {"--pc0", "work.h8d", "--device", "auto"};

    // Stopped while serving, with a write of the H89's in no file but the journal.
    Scripted stopped;
    stopped.stopSignal = stopSignal;
    // The script's write puts the value 9 into sector 5 of drive 0. No --save-after is given, so
    // the stop must leave the disk's file alone and keep the journal.
    const Run first =
        runScripted(arguments, QStringLiteral("H89LINK"), QStringLiteral("w 0 5 9"), stopped);
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.end, QStringList{"end closed"});
    const QStringList firstLines = debugLines(first.err);
    QVERIFY2(firstLines
                     .filter(QRegularExpression("^Write journal .* kept: it holds 1 sectors the "
                                                "H89 wrote to PC0 that were not saved$"))
                     .size() == 1,
             qPrintable(firstLines.join('\n')));
    QFile unchanged(file);
    QVERIFY(unchanged.open(QIODevice::ReadOnly));
    // The file still has its first contents, so the journal holds the one copy of the write.
    // Without this check the restore below could pass by reading the sector from an already saved
    // file.
    QCOMPARE(unchanged.readAll(), disk);
    unchanged.close();

    // With no display and no window to ask, the next start restores the write at once, opens the
    // device and serves the H89 the restored sector; the brief account tells all of it.
    Scripted headless;
    headless.noPlatform = true;
    // Same folder and same arguments as the first start, so the program finds the journal that one
    // left. --headless takes the place of the offscreen platform used elsewhere.
    const Run second =
        runScripted(QStringList{"--headless", "--brief"} + arguments, QStringLiteral("H89LINK"),
                    QStringLiteral("r 0 5 256"), headless);
    QCOMPARE(second.exitCode, 0);
    const QByteArray written = sectorPacket(char(9)).mid(2, 256);
    // The data must be the restored bytes and not the disk's own sector 5. The device is opened
    // and the H89 answered just as in a start with a window.
    QCOMPARE(second.report.filter(QRegularExpression("^(open|write) ")),
             QStringList({"open 0", "write " + statusOk().toHex(),
                          "write " + readDataPacket(256, written).toHex()}));
    const QStringList lines = debugLines(second.err);
    const QStringList expected = {
        "PC0: restored 1 sector writes from the H89 to work.h8d (no window to ask)",
        "Write journal: 1 sector writes restored into PC0",
        "PC0 loaded " + file + ": 400 sectors, label WORK",
        "device H89LINK open",
        "PC0 read sector 5, 256 bytes: ok",
        "Dorvane ended: 1 reads, 0 writes served",
    };
    // Compared from the top, because the order matters: the restore comes before the drive is told
    // as loaded and before the device is opened, so the H89 cannot read the sector in its old
    // state. Lines after the closing count are not looked at.
    QCOMPARE(lines.mid(0, expected.size()), expected);
}

// A stop that comes while Qt is still starting, before the window exists: the start is made
// whole (the drives loaded, the device opened), and Dorvane then ends as at any other stop.
void OptionsTest::stopEarlyInTheStart()
{
    QVERIFY(!writeDisk(QStringLiteral("work.h8d"), diskBytes("WORK", 1)).isEmpty());
    // The program is told through its environment to take the stop during its start, since a
    // signal sent by runScripted() comes only after the report. stopSignal stays 0 here.
    environment.insert(QStringLiteral("DORVANE_TEST_STOP_IN_START"), QStringLiteral("1"));
    // runScripted() sets this only along with a signal, so it is set by hand. Otherwise the
    // program would end by itself, and a stop that was lost during the start would go unnoticed.
    environment.insert(QStringLiteral("DORVANE_TEST_STAY"), QStringLiteral("1"));
    const Run run = runScripted({"--pc0", "work.h8d", "--device", "auto", "--brief"},
                                QStringLiteral("H89LINK"), QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.end, QStringList{"end closed"});
    const QRegularExpression told("^(PC\\d loaded |device |Dorvane ended: )");
    QCOMPARE(
        debugLines(run.err).filter(told),
        QStringList({"PC0 loaded " + path(QStringLiteral("work.h8d")) + ": 400 sectors, label WORK",
                     "device H89LINK open", "Dorvane ended: 0 reads, 0 writes served"}));
}

void OptionsTest::stopDuringAQuestionOfTheStart_data()
{
    QTest::addColumn<bool>("saveAfter");
    // The disks' folder taken away while PC0's question is open: PC1's disk does not load, and
    // PC0's restored writes cannot be saved.
    QTest::addColumn<bool>("folderGone");
    // The default: restored writes stay in the journals, as they do when a serving program is
    // stopped.
    QTest::newRow("journals kept") << false << false;
    // The writes the open question restores are saved at the stop, with the other drive's.
    QTest::newRow("--save-after saves") << true << false;
    QTest::newRow("--save-after, saves fail") << true << true;
}

// In a window the journal's question at start waits for the operator, in an event loop of its
// own: a stop asked then is to end Dorvane as well, and no later question may wait instead.
void OptionsTest::stopDuringAQuestionOfTheStart()
{
    QFETCH(bool, saveAfter);
    QFETCH(bool, folderGone);
    const QByteArray work = diskBytes("WORK", 1);
    const QByteArray master = diskBytes("MASTER", 2);
    // The disks get a folder of their own so that it can be renamed away while the state folder
    // with the journals, the report and the log of the run stay where they are.
    QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("disks")));
    QVERIFY(!writeDisk(QStringLiteral("disks/work.h8d"), work).isEmpty());
    QVERIFY(!writeDisk(QStringLiteral("disks/master.h8d"), master).isEmpty());
    const QStringList arguments = {
        "--pc0", "disks/work.h8d", "--pc1", "disks/master.h8d", "--device", "auto"};
    Scripted stopped;
    stopped.stopSignal = SIGTERM;
    // The first start serves only to leave work behind: one unsaved sector on each drive, sector 5
    // filled from 9 on PC0 and sector 6 from 3 on PC1, in a journal for each.
    QCOMPARE(runScripted(arguments, QStringLiteral("H89LINK"), QStringLiteral("w 0 5 9; w 1 6 3"),
                         stopped)
                 .exitCode,
             0);
    const QDir state(path(QStringLiteral("state/dorvane")));
    QCOMPARE(state.entryList({QStringLiteral("*.journal")}).size(), 2);

    // Set after the first start, so it affects only the second one, in which the question is to
    // stay open until the stop comes.
    environment.insert(QStringLiteral("DORVANE_TEST_DIALOGS_WAIT"), QStringLiteral("1"));
    Scripted duringQuestion;
    duringQuestion.stopSignal = SIGTERM;
    duringQuestion.beforeStop = [this, folderGone](QProcess &) {
        // The stop must arrive while the question is open. The report alone does not show that, so
        // this waits for the marker file next to it, and moves the folder only then.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path(QStringLiteral("report.txt.question"))),
                                 kProcessTimeoutMs);
        if (folderGone)
            QVERIFY(QDir(folder->path()).rename(QStringLiteral("disks"), QStringLiteral("away")));
    };
    // An hour is far longer than the test runs, so a save can come only from the stop and not from
    // the quiet period.
    const QStringList saving = {"--save-after", "3600"};
    const Run run = runScripted(arguments + (saveAfter ? saving : QStringList()),
                                QStringLiteral("H89LINK"), QString(), duringQuestion);
    // A stop is an ordinary end with 0, but not when work could not be saved; a caller such as a
    // service manager learns of that from the 1.
    QCOMPARE(run.exitCode, folderGone ? 1 : 0);
    QCOMPARE(run.end, QStringList{"end closed"});
    // PC0's question was open when the stop came; PC1's was not to wait at all.
    const QStringList unasked = {
        "PC1: restored 1 sector writes from the H89 to master.h8d (no window to ask)"};
    // The line names PC1 alone: PC0's question had already been put. With the folder gone PC1's
    // disk does not load, so nothing is restored into it and no line appears.
    QCOMPARE(debugLines(run.err).filter(QStringLiteral("(no window to ask)")),
             folderGone ? QStringList() : unasked);
    const bool saved = saveAfter && !folderGone;
    // Both journals go once their writes are in the files, and both stay otherwise. In the failing
    // case this includes PC1's, whose disk was never loaded.
    QCOMPARE(state.entryList({QStringLiteral("*.journal")}).size(), saved ? 0 : 2);
    // Searched in the raw output because debugLines() drops warnings. One is expected when the
    // folder is gone, for PC0; PC1 has no loaded image to save.
    const QStringList notSaved = QString::fromUtf8(run.err)
                                     .split(QLatin1Char('\n'))
                                     .filter(QRegularExpression("^warning\\|PC\\d: the image was "
                                                                "not saved to "));
    QCOMPARE(notSaved.size(), folderGone ? 1 : 0);
    if (folderGone)
        QVERIFY2(notSaved[0].startsWith("warning|PC0: the image was not saved to "),
                 qPrintable(notSaved[0]));
    QByteArray savedWork = work;
    QByteArray savedMaster = master;
    if (saved) {
        // Sector 5 takes up bytes 1280 to 1535 of the file. Everything around it must be as
        // before, so the expected file is the original with this one sector exchanged.
        savedWork.replace(5 * 256, 256, sectorPacket(char(9)).mid(2, 256));
        savedMaster.replace(6 * 256, 256, sectorPacket(char(3)).mid(2, 256));
    }
    const QString disks = folderGone ? QStringLiteral("away/") : QStringLiteral("disks/");
    QFile workFile(path(disks + QStringLiteral("work.h8d")));
    QVERIFY(workFile.open(QIODevice::ReadOnly));
    QCOMPARE(workFile.readAll(), savedWork);
    QFile masterFile(path(disks + QStringLiteral("master.h8d")));
    QVERIFY(masterFile.open(QIODevice::ReadOnly));
    QCOMPARE(masterFile.readAll(), savedMaster);
}

void OptionsTest::stopSavesWithSaveAfter_data()
{
    QTest::addColumn<int>("stopSignal");
    QTest::addColumn<bool>("folderGone");
    QTest::newRow("SIGTERM saves") << int(SIGTERM) << false;
    QTest::newRow("SIGINT saves") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, save fails") << int(SIGTERM) << true;
}

void OptionsTest::stopSavesWithSaveAfter()
{
    QFETCH(int, stopSignal);
    QFETCH(bool, folderGone);
    const QByteArray disk = diskBytes("WORK", 1);
    QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("disks")));
    const QString file = writeDisk(QStringLiteral("disks/work.h8d"), disk);
    QVERIFY(!file.isEmpty());

    Scripted stopped;
    // The program is stopped after both writes are served, so at that moment they are in the image
    // and the journal but not yet in the disk's file.
    stopped.stopSignal = stopSignal;
    // The disk's folder taken away while Dorvane serves: the save at the stop cannot be made.
    if (folderGone)
        stopped.beforeStop = [this](QProcess &) {
            QVERIFY(QDir(folder->path()).rename(QStringLiteral("disks"), QStringLiteral("away")));
        };
    // An hour of quiet is never reached here: only the stop saves.
    const Run result = runScripted(
        {"--pc0", "disks/work.h8d", "--device", "auto", "--save-after", "3600", "--brief"},
        QStringLiteral("H89LINK"), QStringLiteral("w 0 5 9; w 0 6 10"), stopped);
    QCOMPARE(result.end, QStringList{"end closed"});
    const QStringList lines = debugLines(result.err);
    const QStringList journals =
        QDir(path(QStringLiteral("state/dorvane"))).entryList({QStringLiteral("*.journal")});
    // Looks for any warning of a failed save, whichever drive it names, so the successful rows can
    // require that there is none.
    const QStringList warnings = QString::fromUtf8(result.err)
                                     .split(QLatin1Char('\n'))
                                     .filter(QRegularExpression("^warning\\|.*not saved"));

    // A failed save must lose nothing: the exit code and one warning tell of it, the journal is
    // kept with both sectors, and the file, now under its new folder name, has its old contents.
    // The warning still gives the path the disk was loaded from.
    if (folderGone) {
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith("warning|PC0: the image was not saved to " + file),
                 qPrintable(warnings[0]));
        QCOMPARE(journals.size(), 1);
        QVERIFY(
            lines.filter(QRegularExpression("^Write journal .* kept: it holds 2 sectors")).size() ==
            1);
        QFile kept(path(QStringLiteral("away/work.h8d")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), disk);
        return;
    }
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(warnings, QStringList());
    QByteArray expected = disk;
    // Two writes, two sectors: 5 filled from the value 9 and 6 from 10. Both must be in the file
    // after the single save at the stop.
    expected.replace(5 * 256, 256, sectorPacket(char(9)).mid(2, 256));
    expected.replace(6 * 256, 256, sectorPacket(char(10)).mid(2, 256));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), expected);
    // Once the writes are in the file the journal is removed; a journal left behind would make the
    // next start restore them again.
    QCOMPARE(journals, QStringList());
    QCOMPARE(lines.filter(QRegularExpression("^PC0 saved to ")),
             QStringList{"PC0 saved to " + file + ": 102400 bytes"});
}

void OptionsTest::hangupReopensLog()
{
    QVERIFY(!writeDisk(QStringLiteral("disk.h8d"), diskBytes("DISK", 1)).isEmpty());
    const QString log = path(QStringLiteral("dorvane.log"));
    const QString moved = log + QStringLiteral(".old");
    const QString reportPath = path(QStringLiteral("report.txt"));

    Scripted rotate;
    rotate.stopSignal = SIGTERM;
    // Runs after the first read has been served, since runScripted() calls it once the report
    // exists. The captures by reference stay valid because the run ends within this function.
    rotate.beforeStop = [&](QProcess &process) {
        // logrotate's part: the file moved away, then SIGHUP.
        QVERIFY(QFile::rename(log, moved));
        QVERIFY(::kill(pid_t(process.processId()), SIGHUP) == 0);
        // After the rename the name is free, so its return shows that the program has acted on
        // SIGHUP and opened a new file. Going on sooner could let the next exchange land in the
        // moved log.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), kProcessTimeoutMs);
        // The H89 goes on only now, and the stop comes once it is done.
        QVERIFY(QFile::remove(reportPath));
        // This file lets the script go past its s step. The old report was removed first, or the
        // wait below would be satisfied by it at once and the stop could come before the second
        // read is served.
        QFile go(reportPath + QStringLiteral(".go"));
        QVERIFY(go.open(QIODevice::WriteOnly));
        go.close();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(reportPath), kProcessTimeoutMs);
    };
    const Run result =
        runScripted({"--pc0", "disk.h8d", "--device", "auto", "--log", log},
                    QStringLiteral("H89LINK"), QStringLiteral("r 0 1 256; s; r 0 2 256"), rotate);
    QCOMPARE(result.exitCode, 0);

    QFile earlierFile(moved);
    QFile laterFile(log);
    QVERIFY(earlierFile.open(QIODevice::ReadOnly));
    QVERIFY(laterFile.open(QIODevice::ReadOnly));
    const QStringList earlier = debugLines(earlierFile.readAll());
    const QStringList later = debugLines(laterFile.readAll());
    // Sector 1 is read before the log is moved and sector 2 after it, so these two lines tell
    // which file an exchange was written to.
    const QString first = QStringLiteral("\tCommand Sector Number:  \"1\" 1");
    const QString second = QStringLiteral("\tCommand Sector Number:  \"2\" 2");
    // Each file must have its own read and not the other's: nothing is written to the moved file
    // after the reopening, and nothing is told twice.
    QVERIFY2(earlier.contains(first) && !earlier.contains(second), qPrintable(earlier.join('\n')));
    QCOMPARE(later.value(0), "Dorvane(): log file " + log + " reopened");
    QVERIFY2(later.contains(second) && !later.contains(first), qPrintable(later.join('\n')));
}

// The test program itself runs without a GUI application and so needs no display. The windows
// belong to the programs it starts, and an event loop of the core application is enough to wait
// for those.
QTEST_GUILESS_MAIN(OptionsTest)
#include "tst_options.moc"
