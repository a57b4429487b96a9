// The write journal through the real window and the scripted H89: what the H89 wrote survives a
// killed program, a closed window and a replacing load, comes back on the operator's word, and is
// never put into a file it was not written for.
//
// The killed program is this test binary run again as a child with an argument: it loads an
// image, lets the H89 write, and kills itself with SIGKILL, so nothing of the program's own
// shutdown runs.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

#include "app/dorvane.h"
#include "debug_capture.h"
#include "dialog_driver.h"
#include "h89_packets.h"
#include "journal/journal_format.h"
#include "journal/write_journal.h"
#include "scripted_device.h"
#include "slot_fixture.h"
#include "state/state_folder.h"

using namespace H89Packets;
using namespace SlotFixture;

namespace {

const char kKilledChild[] = "--write-then-get-killed";
const char kLimitedChild[] = "--write-under-a-file-size-limit";

constexpr int kVolumeSizeAfterWrites = 390;

// The H89's side of one write, served by one poll: the command, and its data once the PC has
// acknowledged it. Returns every byte the H89 got back.
QByteArray h89Write(Dorvane &window, int unit, int sector, const QByteArray &data)
{
    ScriptedDevice::clearWrites();
    bool sent = false;
    ScriptedDevice::onWrite([&sent, data](const QByteArray &bytes) {
        if (!sent && bytes == statusOk()) {
            sent = true;
            ScriptedDevice::arrive(sectorDataPacket(data));
        }
    });
    ScriptedDevice::arrive(command(2, sector, 256, unit));
    window.getCommand();
    ScriptedDevice::onWrite({});
    return ScriptedDevice::written();
}

QByteArray h89Read(Dorvane &window, int unit, int sector)
{
    ScriptedDevice::clearWrites();
    ScriptedDevice::arrive(command(3, sector, 256, unit));
    window.getCommand();
    return ScriptedDevice::written();
}

QByteArray sectorReply(const QByteArray &sector)
{
    return statusOk() + readDataPacket(256, sector);
}

QByteArray sectorOf(const QByteArray &disk, int sector)
{
    return disk.mid(sector * 256, 256);
}

struct Write
{
    int sector;
    QByteArray data;
};

// What the H89 writes before the program is killed: sector 3 twice, so three different sectors;
// and the label sector with a new volume size, so the fields must follow a restore.
QList<Write> writesBeforeTheKill(const QByteArray &disk)
{
    QByteArray label = sectorOf(disk, 9);
    const int at = kLabelVolumeSizeOffset - 9 * 256;
    label[at] = char(kVolumeSizeAfterWrites & 0xff);
    label[at + 1] = char(kVolumeSizeAfterWrites >> 8);
    return {
        {3, sectorBytes('a', 1)}, {9, label}, {20, sectorBytes('b', 2)}, {3, sectorBytes('c', 3)}};
}

QByteArray afterWrites(QByteArray disk, const QList<Write> &writes)
{
    for (const Write &write : writes)
        disk.replace(write.sector * 256, 256, write.data);
    return disk;
}

// The child's part: a window over its own scripted device, the image loaded into PC0:, the H89's
// writes, each of which must be answered OK twice; then the kill, with the window still open.
int killedChild(const QString &path)
{
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    Dorvane window;
    window.selectDevice(0);
    if (window.loadImageFile(0, path) != 0)
        return 2;
    for (const Write &write : writesBeforeTheKill(readFile(path)))
        if (h89Write(window, 0, write.sector, write.data) != statusOk() + statusOk())
            return 3;
    std::raise(SIGKILL);
    return 4;
}

// Under a file-size limit that the journal's second record crosses: the H89 must see exactly
// what it would without a journal, and the failure is one line, not one per write.
int limitedChild(const QString &path, qint64 limit)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit fileSize = {rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        return 5;
    DebugCapture capture;
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    Dorvane window;
    window.selectDevice(0);
    const QByteArray disk = readFile(path);
    if (window.loadImageFile(0, path) != 0)
        return 2;
    const QList<Write> writes = writesBeforeTheKill(disk);
    for (const Write &write : writes)
        if (h89Write(window, 0, write.sector, write.data) != statusOk() + statusOk())
            return 3;
    const QByteArray expected = afterWrites(disk, writes);
    for (int sector : {3, 9, 20, 21})
        if (h89Read(window, 0, sector) != sectorReply(sectorOf(expected, sector)))
            return 6;
    int failures = 0;
    for (const QString &line : capture.lines())
        failures += line.startsWith(QLatin1String("Write journal of PC0 could not be written"));
    return failures == 1 ? 0 : 7;
}

} // namespace

class TestJournalRecovery : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writeIsInTheJournalBeforeTheH89HearsOk();
    void writesOfAKilledProgramAreRestored_data();
    void writesOfAKilledProgramAreRestored();
    void discardRemovesTheJournal();
    void tornLastRecordIsIgnored();
    void changedFileIsNotMatched_data();
    void changedFileIsNotMatched();
    void journalEndsOnlyWithSaveOrDiscard_data();
    void journalEndsOnlyWithSaveOrDiscard();
    void unwritableJournalChangesNothingForTheH89();
    void fileSizeLimitChangesNothingForTheH89();

private:
    QString imageFile(const QByteArray &bytes);
    void runKilledChild(const QString &path);
    QStringList journalsOf(const QString &path);
    // Loads `path` into `slot` through the button; the restore question, should one come, is
    // answered with `answer`. Returns what the driver saw.
    QList<DialogDriver::Seen> loadAnswering(int slot, const QString &path,
                                            DialogDriver::QuestionAnswer answer);
    void reopenWindow();

    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<QTemporaryDir> stateHome;
};

void TestJournalRecovery::init()
{
    // A state folder of each test's own, so one test's journals never meet another's.
    stateHome = std::make_unique<QTemporaryDir>();
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(stateHome->isValid() && files->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome->path()));
    start(Device::Opened);
}

void TestJournalRecovery::cleanup()
{
    stop();
    files.reset();
    stateHome.reset();
}

QString TestJournalRecovery::imageFile(const QByteArray &bytes)
{
    const QString path = files->filePath(QStringLiteral("hdos disk.h8d"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestJournalRecovery::runKilledChild(const QString &path)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {kKilledChild, path});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), int(SIGKILL));
    QCOMPARE(journalsOf(path).size(), 1);
}

QStringList TestJournalRecovery::journalsOf(const QString &path)
{
    return journalFilesOf(stateFolderPath(), QFileInfo(path).canonicalFilePath());
}

QList<DialogDriver::Seen> TestJournalRecovery::loadAnswering(int slot, const QString &path,
                                                             DialogDriver::QuestionAnswer answer)
{
    DialogDriver driver;
    driver.chooseFile(path);
    driver.answerQuestion(answer);
    QTest::mouseClick(loadButton(*window, slot), Qt::LeftButton);
    return driver.seen();
}

void TestJournalRecovery::reopenWindow()
{
    window.reset();
    window = std::make_unique<Dorvane>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->selectDevice(0);
    QVERIFY(window->deviceOpen);
}

void TestJournalRecovery::writeIsInTheJournalBeforeTheH89HearsOk()
{
    const QString path = imageFile(diskBytes(Disk()));
    QVERIFY(load(0, path));
    const QByteArray data = sectorBytes('j', 12);
    // When the second statusOk goes out, the journal file must already hold the write: a kill
    // right after the reply must not lose what the H89 was told is stored.
    int replies = 0;
    QVector<Journal::SectorWrite> inJournal;
    ScriptedDevice::clearWrites();
    ScriptedDevice::onWrite([&](const QByteArray &bytes) {
        if (bytes != statusOk())
            return;
        if (++replies == 1) {
            ScriptedDevice::arrive(sectorDataPacket(data));
            return;
        }
        QFile journal(journalsOf(path).value(0));
        if (journal.open(QIODevice::ReadOnly))
            inJournal = Journal::replay(journal.readAll(), kImageCapacity).writes;
    });
    ScriptedDevice::arrive(command(2, 7, 256, 0));
    window->getCommand();
    ScriptedDevice::onWrite({});
    QCOMPARE(replies, 2);
    QCOMPARE(inJournal.size(), 1);
    QCOMPARE(inJournal[0].sector, 7);
    QVERIFY(inJournal[0].data == data);
}

void TestJournalRecovery::writesOfAKilledProgramAreRestored_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("Restore") << int(DialogDriver::PressAccept);
    // Neither loses anything, so neither may drop the writes.
    QTest::newRow("Escape") << int(DialogDriver::PressEscape);
    QTest::newRow("box closed") << int(DialogDriver::CloseBox);
}

void TestJournalRecovery::writesOfAKilledProgramAreRestored()
{
    QFETCH(int, answer);
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);

    DebugCapture capture;
    const QList<DialogDriver::Seen> seen =
        loadAnswering(1, path, DialogDriver::QuestionAnswer(answer));
    QCOMPARE(seen.size(), 2);
    const DialogDriver::Seen &question = seen[1];
    QCOMPARE(question.className, QStringLiteral("QMessageBox"));
    QCOMPARE(question.caption, QStringLiteral("Dorvane"));
    QCOMPARE(
        question.text,
        QStringLiteral("PC1: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(question.informativeText, QStringLiteral("Restore them into the loaded image?"));
    QCOMPARE(question.buttonTexts.size(), 2);
    QVERIFY(question.buttonTexts.contains(QStringLiteral("Restore")));
    QCOMPARE(question.buttons, QMessageBox::StandardButtons(QMessageBox::Discard));
    QCOMPARE(question.defaultButtonText, QStringLiteral("Restore"));

    // The H89 gets back exactly what it wrote, the last write of a sector winning, and the rest
    // of the disk as the file has it.
    const QByteArray expected = afterWrites(disk, writesBeforeTheKill(disk));
    for (int sector : {3, 9, 20, 2, 4, 21})
        QCOMPARE(h89Read(*window, 1, sector), sectorReply(sectorOf(expected, sector)));
    QCOMPARE(fields(*window, 1)[2], QString::number(kVolumeSizeAfterWrites));

    // The journal carries on: a write after the restore is in it with the restored ones.
    QCOMPARE(h89Write(*window, 1, 30, sectorBytes('d', 4)), statusOk() + statusOk());
    capture.clear();
    window.reset();
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY2(capture.lines()[0].contains(QLatin1String("holds 4 sectors")),
             qPrintable(capture.lines()[0]));
    QCOMPARE(journalsOf(path).size(), 1);
}

void TestJournalRecovery::discardRemovesTheJournal()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);

    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressDiscard);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].caption, QStringLiteral("Dorvane"));
    QVERIFY(journalsOf(path).isEmpty());
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(disk, sector)));
    QCOMPARE(fields(*window, 0)[2], QStringLiteral("400"));
}

void TestJournalRecovery::tornLastRecordIsIgnored()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);
    // The kill came in the middle of the last write: sector 3's second write is half there, and
    // the space the journal had grown ahead of its records is cut off with it.
    const QString journal = journalsOf(path).value(0);
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    const qsizetype lastRecord = bytes.lastIndexOf(writesBeforeTheKill(disk).last().data) - 11;
    QVERIFY(lastRecord > 0);
    QVERIFY(file.resize(lastRecord + 150));
    file.close();

    QList<Write> writes = writesBeforeTheKill(disk);
    writes.removeLast();
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC0: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
    const QByteArray expected = afterWrites(disk, writes);
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(sectorOf(expected, 3)));

    // What the H89 writes next lands after the last whole record, not behind the torn one, so
    // the next load finds it too.
    const QByteArray later = sectorBytes('L', 9);
    QCOMPARE(h89Write(*window, 0, 40, later), statusOk() + statusOk());
    reopenWindow();
    const QList<DialogDriver::Seen> again = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(again.size(), 2);
    QCOMPARE(
        again[1].text,
        QStringLiteral("PC0: 4 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(h89Read(*window, 0, 40), sectorReply(later));
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(sectorOf(expected, 3)));
}

void TestJournalRecovery::changedFileIsNotMatched_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("one byte changed") << 0;
    QTest::newRow("a sector longer") << 1;
    QTest::newRow("a sector shorter") << 2;
}

void TestJournalRecovery::changedFileIsNotMatched()
{
    QFETCH(int, change);
    QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);

    if (change == 0)
        disk[5000] = char(disk[5000] ^ 0xff);
    else if (change == 1)
        disk += sectorBytes('+', 5);
    else
        disk.chop(256);
    QVERIFY(!imageFile(disk).isEmpty());

    DebugCapture capture;
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 1); // the file dialog, and no question
    QCOMPARE(capture.lines().filter(QLatin1String("has changed since")).size(), 1);
    QCOMPARE(journalsOf(path).size(), 1);
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(disk, sector)));

    // The H89's writes to the file as it is now go to a journal of their own.
    QCOMPARE(h89Write(*window, 0, 5, sectorBytes('n', 6)), statusOk() + statusOk());
    QCOMPARE(journalsOf(path).size(), 2);
}

void TestJournalRecovery::journalEndsOnlyWithSaveOrDiscard_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("keptLine");
    QTest::newRow("saved") << "save" << false << false;
    QTest::newRow("discarded") << "discard" << false << false;
    QTest::newRow("unload cancelled") << "cancel" << true << false;
    QTest::newRow("window closed") << "close" << true << true;
    QTest::newRow("another file loaded") << "load" << true << true;
}

void TestJournalRecovery::journalEndsOnlyWithSaveOrDiscard()
{
    QFETCH(QString, action);
    QFETCH(bool, kept);
    QFETCH(bool, keptLine);
    const QString path = imageFile(diskBytes(Disk()));
    DebugCapture capture;
    QVERIFY(load(2, path));
    QVERIFY(journalsOf(path).isEmpty()); // a disk the H89 only reads leaves nothing behind
    QCOMPARE(h89Write(*window, 2, 3, sectorBytes('s', 7)), statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 2, 4, sectorBytes('t', 8)), statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 2, 3, sectorBytes('u', 9)), statusOk() + statusOk());

    const QStringList journals = journalsOf(path);
    QCOMPARE(journals.size(), 1);
    QVERIFY(journals[0].startsWith(stateFolderPath() + QLatin1Char('/')));
    QCOMPARE(capture.lines().filter(QLatin1String("Write journal started: ") + journals[0]).size(),
             1);

    capture.clear();
    if (action == QLatin1String("close")) {
        window.reset();
    } else if (action == QLatin1String("load")) {
        QVERIFY(load(2, writeFile("other.h8d", diskBytes(Disk()))));
    } else {
        DialogDriver driver;
        if (action == QLatin1String("save")) {
            driver.answerQuestion(DialogDriver::PressSave);
            driver.chooseFile(files->filePath("saved.h8d"));
        } else {
            driver.answerQuestion(action == QLatin1String("discard") ? DialogDriver::PressDiscard
                                                                     : DialogDriver::PressCancel);
        }
        QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);
        QCOMPARE(driver.unanswered(), 0);
    }

    QCOMPARE(QFile::exists(journals[0]), kept);
    const QStringList lines = capture.lines().filter(QLatin1String("Write journal"));
    if (keptLine) {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(journals[0]) &&
                     lines[0].contains(QLatin1String("holds 2 sectors")),
                 qPrintable(lines[0]));
    }
    if (!kept)
        QCOMPARE(lines, QStringList(QStringLiteral("Write journal %1 ended").arg(journals[0])));
}

void TestJournalRecovery::unwritableJournalChangesNothingForTheH89()
{
    // No state folder can be made: where it would go is a file.
    const QString blocker = files->filePath(QStringLiteral("not a folder"));
    QVERIFY(!writeFile(blocker, "x").isEmpty());
    qputenv("XDG_STATE_HOME", QFile::encodeName(blocker));

    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    DebugCapture capture;
    QVERIFY(load(0, path));
    const QList<Write> writes = writesBeforeTheKill(disk);
    for (const Write &write : writes)
        QCOMPARE(h89Write(*window, 0, write.sector, write.data), statusOk() + statusOk());
    const QByteArray expected = afterWrites(disk, writes);
    for (int sector : {3, 9, 20, 21})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(expected, sector)));
    QCOMPARE(capture.lines().filter(QLatin1String("Write journal")).size(), 1);
    QVERIFY(capture.lines().filter(QLatin1String("Write journal"))[0].startsWith(
        QLatin1String("Write journal of PC0 could not be written")));
    QVERIFY(!QFileInfo(blocker).isDir());
}

void TestJournalRecovery::fileSizeLimitChangesNothingForTheH89()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    // The header and the first record fit under the limit; the second record does not.
    const qint64 header = 66 + QFileInfo(path).canonicalFilePath().toUtf8().size();
    const qint64 limit = header + 267 + 100;

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {kLimitedChild, path, QString::number(limit)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // What did reach the journal is offered, without the record the limit cut.
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC0: 1 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(writesBeforeTheKill(disk)[0].data));
    QCOMPARE(h89Read(*window, 0, 9), sectorReply(sectorOf(disk, 9)));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], kKilledChild) == 0)
        return killedChild(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && qstrcmp(argv[1], kLimitedChild) == 0)
        return limitedChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());
    TestJournalRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journal_recovery.moc"
