// The program's debug output: what reaches stderr or the log file is exactly what Qt's own handler
// would have written, in the same order; the lines of a served command are written together at
// its end, and none is lost to a crash.
#include <QApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/dorvane.h"
#include "child_run.h"
#include "h89_packets.h"
#include "log/debug_output.h"
#include "scripted_device.h"
#include "unwritten_fifo.h"

namespace {

Q_LOGGING_CATEGORY(linkCategory, "dorvane.link")

const char kCrashChild[] = "--write-lines-then-crash";

// Points stderr at a file for as long as it lives.
class StderrToFile
{
public:
    StderrToFile()
    {
        file.open();
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        ::dup2(file.handle(), STDERR_FILENO);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    QByteArray written()
    {
        std::fflush(stderr);
        QFile reader(file.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }

private:
    QTemporaryFile file;
    int saved = -1;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines of a log file with the time each begins with taken off; a line without one, or with
// a time outside [earliest, latest], fails the test that reads it.
QByteArray withoutTimes(const QByteArray &text, const QDateTime &earliest, const QDateTime &latest)
{
    static const QRegularExpression stamped(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (.*)$"));
    QByteArray bare;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = stamped.match(QString::fromUtf8(line));
        const QDateTime at =
            QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        if (!match.hasMatch() || at < earliest || at > latest) {
            qWarning("not stamped with the time it was written: %s", line.constData());
            return QByteArray();
        }
        bare += match.captured(2).toUtf8() + '\n';
    }
    return bare;
}

// The program's lines as it writes them (`marked`: in their categories), or all as plain qDebug()
// lines, which is how each must read.
void programLines(bool marked)
{
    if (marked) {
        qCDebug(fullAccountLines) << "\nCalling processCommand()";
        qCDebug(fullAccountLines) << "Command Packet: " << QStringLiteral("0x0c 0x00 0x03 ");
        qCDebug(fullAccountLines, "\tRxBytes = %ld, TxBytes = %ld", 12L, 0L);
    } else {
        qDebug() << "\nCalling processCommand()";
        qDebug() << "Command Packet: " << QStringLiteral("0x0c 0x00 0x03 ");
        qDebug("\tRxBytes = %ld, TxBytes = %ld", 12L, 0L);
    }
    if (marked) {
        qCDebug(failureLines, "\n\tsendData(): status = %ld\n", 4L);
        qCDebug(failureLines) << "\tWrite Error";
        qCDebug(noticeLines) << "USB device" << QStringLiteral("FT0001") << "lost";
    } else {
        qDebug("\n\tsendData(): status = %ld\n", 4L);
        qDebug() << "\tWrite Error";
        qDebug() << "USB device" << QStringLiteral("FT0001") << "lost";
    }
    qDebug("\tBytes Offered: %d, Bytes Written = 0x%x", 258, 258u);
    qDebug() << "Unloading " << 3;
    qDebug() << "h8dImageFile name set, Opening " << QString::fromLatin1("/tmp/Dis\xe9que.h8d");
    qCDebug(linkCategory) << "link line";
}

QByteArray asQtWritesThem(const std::function<void()> &lines)
{
    StderrToFile capture;
    QtMessageHandler before = qInstallMessageHandler(nullptr);
    lines();
    qInstallMessageHandler(before);
    return capture.written();
}

// Recurses until the stack is used up; each frame holds a page the compiler cannot leave out.
int overflowStack(int depth)
{
    volatile char frame[4096];
    frame[0] = char(depth);
    if (depth >= 0)
        return overflowStack(depth + 1) + frame[0];
    return frame[0];
}

// The child's ways to die with lines still fresh: between two commands, in the middle of a
// served one (the H89's reply being sent), and of a stack overflow with lines gathered. Its
// arguments are where it dies and the log file (none when empty).
int crashChild(const QStringList &arguments)
{
    const QString &where = arguments[0];
    const QString &logPath = arguments[1];
    DebugOutput output;
    if (!logPath.isEmpty() && !output.writeTo(logPath))
        return 2;
    // No core file for a crash made on purpose.
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (where == QLatin1String("stack overflow")) {
        // Gathered, as a served command's lines are: only the handler can write them.
        DebugOutput::beginCommand();
        qDebug() << "first line before the overflow";
        qCDebug(failureLines, "second line before the overflow");
        return overflowStack(0);
    }
    if (where == QLatin1String("between commands")) {
        qDebug() << "first line before the crash";
        qCDebug(failureLines, "second line before the crash");
        std::raise(SIGSEGV);
        return 3;
    }
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    Dorvane window;
    window.selectDevice(0);
    ScriptedDevice::onWrite([](const QByteArray &) { std::raise(SIGSEGV); });
    ScriptedDevice::arrive(H89Packets::command(3, 7, 256, 1));
    window.getCommand();
    return 3;
}

} // namespace

class DebugOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        qInstallMessageHandler(nullptr);
        qunsetenv("QT_MESSAGE_PATTERN");
    }
    // Qt's own default pattern; an empty one would print nothing at all.
    void cleanup()
    {
        qunsetenv("QT_MESSAGE_PATTERN");
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    }

    void sameTextAsQt_data();
    void sameTextAsQt();
    void commandLinesWrittenAtItsEnd();
    void otherThreadsLinesStayOutOfACommand();
    void servedCommandWrittenInOnePiece();
    void fullBufferIsWritten();
    void destructionWritesTheRestAndGivesTheChannelBack();
    void briefPassesExchangeAndFailureLines_data();
    void briefPassesExchangeAndFailureLines();
    void briefNeverFormatsFullAccountLines();
    void logFileTakesTheLinesAndWarnings_data();
    void logFileTakesTheLinesAndWarnings();
    void unopenableLogFile_data();
    void unopenableLogFile();
    void logFileMovesAsideBetweenCommands();
    void reopenedLogFile_data();
    void reopenedLogFile();
    void crashKeepsTheLastLines_data();
    void crashKeepsTheLastLines();
};

void DebugOutputTest::sameTextAsQt_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("inCommand");
    QTest::newRow("default pattern") << QString() << false;
    QTest::newRow("pattern with type")
        << QStringLiteral("%{type} %{category}| %{message}") << false;
    QTest::newRow("default pattern, in a command") << QString() << true;
    QTest::newRow("pattern with type, in a command")
        << QStringLiteral("%{type} %{category}| %{message}") << true;
}

void DebugOutputTest::sameTextAsQt()
{
    QFETCH(QString, pattern);
    QFETCH(bool, inCommand);
    if (!pattern.isEmpty())
        qSetMessagePattern(pattern);

    const QByteArray expected = asQtWritesThem([] { programLines(false); });
    QVERIFY(expected.contains("\tRxBytes = 12, TxBytes = 0\n"));

    StderrToFile capture;
    {
        DebugOutput output;
        if (inCommand)
            DebugOutput::beginCommand();
        programLines(true);
        if (inCommand)
            DebugOutput::endCommand();
    }
    QCOMPARE(capture.written(), expected);
}

void DebugOutputTest::commandLinesWrittenAtItsEnd()
{
    const QByteArray warning = asQtWritesThem([] { qWarning("device lost"); });

    StderrToFile capture;
    DebugOutput output;
    // Between commands, each line at once.
    qDebug() << "USB device FT0001 reconnected";
    QCOMPARE(capture.written(), QByteArray("USB device FT0001 reconnected\n"));

    DebugOutput::beginCommand();
    qDebug("\tWait over, ftStatus = %d, RxBytes = %d", 0, 259);
    qCDebug(failureLines) << "\tWrite Error";
    QCOMPARE(capture.written(), QByteArray("USB device FT0001 reconnected\n"));
    DebugOutput::endCommand();
    const QByteArray command = "USB device FT0001 reconnected\n"
                               "\tWait over, ftStatus = 0, RxBytes = 259\n\tWrite Error\n";
    QCOMPARE(capture.written(), command);

    // A warning may end the program: what the command gathered goes out before it.
    DebugOutput::beginCommand();
    qDebug() << "before";
    qWarning("device lost");
    QCOMPARE(capture.written(), command + "before\n" + warning);
    qDebug() << "after";
    DebugOutput::endCommand();
    QCOMPARE(capture.written(), command + "before\n" + warning + "after\n");
}

void DebugOutputTest::otherThreadsLinesStayOutOfACommand()
{
    StderrToFile capture;
    DebugOutput output;
    // The command is served on a thread of its own; this thread writes a line in the middle of
    // it, which goes out at once, and the command's lines come together at its end.
    std::mutex step;
    std::condition_variable stepped;
    int stage = 0;
    const auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> hold(step);
        stepped.wait(hold, [&] { return stage >= wanted; });
    };
    const auto reach = [&](int reached) {
        {
            std::lock_guard<std::mutex> hold(step);
            stage = reached;
        }
        stepped.notify_all();
    };
    std::thread server([&] {
        DebugOutput::beginCommand();
        qDebug() << "GET COMMAND -- OFF";
        reach(1);
        waitFor(2);
        qDebug() << "GET COMMAND -- ON";
        DebugOutput::endCommand();
    });
    waitFor(1);
    qDebug() << "PC1 saved to disk.h8d";
    QCOMPARE(capture.written(), QByteArray("PC1 saved to disk.h8d\n"));
    reach(2);
    server.join();
    QCOMPARE(capture.written(),
             QByteArray("PC1 saved to disk.h8d\nGET COMMAND -- OFF\nGET COMMAND -- ON\n"));
}

void DebugOutputTest::servedCommandWrittenInOnePiece()
{
    StderrToFile capture;
    DebugOutput output;
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    Dorvane window;
    window.selectDevice(0);
    const QByteArray before = capture.written();
    QByteArray atTheReply;
    ScriptedDevice::onWrite([&](const QByteArray &) { atTheReply = capture.written(); });
    ScriptedDevice::arrive(H89Packets::command(3, 7, 256, 1));
    window.getCommand();
    ScriptedDevice::reset();

    // Nothing of the command is written while it is served, and all of it when it ends.
    QCOMPARE(atTheReply, before);
    const QByteArray command = capture.written().mid(before.size());
    QVERIFY2(command.startsWith("GET COMMAND -- OFF\n\nCalling processCommand()\n"),
             command.constData());
    QVERIFY2(command.endsWith("GET COMMAND -- ON\n"), command.constData());
}

void DebugOutputTest::fullBufferIsWritten()
{
    StderrToFile capture;
    DebugOutput output;
    DebugOutput::beginCommand();
    const QByteArray line(99, 'x');
    for (int i = 0; i * (line.size() + 1) < kDebugBufferLimit; ++i)
        qDebug("%s", line.constData());
    const QByteArray written = capture.written();
    QVERIFY(written.size() > kDebugBufferLimit - 100);
    QVERIFY(written.endsWith(line + '\n'));
    // A line longer than the whole buffer, too.
    const QByteArray longLine(kDebugBufferLimit + 10, 'y');
    qDebug("%s", longLine.constData());
    QVERIFY(capture.written().endsWith(longLine + '\n'));
    DebugOutput::endCommand();
}

void DebugOutputTest::destructionWritesTheRestAndGivesTheChannelBack()
{
    StderrToFile capture;
    auto output = std::make_unique<DebugOutput>();
    DebugOutput::beginCommand();
    qDebug() << "last line";
    output.reset();
    QCOMPARE(capture.written(), QByteArray("last line\n"));

    // From now on Qt's own handler writes each line, even in a command.
    DebugOutput::beginCommand();
    qDebug() << "after";
    QCOMPARE(capture.written(), QByteArray("last line\nafter\n"));
    DebugOutput::endCommand();
}

void DebugOutputTest::briefPassesExchangeAndFailureLines_data()
{
    QTest::addColumn<QString>("line");
    // How the program writes it: "failure", "notice", or "plain" for the default category.
    QTest::addColumn<QString>("mark");
    QTest::addColumn<bool>("passes");

    // Every failure the account can report, as the program writes it.
    const char *const failures[] = {
        "Could not get Status, Error Code = 4",
        "getCommand(): Could not read 12 requested",
        "getCommand(): dropped a short command packet of 5 bytes",
        "FT_Open failed",
        "FT_Open(): no permission to use the USB device; install the udev rule",
        "\n\tsendData(): status = 4\n",
        "\tWrite Error",
        "Dorvane(): Could not open log disk file for write",
        "Attempted READ access beyond image boundry: attempted 1024000, boundary 102400",
        "Attempted WRITE access beyond image boundry: attempted 1024000, boundary 102400",
        " Could not open image disk file",
        " Could not read image disk file",
        "H8DImage(): Could not open image disk file for write",
        "H8DImage(): image not loaded, nothing saved",
        "H8DImage(): volume size of 900 sectors is larger than the image, saving 102400 bytes",
        "Unload of PC2 abandoned: the image was not saved",
        "Received unknown command: 7",
        "--device auto: no FTDI device is attached; none opened",
        "processCommand(): command dropped, 3 bytes arrived behind it",
        "getSector(): unit 2 is write protected, write refused",
        "getSector(): sector data refused, a pause of 30 ms inside it",
        "resynchronise(): 5 bytes discarded, stopped by error 4",
        "loadImageFile(): PC0 keeps the disk it held: /tmp/x.h8d could not be loaded",
        "H8DImage(): not saved over the file it was loaded from: the file holds 800000 bytes and "
        "only 737536 were loaded",
        "Write journal of PC1 could not be written (No space left on device); the H89's writes "
        "to this image are kept in memory only",
        // An origin no list ever named: the mark alone lets it through.
        "saveDrive(): PC1 not saved: No space left on device",
    };
    for (const char *line : failures)
        QTest::newRow(line) << QString::fromLatin1(line) << QStringLiteral("failure") << true;

    // Not failures, but what every account must show.
    const char *const notices[] = {
        "H8DImage(): saving 102400 bytes rather than the 0 of the volume size: the file loaded "
        "held 102400 bytes",
        "USB device FT0001 lost; watching for it to come back",
        "USB device FT0001 reconnected",
        "Write journal started: /home/h89/.local/state/dorvane/0123456789abcdef.journal",
    };
    for (const char *line : notices)
        QTest::newRow(line) << QString::fromLatin1(line) << QStringLiteral("notice") << true;

    // The full account of exchanges that went well.
    const char *const account[] = {
        "\nCalling processCommand()",
        "\tRxBytes = 12, TxBytes = 0",
        "\t Write OK, 12 bytes (12)",
        "\tBytes Offered: 12, Bytes Written = 0xc",
        "\tmemcpy done, ergo Write OK, 259 bytes ",
        "Dorvane(): log disk file opened and 259 bytes written",
        "Number of devices is 1",
        "New image loaded -1",
        "\t\trequested image is NOT loaded",
        "Returned from getSector()",
        "PC0 read sector 9, 256 bytes: ok",
    };
    for (const char *line : account)
        QTest::newRow(line) << QString::fromLatin1(line) << QStringLiteral("plain") << false;
}

void DebugOutputTest::briefPassesExchangeAndFailureLines()
{
    QFETCH(QString, line);
    QFETCH(QString, mark);
    QFETCH(bool, passes);
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}<%{message}>"));

    StderrToFile capture;
    {
        DebugOutput output;
        DebugOutput::setBrief(true);
        if (mark == QLatin1String("failure"))
            qCDebug(failureLines, "%s", qPrintable(line));
        else if (mark == QLatin1String("notice"))
            qCDebug(noticeLines, "%s", qPrintable(line));
        else
            qDebug("%s", qPrintable(line));
        // The exchange lines pass, and read as lines of the default category.
        qCDebug(exchangeAccount, "PC2 write sector 20: not loaded");
        qCDebug(linkCategory) << "link line";
    }
    const QByteArray expected = (passes ? '<' + line.toLatin1() + ">\n" : QByteArray()) +
                                "<PC2 write sector 20: not loaded>\n";
    QCOMPARE(capture.written(), expected);
}

void DebugOutputTest::briefNeverFormatsFullAccountLines()
{
    // Each time the line's argument is evaluated, that is, each time the line is formatted.
    int formatted = 0;
    const auto counted = [&formatted] {
        ++formatted;
        return 7;
    };
    StderrToFile capture;
    {
        DebugOutput output;
        DebugOutput::setBrief(true);
        qCDebug(fullAccountLines) << "brief, streamed" << counted();
        qCDebug(fullAccountLines, "brief, printf form %d", counted());
        QCOMPARE(formatted, 0);
        // A category made while brief is in force starts off too.
        QVERIFY(!QLoggingCategory("default").isDebugEnabled());
        QVERIFY(QLoggingCategory("dorvane.link").isDebugEnabled());
        qCDebug(failureLines) << "failure" << counted();
        QCOMPARE(formatted, 1);

        DebugOutput::setBrief(false);
        qCDebug(fullAccountLines) << "full, streamed" << counted();
        QCOMPARE(formatted, 2);
        DebugOutput::setBrief(true);
    }
    // The output gone, the brief account's switch goes with it.
    qCDebug(fullAccountLines) << "after" << counted();
    QCOMPARE(formatted, 3);
    QCOMPARE(capture.written(), QByteArray("failure 7\nfull, streamed 7\nafter 7\n"));
}

void DebugOutputTest::logFileTakesTheLinesAndWarnings_data()
{
    QTest::addColumn<QString>("pattern");
    // With no pattern of the user's, the file's lines carry the time; stderr's never do.
    QTest::newRow("no message pattern") << QString();
    QTest::newRow("message pattern set") << QStringLiteral("%{type}|%{message}");
}

void DebugOutputTest::logFileTakesTheLinesAndWarnings()
{
    QFETCH(QString, pattern);
    if (!pattern.isEmpty()) {
        qputenv("QT_MESSAGE_PATTERN", pattern.toUtf8());
        qSetMessagePattern(pattern);
    }
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("missing/folder/dorvane.log"));
    const QByteArray warning = asQtWritesThem([] { qWarning("device lost"); });
    const QByteArray toStderr = asQtWritesThem([] { qDebug() << "to stderr"; });
    const QByteArray made =
        asQtWritesThem([&] { qDebug("Dorvane(): log file %s made", qPrintable(path)); });
    const QByteArray toTheFile = asQtWritesThem([] { qDebug() << "to the file"; });

    // The usual umask, which lets the mode the file is made with through unchanged.
    const mode_t umaskBefore = ::umask(022);
    StderrToFile capture;
    const QDateTime earliest = QDateTime::currentDateTime().addMSecs(-1);
    {
        DebugOutput output;
        qDebug() << "to stderr";
        QVERIFY(output.writeTo(path));
        qDebug() << "to the file";
        DebugOutput::beginCommand();
        qCDebug(failureLines) << "to the file";
        qWarning("device lost");
        DebugOutput::endCommand();
    }
    const QDateTime latest = QDateTime::currentDateTime();
    ::umask(umaskBefore);
    // The warning still reaches stderr, where it would have gone without the file.
    QCOMPARE(capture.written(), toStderr + warning);
    const QByteArray expected = made + toTheFile + toTheFile + warning;
    const QByteArray file = readFile(path);
    // Made readable by all, as a log file is.
    QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                           QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther);
    if (pattern.isEmpty())
        QCOMPARE(withoutTimes(file, earliest, latest), expected);
    else
        QCOMPARE(file, expected);
}

void DebugOutputTest::unopenableLogFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << QStringLiteral("folder");
    // Planted in a shared folder, a link must not make the account write where it points.
    QTest::newRow("a link to a file") << QStringLiteral("link to a file");
    QTest::newRow("a link to nothing") << QStringLiteral("link to nothing");
    // Its open would wait for a reader: the start would hang there.
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
    // A second name of a file of the operator's, which the account would write into.
    QTest::newRow("a hard link") << QStringLiteral("hard link");
}

void DebugOutputTest::unopenableLogFile()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("dorvane.log"));
    const QString target = folder.filePath(QStringLiteral("victim"));
    std::unique_ptr<UnwrittenFifo> fifo;
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("dorvane.log")));
    } else if (kind == QLatin1String("fifo")) {
        fifo = std::make_unique<UnwrittenFifo>(path, UnwrittenFifo::Opener::Writer);
        QVERIFY(fifo->made());
    } else if (kind == QLatin1String("hard link")) {
        QFile victim(target);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        QVERIFY(victim.write("the victim's own bytes\n") > 0);
        victim.close();
        QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()),
                 0);
    } else {
        if (kind == QLatin1String("link to a file")) {
            QFile victim(target);
            QVERIFY(victim.open(QIODevice::WriteOnly));
            QVERIFY(victim.write("the victim's own bytes\n") > 0);
        }
        QVERIFY(QFile::link(target, path));
    }
    const QByteArray before = readFile(target);

    StderrToFile capture;
    DebugOutput output;
    QString error;
    QVERIFY(!output.writeTo(path, &error));
    QVERIFY(!error.isEmpty());
    qDebug() << "still on stderr";
    QCOMPARE(capture.written(), QByteArray("still on stderr\n"));
    QCOMPARE(readFile(target), before);
    QCOMPARE(QFileInfo::exists(target), !before.isEmpty());
}

void DebugOutputTest::logFileMovesAsideBetweenCommands()
{
    qputenv("QT_MESSAGE_PATTERN", "%{message}");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("dorvane.log"));
    const QString previous = path + QStringLiteral(".1");
    const qint64 nearlyFull = kLogFileLimit - 100;
    {
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        QVERIFY(earlier.resize(nearlyFull));
    }

    DebugOutput output;
    QVERIFY(output.writeTo(path));
    DebugOutput::beginCommand();
    QByteArray lines;
    for (int i = 0; i < 10; ++i) {
        qDebug("line %d of the command, more than the file has room for", i);
        lines += QByteArray("line ") + QByteArray::number(i) +
                 " of the command, more than the file has room for\n";
    }
    // Nothing moves, and nothing is written, while the command is served.
    QVERIFY(!QFile::exists(previous));
    QCOMPARE(QFileInfo(path).size(), nearlyFull);
    DebugOutput::endCommand();

    QCOMPARE(QFileInfo(previous).size(), nearlyFull);
    QCOMPARE(readFile(path), "Dorvane(): log file " + path.toUtf8() +
                                 " made\nDorvane(): the lines before these are in " +
                                 previous.toUtf8() + '\n' + lines);
}

void DebugOutputTest::reopenedLogFile_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("moved away") << QString();
    // A link put where the file was is refused: the lines stay in the file they went to.
    QTest::newRow("a link in its place") << QStringLiteral("link");
    // So is a FIFO, whose open would hold up the H89's service until a reader came.
    QTest::newRow("a FIFO in its place") << QStringLiteral("fifo");
}

void DebugOutputTest::reopenedLogFile()
{
    QFETCH(QString, planted);
    const bool linkPlanted = !planted.isEmpty();
    qputenv("QT_MESSAGE_PATTERN", "%{message}");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("dorvane.log"));
    const QString moved = folder.filePath(QStringLiteral("dorvane.log.0"));
    const QString target = folder.filePath(QStringLiteral("victim"));

    DebugOutput output;
    QVERIFY(output.writeTo(path));
    qDebug() << "before the move";
    // As logrotate does: the file moves, and the program is told to open it afresh.
    QVERIFY(QFile::rename(path, moved));
    qDebug() << "after the move";
    std::unique_ptr<UnwrittenFifo> fifo;
    if (planted == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    if (planted == QLatin1String("fifo")) {
        fifo = std::make_unique<UnwrittenFifo>(path, UnwrittenFifo::Opener::Writer);
        QVERIFY(fifo->made());
    }
    QString error;
    QCOMPARE(DebugOutput::reopenLogFile(&error), !linkPlanted);
    qDebug() << "after reopening";

    const QByteArray made = "Dorvane(): log file " + path.toUtf8() + " made\n";
    if (!linkPlanted) {
        QCOMPARE(readFile(moved), made + "before the move\nafter the move\n");
        QCOMPARE(readFile(path),
                 "Dorvane(): log file " + path.toUtf8() + " reopened\nafter reopening\n");
    } else {
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(moved), made +
                                      "before the move\nafter the move\nDorvane(): could not "
                                      "reopen the log file " +
                                      path.toUtf8() + " (" + error.toUtf8() +
                                      "); the lines go on where they went\nafter reopening\n");
        QVERIFY(!QFileInfo::exists(target));
    }
}

void DebugOutputTest::crashKeepsTheLastLines_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<QStringList>("lines");

    const QStringList between = {"first line before the crash", "second line before the crash"};
    // Gathered when the reply went out: the command's first lines.
    const QStringList served = {"GET COMMAND -- OFF", "\nCalling processCommand()",
                                "\tUnit Number:  \"1\" 1", "\tRxBytes = 0, TxBytes = 0"};
    QTest::newRow("between commands, stderr") << "between commands" << false << between;
    QTest::newRow("between commands, log file") << "between commands" << true << between;
    QTest::newRow("in a served command, stderr") << "in a served command" << false << served;
    QTest::newRow("in a served command, log file") << "in a served command" << true << served;
    // No room is left on the stack for the handler's own frame.
    const QStringList overflow = {"first line before the overflow",
                                  "second line before the overflow"};
    QTest::newRow("stack overflow, stderr") << "stack overflow" << false << overflow;
    QTest::newRow("stack overflow, log file") << "stack overflow" << true << overflow;
}

void DebugOutputTest::crashKeepsTheLastLines()
{
    QFETCH(QString, where);
    QFETCH(bool, toFile);
    QFETCH(QStringList, lines);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString logPath = toFile ? folder.filePath(QStringLiteral("dorvane.log")) : QString();

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A sanitizer's own report would stand in for the crash the test makes on purpose.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const QString before = environment.value(QLatin1String(name));
        environment.insert(QLatin1String(name),
                           before + (before.isEmpty() ? "" : ":") + "handle_segv=0");
    }
    child.setProcessEnvironment(environment);
    ChildRun::start(child, kCrashChild, {where, logPath});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), int(SIGSEGV));

    const QByteArray written = toFile ? readFile(logPath) : child.readAllStandardError();
    for (const QString &line : lines)
        QVERIFY2(written.contains(line.toUtf8() + '\n'), written.constData());
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const std::optional<int> childExit =
        ChildRun::runPart(argc, argv, {{kCrashChild, 2, crashChild}});
    if (childExit)
        return *childExit;
    DebugOutputTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_debugoutput.moc"
