// The write journal through the real window and the scripted H89: what the H89 wrote survives a
// killed program, a closed window and a replacing load, comes back on the operator's word, is
// never put into a file it was not written for, and is never passed over while another Dorvane
// holds it.
//
// The killed program is this test binary run again as a child with an argument: it loads an
// image, lets the H89 write, and is killed with SIGKILL (by itself, or by the test at a random
// moment), so nothing of the program's own shutdown runs.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/dorvane.h"
#include "child_run.h"
#include "debug_capture.h"
#include "dialog_driver.h"
#include "h89_packets.h"
#include "journal/image_journal.h"
#include "journal/journal_format.h"
#include "journal/journal_sync.h"
#include "journal/write_journal.h"
#include "scripted_device.h"
#include "slot_fixture.h"
#include "state/state_folder.h"

using namespace H89Packets;
using namespace SlotFixture;

namespace {

const char kKilledChild[] = "--write-then-get-killed";
const char kLimitedChild[] = "--write-under-a-file-size-limit";
const char kEndlessChild[] = "--write-until-killed";

// The sectors the endless child writes into, and what its write number `n` puts there.
constexpr int kCampaignSectors = 40;
int campaignSector(int n)
{
    return (n * 7) % kCampaignSectors;
}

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

// A child's window: over its own scripted device, with the image at `path` loaded into PC0:.
// None when the load fails.
std::unique_ptr<Dorvane> childWindow(const QString &path)
{
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    auto window = std::make_unique<Dorvane>();
    window->selectDevice(0);
    if (window->loadImageFile(0, path) != 0)
        return nullptr;
    return window;
}

// Whether the H89 heard OK twice for each of `writes`: the command taken, the sector stored.
bool eachWriteStored(Dorvane &window, const QList<Write> &writes)
{
    for (const Write &write : writes)
        if (h89Write(window, 0, write.sector, write.data) != statusOk() + statusOk())
            return false;
    return true;
}

// The child's part: the H89's writes into its window's image, each of which must be answered OK
// twice; then the kill, with the window still open. Its argument is the image's path.
int killedChild(const QStringList &arguments)
{
    const QString &path = arguments[0];
    const std::unique_ptr<Dorvane> window = childWindow(path);
    if (!window)
        return 2;
    if (!eachWriteStored(*window, writesBeforeTheKill(readFile(path))))
        return 3;
    std::raise(SIGKILL);
    return 4;
}

// Under a file-size limit below the journal's size, whose allocation at the first write then
// fails: the H89 must see exactly what it would without a journal, the failure is one line, not
// one per write, and the status bar says so. Its arguments are the image's path and the limit.
int limitedChild(const QStringList &arguments)
{
    const QString &path = arguments[0];
    const qint64 limit = arguments[1].toLongLong();
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit fileSize = {rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        return 5;
    DebugCapture capture;
    const QByteArray disk = readFile(path);
    const std::unique_ptr<Dorvane> window = childWindow(path);
    if (!window)
        return 2;
    const QList<Write> writes = writesBeforeTheKill(disk);
    if (!eachWriteStored(*window, writes))
        return 3;
    const QByteArray expected = afterWrites(disk, writes);
    for (int sector : {3, 9, 20, 21})
        if (h89Read(*window, 0, sector) != sectorReply(sectorOf(expected, sector)))
            return 6;
    int failures = 0;
    for (const QString &line : capture.lines())
        failures += line.startsWith(QLatin1String("Write journal of PC0 could not be written"));
    if (failures != 1)
        return 7;
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    if (window->windowMessageLabel->text() !=
        QStringLiteral("PC0: writes are not journalled: %1").arg(reason))
        return 8;
    // Said of this image only: once it is saved or discarded, the message goes with it.
    window->drives.endImageJournal(0);
    if (!window->windowMessageLabel->text().isEmpty())
        return 10;
    return journalFilesOf(stateFolderPath(), QFileInfo(path).canonicalFilePath()).isEmpty() ? 0 : 9;
}

// Writes without end, writing each acknowledged write's number to stdout once both its replies
// are in, until the test kills it. Its argument is the image's path.
int endlessChild(const QStringList &arguments)
{
    const std::unique_ptr<Dorvane> window = childWindow(arguments[0]);
    if (!window)
        return 2;
    for (int n = 1;; ++n) {
        if (!eachWriteStored(*window, {{campaignSector(n), sectorBytes(char(n), n)}}))
            return 3;
        const QByteArray line = QByteArray::number(n) + '\n';
        if (::write(STDOUT_FILENO, line.constData(), size_t(line.size())) != line.size())
            return 4;
    }
}

// Holds an exclusive lock on a file from outside the window, as another Dorvane would.
class HeldLock
{
public:
    explicit HeldLock(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock()
    {
        if (releaser.joinable())
            releaser.join();
        release();
    }
    // Lets the lock go from a thread of its own after `ms`, while the window waits for it; with
    // `removing`, removes the file first, as a holder that saved or discarded its writes does.
    void releaseAfter(int ms, const QString &removing = QString())
    {
        releaser = std::thread([this, ms, removing] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (!removing.isEmpty())
                QFile::remove(removing);
            release();
        });
    }
    bool held = false;

private:
    void release()
    {
        // Only ever one of the two threads at a time: the destructor joins the other first.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd;
    std::thread releaser;
};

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
    void killedAtRandomMomentsLosesNoAcknowledgedWrite();
    void tornSlotKeepsTheWriteBefore();
    void changedFileIsNotMatched_data();
    void changedFileIsNotMatched();
    void journalEndsOnlyWithSaveOrDiscard_data();
    void journalEndsOnlyWithSaveOrDiscard();
    void twoMatchingJournalsAreBothOffered();
    void sameFileLoadedAgainOffersItsWrites();
    void heldJournalIsWaitedForOrRefused_data();
    void heldJournalIsWaitedForOrRefused();
    void heldJournalEndsAStartWithExitCode2();
    void earlierFormatIsRestoredAndRewritten_data();
    void earlierFormatIsRestoredAndRewritten();
    void unknownVersionIsKeptNotApplied();
    void failedWriteIsOfferedAsAStoppedJournal();
    void staleFilesAreClearedAtTheLoad_data();
    void staleFilesAreClearedAtTheLoad();
    void unusableStateFolderChangesNothingForTheH89_data();
    void unusableStateFolderChangesNothingForTheH89();
    void failedAllocationChangesNothingForTheH89();
    void plantedLinkIsNotFollowed_data();
    void plantedLinkIsNotFollowed();

private:
    QString imageFile(const QByteArray &bytes);
    void runKilledChild(const QString &path);
    QString makeStateFolder();
    QStringList journalsOf(const QString &path);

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
    ChildRun::start(child, kKilledChild, {path});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), int(SIGKILL));
    QCOMPARE(journalsOf(path).size(), 1);
}

QString TestJournalRecovery::makeStateFolder()
{
    const QString folder = stateFolderPath();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner))
        return QString();
    return folder;
}

QStringList TestJournalRecovery::journalsOf(const QString &path)
{
    return journalFilesOf(stateFolderPath(), QFileInfo(path).canonicalFilePath());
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

void TestJournalRecovery::killedAtRandomMomentsLosesNoAcknowledgedWrite()
{
    QRandomGenerator random(20261218);
    const QByteArray disk = diskBytes(Disk());
    for (int round = 0; round < 8; ++round) {
        const QString path = files->filePath(QStringLiteral("campaign %1.h8d").arg(round));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(disk) == disk.size());
        file.close();

        // Killed wherever it is: inside a write, between the journal and the reply, between two
        // exchanges.
        QProcess child;
        child.setStandardErrorFile(QProcess::nullDevice());
        ChildRun::start(child, kEndlessChild, {path});
        QVERIFY(child.waitForReadyRead(60000));
        QTest::qWait(random.bounded(5, 120));
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        // The last line may be cut; every whole one is a write the H89 was told is stored.
        int acknowledged = 0;
        for (int i = 0; i + 1 < lines.size(); ++i)
            acknowledged = lines[i].toInt();
        QVERIFY(acknowledged > 0);

        const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
        QCOMPARE(seen.size(), 2);
        // Each sector holds its last acknowledged write; or the write after the last line, which
        // may have been told OK before its line was written.
        for (int sector = 0; sector < kCampaignSectors; ++sector) {
            QByteArray lastAcknowledged = sectorOf(disk, sector);
            for (int n = 1; n <= acknowledged; ++n) {
                if (campaignSector(n) == sector)
                    lastAcknowledged = sectorBytes(char(n), n);
            }
            const QByteArray got = h89Read(*window, 0, sector);
            const int next = acknowledged + 1;
            const bool inFlight =
                campaignSector(next) == sector && got == sectorReply(sectorBytes(char(next), next));
            QVERIFY2(got == sectorReply(lastAcknowledged) || inFlight,
                     qPrintable(QStringLiteral("round %1, sector %2, %3 writes acknowledged")
                                    .arg(round)
                                    .arg(sector)
                                    .arg(acknowledged)));
        }
    }
}

void TestJournalRecovery::tornSlotKeepsTheWriteBefore()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);
    // A power cut in the middle of the last write: the slot of sector 3's second write is half
    // there. The other slot holds its first write, as it does once a sync took that one to the
    // disk before the second (whether the child's sync came between them is up to its thread).
    const QString journal = journalsOf(path).value(0);
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    const Journal::Replay before = Journal::replay(bytes, kImageCapacity);
    const auto last =
        std::find_if(before.writes.cbegin(), before.writes.cend(),
                     [](const Journal::SectorWrite &write) { return write.sector == 3; });
    QVERIFY(last != before.writes.cend());
    QCOMPARE(last->data, writesBeforeTheKill(disk).last().data);
    QByteArray first(Journal::kSlotSize, '\0');
    Journal::encodeSlot(first.data(), 3, 1, writesBeforeTheKill(disk).first().data.constData());
    QVERIFY(file.seek(Journal::slotOffset(before.headerSize, kImageCapacity, 3, 1 - last->slot)));
    QVERIFY(file.write(first) == first.size());
    QVERIFY(file.seek(last->offset + 100));
    QVERIFY(file.write(QByteArray(100, '\xee')) == 100);
    file.close();

    QList<Write> writes = writesBeforeTheKill(disk);
    writes.removeLast();
    DebugCapture capture;
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC0: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
    QVERIFY2(capture.lines().filter(QLatin1String("1 of its slots are torn or damaged")).size() ==
                 1,
             qPrintable(capture.lines().filter(QLatin1String("Write journal")).join('\n')));
    const QByteArray expected = afterWrites(disk, writes);
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(expected, sector)));

    // The next write of sector 3 goes into the torn slot, never over the write before it, and
    // the next load finds both.
    const QByteArray later = sectorBytes('L', 9);
    QCOMPARE(h89Write(*window, 0, 40, later), statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 0, 3, later), statusOk() + statusOk());
    reopenWindow();
    const QList<DialogDriver::Seen> again = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(again.size(), 2);
    QCOMPARE(
        again[1].text,
        QStringLiteral("PC0: 4 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(h89Read(*window, 0, 40), sectorReply(later));
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(later));
    QCOMPARE(h89Read(*window, 0, 9), sectorReply(sectorOf(expected, 9)));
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

void TestJournalRecovery::twoMatchingJournalsAreBothOffered()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    // One window holds a disk in one drive only; two Dorvanes sharing the image each keep a
    // journal of their own. The second has no link of its own: its writes are stored and
    // journalled as its write service would.
    QVERIFY(load(0, path));
    // As two Dorvanes of a version that took no drive lock could share it.
    window->drives.imageLocks[0].reset();
    Dorvane other;
    QCOMPARE(other.loadImageFile(1, path), 0);
    const auto otherWrite = [&other](int sector, const QByteArray &data) {
        if (other.drives.images[1]->writeData(data.constData(), sector, int(data.size())) != 0)
            return false;
        other.drives.journalSectorWrite(
            1, sector, reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()));
        return true;
    };
    const QByteArray first = sectorBytes('0', 10);
    const QByteArray second = sectorBytes('1', 11);
    const QByteArray third = sectorBytes('2', 12);
    QCOMPARE(h89Write(*window, 0, 3, first), statusOk() + statusOk());
    QVERIFY(otherWrite(3, second));
    QVERIFY(otherWrite(4, second));
    QCOMPARE(h89Write(*window, 0, 5, first), statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 0, 4, third), statusOk() + statusOk());
    const QStringList both = journalsOf(path);
    QCOMPARE(both.size(), 2);
    // Closed, as at the end of its session, so that the next load can take its journal.
    other.drives.keepImageJournals();
    other.drives.imageLocks[1].reset();

    // Both come back in one load: three different sectors, the newest write of each winning
    // whichever journal holds it.
    reopenWindow();
    QList<DialogDriver::Seen> seen = loadAnswering(2, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC2: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(h89Read(*window, 2, 3), sectorReply(second));
    QCOMPARE(h89Read(*window, 2, 4), sectorReply(third));
    QCOMPARE(h89Read(*window, 2, 5), sectorReply(first));
    // In PC2 now, the disk goes into no other drive: no second restore of its writes.
    seen = loadAnswering(3, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].text, QStringLiteral("PC3: hdos disk.h8d is already in PC2."));

    // A write after the restore, then a save: both journals end together.
    QCOMPARE(h89Write(*window, 2, 6, first), statusOk() + statusOk());
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(files->filePath("saved.h8d"));
    QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);
    QCOMPARE(driver.unanswered(), 0);
    QVERIFY(!QFile::exists(both[0]) && !QFile::exists(both[1]));
    QCOMPARE(journalsOf(path), QStringList());
    const QByteArray saved = readFile(files->filePath("saved.h8d"));
    QCOMPARE(sectorOf(saved, 3), second);
    QCOMPARE(sectorOf(saved, 6), first);
}

void TestJournalRecovery::sameFileLoadedAgainOffersItsWrites()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    QVERIFY(load(1, path));
    const QByteArray data = sectorBytes('r', 13);
    QCOMPARE(h89Write(*window, 1, 7, data), statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 1, 8, data), statusOk() + statusOk());

    // The file is read again from the disk, without the writes; its journal goes over to the new
    // load, still held, and is offered there.
    const QList<DialogDriver::Seen> seen = loadAnswering(1, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC1: 2 sector writes from the H89 to hdos disk.h8d were never saved."));
    QCOMPARE(h89Read(*window, 1, 7), sectorReply(data));
    QCOMPARE(h89Read(*window, 1, 9), sectorReply(sectorOf(disk, 9)));
    QCOMPARE(journalsOf(path).size(), 1);
}

void TestJournalRecovery::heldJournalIsWaitedForOrRefused_data()
{
    QTest::addColumn<int>("releaseAfterMs");
    QTest::addColumn<bool>("removed");
    // A killed Dorvane's lock goes within a fraction of a second.
    QTest::newRow("let go after 0.3 s") << 300 << false;
    // Its writes are in a file now: nothing is left to offer.
    QTest::newRow("saved by its holder meanwhile") << 300 << true;
    // A running one keeps it.
    QTest::newRow("held on") << -1 << false;
}

void TestJournalRecovery::heldJournalIsWaitedForOrRefused()
{
    QFETCH(int, releaseAfterMs);
    QFETCH(bool, removed);
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    runKilledChild(path);
    // The drive holds another disk, which a refused load must leave in it.
    const QByteArray other = diskBytes(Disk{400, 2, 400, 10, "OTHER DISK", 7});
    QVERIFY(load(0, writeFile("other.h8d", other)));
    const QStringList before = fields(*window, 0);

    const QString journal = journalsOf(path).value(0);
    HeldLock lock(journal);
    QVERIFY(lock.held);
    if (releaseAfterMs >= 0)
        lock.releaseAfter(releaseAfterMs, removed ? journal : QString());
    DebugCapture capture;
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    if (removed) {
        QCOMPARE(seen.size(), 1);
        QCOMPARE(h89Read(*window, 0, 3), sectorReply(sectorOf(disk, 3)));
        return;
    }
    QCOMPARE(seen.size(), 2);
    if (releaseAfterMs >= 0) {
        QCOMPARE(
            seen[1].text,
            QStringLiteral("PC0: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
        const QByteArray expected = afterWrites(disk, writesBeforeTheKill(disk));
        QCOMPARE(h89Read(*window, 0, 3), sectorReply(sectorOf(expected, 3)));
        return;
    }
    QCOMPARE(seen[1].className, QStringLiteral("QMessageBox"));
    QCOMPARE(seen[1].caption, QStringLiteral("Dorvane"));
    QCOMPARE(seen[1].text, QStringLiteral("PC0: hdos disk.h8d is in use by another Dorvane, which "
                                          "holds its unsaved writes."));
    QCOMPARE(fields(*window, 0), before);
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(sectorOf(other, 3)));
    QCOMPARE(journalsOf(path).size(), 1);
}

void TestJournalRecovery::heldJournalEndsAStartWithExitCode2()
{
    const QString path = imageFile(diskBytes(Disk()));
    runKilledChild(path);
    HeldLock lock(journalsOf(path).value(0));
    QVERIFY(lock.held);

    QProcess start;
    start.setWorkingDirectory(files->path());
    start.start(QStringLiteral(DORVANE_SCRIPTED_PROGRAM), {QStringLiteral("--pc1"), path});
    QVERIFY(start.waitForFinished(60000));
    QCOMPARE(start.exitStatus(), QProcess::NormalExit);
    QCOMPARE(start.exitCode(), 2);
    const QList<QByteArray> lines = start.readAllStandardError().split('\n');
    QVERIFY(
        lines.contains("dorvane: " + QFile::encodeName(path) + " is in use by another Dorvane"));
    QCOMPARE(journalsOf(path).size(), 1);
}

void TestJournalRecovery::earlierFormatIsRestoredAndRewritten_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("slots side by side (version 2)") << 2;
    // A clock once set far ahead, or a damaged slot whose checksum holds by chance.
    QTest::newRow("sequence numbers near their maximum") << 3;
}

void TestJournalRecovery::earlierFormatIsRestoredAndRewritten()
{
    QFETCH(int, kind);
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    QVERIFY(!makeStateFolder().isEmpty());
    Journal::ImageIdentity identity;
    identity.canonicalPath = QFileInfo(path).canonicalFilePath();
    identity.length = disk.size();
    identity.sha256 = QCryptographicHash::hash(disk, QCryptographicHash::Sha256);
    const QList<Write> writes = writesBeforeTheKill(disk);
    const quint32 version = kind == 2 ? Journal::kInterleavedVersion : Journal::kFormatVersion;
    QByteArray old = Journal::encodeHeader(identity, version);
    const qint64 header = old.size();
    old.resize(kind == 2 ? Journal::interleavedJournalSize(header, kImageCapacity)
                         : Journal::journalSize(header, kImageCapacity),
               '\0');
    quint64 sequence = kind == 2 ? 1000 : ~quint64(0) - 4;
    for (const Write &write : writes) {
        ++sequence;
        // Each write over the slot its sector's write before it is not in.
        const int slot = int(sequence % 2);
        const qint64 at = kind == 2
                              ? Journal::interleavedSlotOffset(header, write.sector, slot)
                              : Journal::slotOffset(header, kImageCapacity, write.sector, slot);
        Journal::encodeSlot(old.data() + at, write.sector, sequence, write.data.constData());
    }
    const QString oldPath =
        QDir(stateFolderPath()).filePath(journalFileName(identity.canonicalPath));
    QVERIFY(!writeFile(oldPath, old).isEmpty());

    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC0: 3 sector writes from the H89 to hdos disk.h8d were never saved."));
    const QByteArray expected = afterWrites(disk, writes);
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(expected, sector)));

    // Read once: the old journal is gone, a new one of the present format holds its writes,
    // numbered far below the maximum.
    const QStringList now = journalsOf(path);
    QCOMPARE(now.size(), 1);
    QVERIFY(QFileInfo(now[0]).fileName().endsWith(QLatin1String(".journal")));
    const Journal::Replay replay = Journal::replay(readFile(now[0]), kImageCapacity);
    QCOMPARE(replay.version, Journal::kFormatVersion);
    QCOMPARE(replay.writes.size(), 3);
    QVERIFY(replay.lastSequence < Journal::kMaxContinuedSequence);
    // The H89's next writes win over the restored ones, however often a sector is written.
    const QByteArray later = sectorBytes('L', 7);
    for (int round = 0; round < 3; ++round)
        QCOMPARE(h89Write(*window, 0, 3, sectorBytes(char('M' + round), round)),
                 statusOk() + statusOk());
    QCOMPARE(h89Write(*window, 0, 3, later), statusOk() + statusOk());
    reopenWindow();
    QCOMPARE(loadAnswering(0, path, DialogDriver::PressAccept).value(1).text, seen[1].text);
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(later));
    for (int sector : {9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(expected, sector)));
}

void TestJournalRecovery::unknownVersionIsKeptNotApplied()
{
    // A journal of a version this program does not read (the append-only log of version 1, which
    // no release wrote): the load goes on with the file as it is, and the journal stays for the
    // operator.
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    QVERIFY(!makeStateFolder().isEmpty());
    const Journal::ImageIdentity identity = imageIdentity(path, disk);
    const QByteArray old = Journal::encodeHeader(identity, 1) + QByteArray(300, 'r');
    const QString oldPath =
        QDir(stateFolderPath()).filePath(journalFileName(identity.canonicalPath));
    QVERIFY(!writeFile(oldPath, old).isEmpty());

    DebugCapture capture;
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 1);
    const QString kept = QStringLiteral("Write journal %1 is not one this Dorvane can read; not "
                                        "applied, kept")
                             .arg(oldPath);
    QVERIFY2(capture.lines().contains(kept),
             qPrintable(capture.lines().filter(QLatin1String("Write journal")).join('\n')));
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(disk, sector)));
    QCOMPARE(journalsOf(path), QStringList{oldPath});
    QCOMPARE(readFile(oldPath), old);
}

void TestJournalRecovery::failedWriteIsOfferedAsAStoppedJournal()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    QVERIFY(load(0, path));
    const QByteArray first = sectorBytes('a', 1);
    QCOMPARE(h89Write(*window, 0, 3, first), statusOk() + statusOk());
    const QStringList started = journalsOf(path);
    QCOMPARE(started.size(), 1);
    const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());

    // The disk fills (a file-size limit where sector 20's first slot lies): the journal's
    // writes fail from here on, while the H89 is served as before.
    DebugCapture capture;
    const qint64 header = Journal::replay(readFile(started[0]), kImageCapacity).headerSize;
    struct rlimit was;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &was) == 0);
    const auto signalWas = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = was;
    limited.rlim_cur = rlim_t(Journal::slotOffset(header, kImageCapacity, 20, 0));
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    const QByteArray lost = sectorBytes('b', 2);
    const QByteArray written = h89Write(*window, 0, 20, lost);
    const QByteArray alsoLost = sectorBytes('c', 3);
    const QByteArray writtenToo = h89Write(*window, 0, 9, alsoLost);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, signalWas);
    QCOMPARE(written, statusOk() + statusOk());
    QCOMPARE(writtenToo, statusOk() + statusOk());
    QCOMPARE(h89Read(*window, 0, 20), sectorReply(lost));

    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    QCOMPARE(window->windowMessageLabel->text(),
             QStringLiteral("PC0: writes are not journalled: %1").arg(reason));
    QCOMPARE(capture.lines().filter(QLatin1String("could not be written")).size(), 1);
    // Renamed, under its lock, to a stopped journal's name; the plain name is free again.
    const QStringList stopped = journalsOf(path);
    QCOMPARE(stopped.size(), 1);
    QVERIFY(stopped[0].endsWith(QLatin1String(".stopped")));
    QVERIFY(!QFileInfo::exists(started[0]));
    const QDateTime when = journalStoppedAt(stopped[0]);
    QVERIFY(when >= before && when <= QDateTime::currentDateTimeUtc());
    QVERIFY2(capture.lines().filter(QLatin1String("stopped as ")).size() == 1,
             qPrintable(capture.lines().join('\n')));

    // Closing the window keeps it; the next load offers what it holds, never as whole.
    reopenWindow();
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].text,
             QStringLiteral("PC0: the journal of hdos disk.h8d stopped at a failed write on %1. "
                            "1 sector writes from before it can be restored; later ones were "
                            "lost.")
                 .arg(when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    QCOMPARE(seen[1].informativeText, QStringLiteral("Restore them into the loaded image?"));
    QCOMPARE(h89Read(*window, 0, 3), sectorReply(first));
    QCOMPARE(h89Read(*window, 0, 20), sectorReply(sectorOf(disk, 20)));

    // Restored, its writes move into a whole journal, and the stopped one goes.
    const QStringList after = journalsOf(path);
    QCOMPARE(after.size(), 1);
    QVERIFY(after[0].endsWith(QLatin1String(".journal")));
    reopenWindow();
    QCOMPARE(
        loadAnswering(0, path, DialogDriver::PressAccept).value(1).text,
        QStringLiteral("PC0: 1 sector writes from the H89 to hdos disk.h8d were never saved."));
}

void TestJournalRecovery::staleFilesAreClearedAtTheLoad_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("a journal half made by a Dorvane that is gone") << "made, maker gone" << true;
    QTest::newRow("a journal being made by a Dorvane that runs") << "made, maker runs" << false;
    QTest::newRow("a journal whose writes were saved") << "saved" << true;
    QTest::newRow("a journal of the file as saved, holding only its bytes")
        << "saved, same file" << true;
    QTest::newRow("a journal whose writes were partly saved") << "partly saved" << false;
}

void TestJournalRecovery::staleFilesAreClearedAtTheLoad()
{
    QFETCH(QString, left);
    QFETCH(bool, cleared);
    const QByteArray disk = diskBytes(Disk());
    const QList<Write> writes = writesBeforeTheKill(disk);
    // The file as a save of those writes left it.
    const QByteArray saved = afterWrites(disk, writes);
    const QString path = imageFile(saved);
    const QString folder = makeStateFolder();
    QVERIFY(!folder.isEmpty());
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    const QString digest = journalFileName(canonicalPath).section(QLatin1Char('.'), 0, 0);

    QString planted;
    if (left.startsWith(QLatin1String("made"))) {
        // The name a journal is made under: the maker's process number in it. One beyond the
        // highest number the system gives is no process's.
        qint64 pid = qint64(::getppid());
        if (left.endsWith(QLatin1String("gone")))
            pid = readFile(QStringLiteral("/proc/sys/kernel/pid_max")).trimmed().toLongLong() + 1;
        planted = QDir(folder).filePath(QStringLiteral(".%1.%2.new").arg(digest).arg(pid));
        QVERIFY(!writeFile(planted, QByteArray(4096, 'n')).isEmpty());
    } else {
        Journal::ImageIdentity identity = imageIdentity(path, disk);
        if (left == QLatin1String("saved, same file"))
            identity = imageIdentity(path, saved);
        JournalSync sync;
        QString error;
        std::unique_ptr<WriteJournal> journal =
            WriteJournal::create(folder, identity, sync, &error);
        QVERIFY2(journal, qPrintable(error));
        QList<Write> held = writes;
        if (left == QLatin1String("partly saved"))
            held.append({21, sectorBytes('u', 5)});
        for (const Write &write : held)
            QVERIFY(journal->append(write.sector, write.data.constData(), 256, &error));
        planted = journal->path();
        QVERIFY(journal->close(&error));
    }

    DebugCapture capture;
    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(QFileInfo::exists(planted), !cleared);
    const QStringList removed = capture.lines().filter(planted).filter(QLatin1String("removed"));
    QCOMPARE(removed.size(), cleared ? 1 : 0);
    // Nothing is asked: there is nothing to restore, or (partly saved) the journal is of the
    // file as it was before, which has changed since, and is kept as such journals are.
    QCOMPARE(seen.size(), 1);
    for (int sector : {3, 9, 20})
        QCOMPARE(h89Read(*window, 0, sector), sectorReply(sectorOf(saved, sector)));
}

void TestJournalRecovery::unusableStateFolderChangesNothingForTheH89_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a file in its place") << "blocked"
                                         << "%1 is not a folder owned by you with mode 0700";
    QTest::newRow("open to others") << "open"
                                    << "%1 is not a folder owned by you with mode 0700";
    QTest::newRow("a link to a folder") << "link"
                                        << "%1 is not a folder owned by you with mode 0700";
}

void TestJournalRecovery::unusableStateFolderChangesNothingForTheH89()
{
    QFETCH(QString, folder);
    QFETCH(QString, reason);
    const QString home = files->filePath(QStringLiteral("state home"));
    const QString state = home + QStringLiteral("/dorvane");
    QVERIFY(QDir().mkpath(home));
    if (folder == QLatin1String("blocked")) {
        // Where the folder would go is a file.
        QVERIFY(!writeFile(state, "x").isEmpty());
    } else if (folder == QLatin1String("open")) {
        QVERIFY(QDir().mkpath(state));
        QVERIFY(QFile::setPermissions(state, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther));
    } else {
        const QString real = files->filePath(QStringLiteral("real state"));
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner));
        QVERIFY(QFile::link(real, state));
    }
    qputenv("XDG_STATE_HOME", QFile::encodeName(home));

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
    const QStringList lines = capture.lines().filter(QLatin1String("Write journal"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QLatin1String("Write journal of PC0 could not be written")),
             qPrintable(lines[0]));
    QCOMPARE(window->windowMessageLabel->text(),
             QStringLiteral("PC0: writes are not journalled: ") + reason.arg(state));
    QCOMPARE(QDir(state).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestJournalRecovery::failedAllocationChangesNothingForTheH89()
{
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    // Room for the header and a few slots, far from the whole journal.
    const qint64 limit = 64 * 1024;

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ChildRun::start(child, kLimitedChild, {path, QString::number(limit)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // No journal at all, never a partial one: the next load asks nothing.
    QCOMPARE(loadAnswering(0, path, DialogDriver::PressAccept).size(), 1);
}

void TestJournalRecovery::plantedLinkIsNotFollowed_data()
{
    QTest::addColumn<QString>("at");
    QTest::newRow("logfile.dat") << "logfile.dat";
    QTest::newRow("a kept journal") << "journal";
}

void TestJournalRecovery::plantedLinkIsNotFollowed()
{
    QFETCH(QString, at);
    const QByteArray disk = diskBytes(Disk());
    const QString path = imageFile(disk);
    const QString target = files->filePath(QStringLiteral("victim"));
    QVERIFY(!writeFile(target, "the victim's own").isEmpty());
    DebugCapture capture;

    if (at == QLatin1String("logfile.dat")) {
        QVERIFY(QFile::link(target, QStringLiteral("logfile.dat")));
        QVERIFY(load(0, path));
        // A write past the image's boundary fails and keeps what arrived in logfile.dat.
        QCOMPARE(h89Write(*window, 0, 3000, sectorBytes('w', 1)), statusOk() + statusWriteError());
        QCOMPARE(capture.lines().filter(QLatin1String("Could not open log disk file")).size(), 1);
    } else {
        runKilledChild(path);
        const QString journal = journalsOf(path).value(0);
        QVERIFY(QFile::remove(journal));
        QVERIFY(QFile::link(target, journal));
        // Not read through: nothing is offered, the line says why.
        QCOMPARE(loadAnswering(0, path, DialogDriver::PressAccept).size(), 1);
        QCOMPARE(capture.lines().filter(QLatin1String("symbolic link")).size(), 1);
        QCOMPARE(h89Write(*window, 0, 3, sectorBytes('w', 1)), statusOk() + statusOk());
    }
    QCOMPARE(readFile(target), QByteArray("the victim's own"));
    QVERIFY(QFileInfo(at == QLatin1String("logfile.dat") ? QStringLiteral("logfile.dat")
                                                         : journalsOf(path).value(0))
                .isSymLink());
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const std::optional<int> childExit = ChildRun::runPart(argc, argv,
                                                           {{kKilledChild, 1, killedChild},
                                                            {kEndlessChild, 1, endlessChild},
                                                            {kLimitedChild, 2, limitedChild}});
    if (childExit)
        return *childExit;
    TestJournalRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journal_recovery.moc"
