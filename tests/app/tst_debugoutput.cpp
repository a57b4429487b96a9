// The program's debug output: what reaches stderr is exactly what Qt's own handler would have
// written, in the same order, only gathered into fewer writes.
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

#include "app/debug_output.h"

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
// quoted strings, Latin-1 text from a disk label, and a line of a category of its own.
void programLines()
{
    qDebug() << "\nCalling processCommand()";
    qDebug() << "Command Packet: " << QStringLiteral("0x0c 0x00 0x03 ");
    qDebug("\tRxBytes = %ld, TxBytes = %ld", 12L, 0L);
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

    const QByteArray expected = asQtWritesThem(programLines);
    QVERIFY(expected.contains("\tRxBytes = 12, TxBytes = 0\n"));

    StderrToFile capture;
    {
        DebugOutput output;
        programLines();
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

QTEST_GUILESS_MAIN(DebugOutputTest)
#include "tst_debugoutput.moc"
