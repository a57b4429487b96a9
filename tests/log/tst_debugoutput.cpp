// The program's debug output: what reaches stderr is exactly what Qt's own handler would have
// written, in the same order, only gathered into fewer writes.
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

#include "log/debug_output.h"

namespace {

Q_LOGGING_CATEGORY(linkCategory, "dorvane.link")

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

// Lines of every kind the program writes: streamed and printf forms, tabs, a leading newline,
// quoted strings, Latin-1 text from a disk label, a line of a category of its own, and the lines
// marked for every account. Written `marked`, the failures and notices carry their mark, as the
// program writes them; else they are plain lines of the default category, the text they must
// read as.
void programLines(bool marked)
{
    qDebug() << "\nCalling processCommand()";
    qDebug() << "Command Packet: " << QStringLiteral("0x0c 0x00 0x03 ");
    qDebug("\tRxBytes = %ld, TxBytes = %ld", 12L, 0L);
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

} // namespace

class DebugOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { qInstallMessageHandler(nullptr); }
    // Qt's own default pattern; an empty one would print nothing at all.
    void cleanup()
    {
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    }

    void sameTextAsQt_data();
    void sameTextAsQt();
    void gatheredUntilFlushed();
    void warningWritesWhatCameBefore();
    void fullBufferIsWritten();
    void destructionWritesTheRestAndGivesTheChannelBack();
    void briefPassesExchangeAndFailureLines_data();
    void briefPassesExchangeAndFailureLines();
    void logFileTakesTheLinesAndWarnings();
};

void DebugOutputTest::sameTextAsQt_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("default pattern") << QString();
    QTest::newRow("pattern with type") << QStringLiteral("%{type} %{category}| %{message}");
}

void DebugOutputTest::sameTextAsQt()
{
    QFETCH(QString, pattern);
    if (!pattern.isEmpty())
        qSetMessagePattern(pattern);

    const QByteArray expected = asQtWritesThem([] { programLines(false); });
    QVERIFY(expected.contains("\tRxBytes = 12, TxBytes = 0\n"));

    StderrToFile capture;
    {
        DebugOutput output;
        programLines(true);
    }
    QCOMPARE(capture.written(), expected);
}

void DebugOutputTest::gatheredUntilFlushed()
{
    StderrToFile capture;
    DebugOutput output;
    qDebug("\tWait over, ftStatus = %d, RxBytes = %d", 0, 259);
    qDebug() << "\tWrite Error";
    QCOMPARE(capture.written(), QByteArray());

    DebugOutput::flush();
    QCOMPARE(capture.written(),
             QByteArray("\tWait over, ftStatus = 0, RxBytes = 259\n\tWrite Error\n"));

    // The output's own timer writes what gathers while the event loop runs (the limit leaves room
    // for a busy machine; the check ends as soon as the line is there).
    qDebug() << "GET COMMAND -- ON";
    QTRY_COMPARE_WITH_TIMEOUT(capture.written().endsWith("GET COMMAND -- ON\n"), true,
                              100 * kDebugFlushIntervalMs);
}

void DebugOutputTest::warningWritesWhatCameBefore()
{
    const QByteArray warning = asQtWritesThem([] { qWarning("device lost"); });

    StderrToFile capture;
    DebugOutput output;
    qDebug() << "before";
    qWarning("device lost");
    QCOMPARE(capture.written(), "before\n" + warning);
}

void DebugOutputTest::fullBufferIsWritten()
{
    StderrToFile capture;
    DebugOutput output;
    const QByteArray line(99, 'x');
    for (int i = 0; i * (line.size() + 1) < kDebugBufferLimit; ++i)
        qDebug("%s", line.constData());
    const QByteArray written = capture.written();
    QVERIFY(written.size() >= kDebugBufferLimit);
    QVERIFY(written.endsWith(line + '\n'));
}

void DebugOutputTest::destructionWritesTheRestAndGivesTheChannelBack()
{
    StderrToFile capture;
    auto output = std::make_unique<DebugOutput>();
    qDebug() << "last line";
    output.reset();
    QCOMPARE(capture.written(), QByteArray("last line\n"));

    // From now on Qt's own handler writes each line at once again.
    qDebug() << "after";
    QCOMPARE(capture.written(), QByteArray("last line\nafter\n"));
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

void DebugOutputTest::logFileTakesTheLinesAndWarnings()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("missing/folder/dorvane.log"));
    const QByteArray warning = asQtWritesThem([] { qWarning("device lost"); });

    StderrToFile capture;
    {
        DebugOutput output;
        qDebug() << "to stderr";
        QVERIFY(output.writeTo(path));
        qDebug() << "to the file";
        qWarning("device lost");
    }
    // The warning still reaches stderr, where it would have gone without the file.
    QCOMPARE(capture.written(), "to stderr\n" + warning);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             "Dorvane(): log file " + path.toUtf8() + " made\nto the file\n" + warning);

    // Unwritable: the lines keep going to stderr.
    QFile::remove(path);
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("taken/dorvane.log")));
    StderrToFile again;
    DebugOutput output;
    QString error;
    QVERIFY(!output.writeTo(folder.filePath(QStringLiteral("taken/dorvane.log")), &error));
    QVERIFY(!error.isEmpty());
    qDebug() << "still on stderr";
    DebugOutput::flush();
    QCOMPARE(again.written(), QByteArray("still on stderr\n"));
}

QTEST_GUILESS_MAIN(DebugOutputTest)
#include "tst_debugoutput.moc"
