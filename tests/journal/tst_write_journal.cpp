// The journal file: claimed whole at its start and never larger, its writes read back, each into
// the slot that does not hold its sector's last synced write, so that every crash state of a
// power cut brings back each write a completed sync covered; a failed step stops it under a name
// of its own; an allocation that fails leaves no file; its folder is synced once it is linked;
// and a link planted in its place is not followed.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>

#include "image/h8dimage.h"
#include "journal/journal_format.h"
#include "journal/journal_sync.h"
#include "journal/write_journal.h"

namespace {

Journal::ImageIdentity someImage()
{
    Journal::ImageIdentity image;
    image.canonicalPath = QStringLiteral("/disks/system.h8d");
    image.length = kImageCapacity;
    image.sha256 = QByteArray(Journal::kSha256Size, '\x5a');
    return image;
}

QByteArray sectorOf(char fill, int seed = 0)
{
    QByteArray bytes(256, fill);
    bytes[0] = char(seed);
    bytes[1] = char(seed >> 8);
    bytes[2] = char(seed >> 16);
    return bytes;
}

qint64 fixedSize()
{
    return Journal::journalSize(Journal::encodeHeader(someImage()).size(), kImageCapacity);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A private folder of the test's own (the journals refuse any other) with its sync thread.
struct Folder
{
    explicit Folder(JournalSync::SyncFunction syncData = {},
                    JournalSync::SyncFunction syncFolder = {},
                    JournalSync::Rounds rounds = JournalSync::Rounds::Background)
        : sync(std::move(syncData), std::move(syncFolder), rounds)
    {
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    }
    QTemporaryDir dir;
    JournalSync sync;
    QString error;

    std::unique_ptr<WriteJournal> create()
    {
        return WriteJournal::create(dir.path(), someImage(), sync, &error);
    }
    std::unique_ptr<WriteJournal> reopen(const QString &path)
    {
        bool busy = false;
        bool gone = false;
        return WriteJournal::open(path, sync, &error, &busy, &gone);
    }
    QStringList entries() const
    {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

// A file-size limit of `bytes` for as long as it lives, its signal ignored: a write past it fails
// with EFBIG, as a full disk's would with ENOSPC.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes) : previous(std::signal(SIGXFSZ, SIG_IGN))
    {
        ::getrlimit(RLIMIT_FSIZE, &before);
        struct rlimit limited = before;
        limited.rlim_cur = rlim_t(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
    }

private:
    struct rlimit before;
    void (*previous)(int);
};

constexpr int kBlock = 512;

// The 512-byte blocks in which two states of a file differ, in the order of the file.
QVector<qint64> blocksDiffering(const QByteArray &from, const QByteArray &to)
{
    QVector<qint64> blocks;
    for (qint64 at = 0; at < to.size(); at += kBlock) {
        if (std::memcmp(from.constData() + at, to.constData() + at,
                        size_t(std::min<qint64>(kBlock, to.size() - at))) != 0)
            blocks.append(at);
    }
    return blocks;
}

void copyBlock(QByteArray &into, const QByteArray &from, qint64 at)
{
    std::memcpy(into.data() + at, from.constData() + at,
                size_t(std::min<qint64>(kBlock, into.size() - at)));
}

} // namespace

class TestWriteJournal : public QObject
{
    Q_OBJECT

private slots:
    void writesReadBackAtAFixedSize_data();
    void writesReadBackAtAFixedSize();
    void writeGoesToTheOlderSlot();
    void powerCutKeepsEverySyncedWrite();
    void failedStepStopsTheJournal_data();
    void failedStepStopsTheJournal();
    void failedAllocationLeavesNoJournal();
    void folderIsSyncedAfterTheJournalIsLinked();
    void plantedLinkIsNotFollowed();
    void folderOpenToOthersIsNotUsed();
};

void TestWriteJournal::writesReadBackAtAFixedSize_data()
{
    QTest::addColumn<int>("sectors");
    QTest::addColumn<int>("rounds");
    QTest::newRow("one write") << 1 << 1;
    QTest::newRow("one sector written 100,000 times") << 1 << 100000;
    QTest::newRow("every sector of a full image") << Journal::sectorsOf(kImageCapacity) << 2;
}

void TestWriteJournal::writesReadBackAtAFixedSize()
{
    QFETCH(int, sectors);
    QFETCH(int, rounds);
    Folder folder;
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));

    // Claimed whole at the start: every block is the file's, not a hole a full disk could
    // refuse later.
    struct stat status;
    QVERIFY(::stat(QFile::encodeName(journal->path()).constData(), &status) == 0);
    QCOMPARE(qint64(status.st_size), fixedSize());
    QVERIFY(qint64(status.st_blocks) * 512 >= fixedSize());
    QCOMPARE(status.st_mode & 0777, mode_t(0600));

    for (int round = 0; round < rounds; ++round) {
        for (int sector = 0; sector < sectors; ++sector)
            QVERIFY2(journal->append(sector, sectorOf(char(sector), round).constData(), 256,
                                     &folder.error),
                     qPrintable(folder.error));
    }
    QCOMPARE(journal->sectors(), sectors);

    // What a crash would leave: the file as the kernel has it, read while the journal is open.
    const QByteArray bytes = readFile(journal->path());
    QCOMPARE(bytes.size(), fixedSize());
    const Journal::Replay replay = Journal::replay(bytes, kImageCapacity);
    QCOMPARE(replay.status, Journal::Replay::Valid);
    QCOMPARE(replay.image, someImage());
    QCOMPARE(replay.damagedSlots, 0);
    QCOMPARE(replay.writes.size(), sectors);
    for (int sector = 0; sector < sectors; ++sector) {
        QCOMPARE(replay.writes[sector].sector, sector);
        QCOMPARE(replay.writes[sector].data, sectorOf(char(sector), rounds - 1));
    }
    const QString path = journal->path();
    journal->close();
    QCOMPARE(QFileInfo(path).size(), fixedSize());
}

void TestWriteJournal::writeGoesToTheOlderSlot()
{
    // Syncs only when the test asks, so that it knows which writes are on the disk.
    Folder folder({}, {}, JournalSync::Rounds::OnRequest);
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    const QString path = journal->path();
    const qint64 header = Journal::encodeHeader(someImage()).size();
    const auto slotData = [&](const QString &of, int slot) {
        return readFile(of).mid(
            Journal::slotOffset(header, kImageCapacity, 3, slot) + Journal::kSlotDataOffset, 256);
    };
    const auto write = [&](char fill) {
        return journal->append(3, sectorOf(fill).constData(), 256, &folder.error);
    };
    QVERIFY(write('a'));
    QVERIFY(write('b'));
    folder.sync.syncRound();
    // b is on the disk: c and d, written before the next sync, both go over the other slot.
    QVERIFY(write('c'));
    QVERIFY(write('d'));
    QCOMPARE(slotData(path, 0), sectorOf('b'));
    QCOMPARE(slotData(path, 1), sectorOf('d'));
    folder.sync.syncRound();
    QVERIFY(write('e'));
    QCOMPARE(slotData(path, 0), sectorOf('e'));
    QCOMPARE(slotData(path, 1), sectorOf('d'));

    // Carried on in a later session, the journal writes over d, not over e, the last write.
    QVERIFY(journal->close(&folder.error));
    journal = folder.reopen(path);
    QVERIFY2(journal, qPrintable(folder.error));
    QByteArray bytes;
    QVERIFY(journal->readAll(&bytes, &folder.error));
    const Journal::Replay replay = Journal::replay(bytes, kImageCapacity);
    QVERIFY(journal->continueAfter(replay, &folder.error));
    QCOMPARE(journal->sectors(), 1);
    QVERIFY(write('f'));
    QVERIFY(write('g'));
    QCOMPARE(slotData(path, 0), sectorOf('e'));
    QCOMPARE(slotData(path, 1), sectorOf('g'));
    const Journal::Replay after = Journal::replay(readFile(path), kImageCapacity);
    QCOMPARE(after.writes.size(), 1);
    QCOMPARE(after.writes[0].data, sectorOf('g'));
    QVERIFY(after.lastSequence > replay.lastSequence);
}

void TestWriteJournal::powerCutKeepsEverySyncedWrite()
{
    // A recorded sequence of writes and completed syncs, with sectors written again and again
    // within one sync round (as the H89 writes its directory and label). For every prefix of the
    // writes since a completed sync, the disk may hold any part of what they changed, cut at
    // 512-byte boundaries: in the order the writes were made, or in either order of the file
    // (the kernel writes the page cache back in its own order). From every such crash state the
    // journal's own replay must bring back, for each sector, its last write before that sync or a
    // later one.
    Folder folder({}, {}, JournalSync::Rounds::OnRequest);
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    const QString path = journal->path();
    const int lastSector = Journal::sectorsOf(kImageCapacity) - 1;
    const int pool[] = {0, 1, 9, lastSector};
    QRandomGenerator random(1312);

    QByteArray durable = readFile(path); // the disk at the last completed sync
    std::map<int, int> acknowledged;     // sector -> the tag of its last write before that sync
    std::map<int, std::set<int>> since;  // sector -> tags of its writes after it
    QVector<QByteArray> states;          // the file after each write since that sync
    std::map<int, int> last;             // sector -> the tag of its last write
    int checks = 0;

    const auto check = [&](const QByteArray &crashState, const char *how, int prefix, int cut) {
        const Journal::Replay replay = Journal::replay(crashState, kImageCapacity);
        QCOMPARE(replay.status, Journal::Replay::Valid);
        std::map<int, int> back;
        for (const Journal::SectorWrite &write : replay.writes)
            back[write.sector] = int(quint8(write.data[0])) | int(quint8(write.data[1])) << 8;
        for (const auto &[sector, tag] : acknowledged) {
            ++checks;
            const auto found = back.find(sector);
            const bool kept =
                found != back.end() && (found->second == tag || since[sector].count(found->second));
            if (!kept)
                QFAIL(qPrintable(
                    QStringLiteral("%1, after %2 writes since the sync, cut at block %3: sector %4 "
                                   "came back as write %5, not write %6 or a later one")
                        .arg(QLatin1String(how))
                        .arg(prefix)
                        .arg(cut)
                        .arg(sector)
                        .arg(found == back.end() ? -1 : found->second)
                        .arg(tag)));
        }
    };
    const auto crashStates = [&]() {
        QByteArray crash = durable;
        for (int prefix = 1; prefix <= states.size(); ++prefix) {
            const QByteArray &before = prefix > 1 ? states[prefix - 2] : durable;
            const QByteArray &after = states[prefix - 1];
            // The writes before the last one of the prefix whole, the last one cut.
            crash = before;
            const QVector<qint64> ownBlocks = blocksDiffering(before, after);
            for (int cut = 0; cut < ownBlocks.size(); ++cut) {
                copyBlock(crash, after, ownBlocks[cut]);
                check(crash, "in the order written", prefix, cut);
            }
            // What the prefix changed since the sync, block by block from either end.
            const QVector<qint64> dirty = blocksDiffering(durable, after);
            for (bool fromTheEnd : {false, true}) {
                crash = durable;
                for (int cut = 0; cut < dirty.size(); ++cut) {
                    copyBlock(crash, after, dirty[fromTheEnd ? dirty.size() - 1 - cut : cut]);
                    check(crash, fromTheEnd ? "from the end of the file" : "from its start", prefix,
                          cut);
                }
            }
            if (QTest::currentTestFailed())
                return;
        }
    };

    int tag = 0;
    for (int round = 0; round < 12; ++round) {
        for (int writes = 1 + random.bounded(6); writes > 0; --writes) {
            const int sector = pool[random.bounded(4)];
            ++tag;
            QByteArray data = sectorOf(char('a' + round), tag);
            QVERIFY(journal->append(sector, data.constData(), 256, &folder.error));
            since[sector].insert(tag);
            last[sector] = tag;
            states.append(readFile(path));
        }
        crashStates();
        if (QTest::currentTestFailed())
            return;
        folder.sync.syncRound();
        durable = readFile(path);
        acknowledged = last;
        since.clear();
        states.clear();
    }
    QVERIFY(checks > 1000);
}

void TestWriteJournal::failedStepStopsTheJournal_data()
{
    QTest::addColumn<QString>("failure");
    // What sectors 0 and 5 hold in the stopped journal.
    QTest::addColumn<QByteArray>("fills");
    QTest::newRow("a write refused (file-size limit)")
        << QStringLiteral("write") << QByteArray("ab");
    QTest::newRow("a sync failed, then a write") << QStringLiteral("sync") << QByteArray("cd");
    QTest::newRow("a sync failed, then the close") << QStringLiteral("close") << QByteArray("cb");
    QTest::newRow("the folder's sync failed, then a write")
        << QStringLiteral("folder") << QByteArray("cb");
}

void TestWriteJournal::failedStepStopsTheJournal()
{
    QFETCH(QString, failure);
    QFETCH(QByteArray, fills);
    bool syncFails = false;
    // The folder is synced with the journal's first round, for its new entry.
    const bool folderFails = failure == QLatin1String("folder");
    Folder folder([&](int) { return !syncFails; }, [&](int) { return !folderFails; },
                  JournalSync::Rounds::OnRequest);
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    const QString named = journal->path();
    const QDateTime started = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    QVERIFY(journal->append(0, sectorOf('a').constData(), 256, &folder.error));
    QVERIFY(journal->append(5, sectorOf('b').constData(), 256, &folder.error));
    folder.sync.syncRound();

    const qint64 header = Journal::encodeHeader(someImage()).size();
    QString error;
    if (failure == QLatin1String("write")) {
        // Sector 0's next write goes to its second slot, past the limit.
        const FileSizeLimit limit(Journal::regionOffset(header, kImageCapacity, 1));
        QVERIFY(!journal->append(0, sectorOf('c').constData(), 256, &error));
        QCOMPARE(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    } else if (failure == QLatin1String("sync")) {
        QVERIFY(journal->append(0, sectorOf('c').constData(), 256, &error));
        syncFails = true;
        folder.sync.syncRound();
        QVERIFY(!journal->append(5, sectorOf('d').constData(), 256, &error));
        QCOMPARE(error, QStringLiteral("the journal did not reach the disk (fdatasync failed)"));
    } else if (failure == QLatin1String("close")) {
        QVERIFY(journal->append(0, sectorOf('c').constData(), 256, &error));
        syncFails = true;
        folder.sync.syncRound();
        QVERIFY(!journal->close(&error));
        QCOMPARE(error, QStringLiteral("a sync in the background failed"));
    } else {
        QVERIFY(!journal->append(0, sectorOf('c').constData(), 256, &error));
        QCOMPARE(error, QStringLiteral("the journal did not reach the disk (fdatasync failed)"));
    }

    // Renamed, not written: under a stopped journal's name of its own, with the time it stopped.
    QVERIFY(journal->stopped());
    const QString stopped = journal->path();
    QVERIFY(!QFileInfo::exists(named));
    QVERIFY(QFileInfo::exists(stopped));
    const QDateTime when = journalStoppedAt(stopped);
    QVERIFY(when >= started && when <= QDateTime::currentDateTimeUtc());
    QCOMPARE(QFileInfo(stopped).fileName(),
             stoppedJournalFileName(someImage().canonicalPath, when));
    QCOMPARE(journalFilesOf(folder.dir.path(), someImage().canonicalPath), QStringList{stopped});
    // It takes nothing more, and its writes from before the failure read back.
    QVERIFY(!journal->append(9, sectorOf('e').constData(), 256, &error));
    const Journal::Replay replay = Journal::replay(readFile(stopped), kImageCapacity);
    QCOMPARE(replay.status, Journal::Replay::Valid);
    QCOMPARE(replay.writes.size(), 2);
    QCOMPARE(replay.writes[0].data, sectorOf(fills[0]));
    QCOMPARE(replay.writes[1].data, sectorOf(fills[1]));

    // Still locked by its holder: another slot or Dorvane waits for it.
    if (failure != QLatin1String("close")) {
        bool busy = false;
        bool gone = false;
        QVERIFY(!WriteJournal::open(stopped, folder.sync, &error, &busy, &gone));
        QVERIFY(busy);
    }
    // The journal names of the file stay free for the next one.
    std::unique_ptr<WriteJournal> next = folder.create();
    QVERIFY2(next, qPrintable(folder.error));
    QCOMPARE(next->path(), named);
    syncFails = false;
}

void TestWriteJournal::failedAllocationLeavesNoJournal()
{
    // A file-size limit below the journal's size, as a nearly full disk would refuse it.
    Folder folder;
    struct rlimit before;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    struct rlimit limited = before;
    limited.rlim_cur = rlim_t(fixedSize() / 2);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
    std::unique_ptr<WriteJournal> journal = folder.create();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);

    QVERIFY(!journal);
    QCOMPARE(folder.error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    QCOMPARE(folder.entries(), QStringList());
}

void TestWriteJournal::folderIsSyncedAfterTheJournalIsLinked()
{
    // The new journal's entry in the folder must outlive a power cut as its bytes do: its first
    // sync round syncs the folder too, once the journal is there under its name.
    QString journalPath;
    QStringList synced;
    Folder *folderOf = nullptr;
    Folder folder(
        {},
        [&](int fd) {
            struct stat status;
            struct stat folderStatus;
            if (::fstat(fd, &status) == 0 &&
                ::stat(QFile::encodeName(folderOf->dir.path()).constData(), &folderStatus) == 0 &&
                status.st_ino == folderStatus.st_ino && status.st_dev == folderStatus.st_dev)
                synced.append(QDir(folderOf->dir.path()).entryList(QDir::Files | QDir::Hidden));
            return ::fsync(fd) == 0;
        },
        JournalSync::Rounds::OnRequest);
    folderOf = &folder;
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    QVERIFY(synced.isEmpty());
    folder.sync.syncRound();
    QCOMPARE(synced, QStringList{QFileInfo(journal->path()).fileName()});
    // Only once: its later writes change nothing in the folder.
    QVERIFY(journal->append(0, sectorOf('a').constData(), 256, &folder.error));
    folder.sync.syncRound();
    QCOMPARE(synced.size(), 1);
}

void TestWriteJournal::plantedLinkIsNotFollowed()
{
    Folder folder;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("victim"));
    QFile victim(target);
    QVERIFY(victim.open(QIODevice::WriteOnly) && victim.write("the victim's own") == 16);
    victim.close();
    const QString name =
        QDir(folder.dir.path()).filePath(journalFileName(someImage().canonicalPath));
    QVERIFY(QFile::link(target, name));

    // Found at load: refused, not read through.
    bool busy = false;
    bool gone = false;
    QVERIFY(!WriteJournal::open(name, folder.sync, &folder.error, &busy, &gone));
    QVERIFY(!busy && !gone);
    // A new journal takes the next free name and leaves the link alone.
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    QCOMPARE(journal->path(),
             QDir(folder.dir.path()).filePath(journalFileName(someImage().canonicalPath, 2)));
    QVERIFY(journal->append(0, sectorOf('z').constData(), 256, &folder.error));
    QCOMPARE(readFile(target), QByteArray("the victim's own"));
    QVERIFY(QFileInfo(name).isSymLink());
}

void TestWriteJournal::folderOpenToOthersIsNotUsed()
{
    Folder folder;
    QVERIFY(QFile::setPermissions(folder.dir.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther));
    QVERIFY(!folder.create());
    QCOMPARE(
        folder.error,
        QStringLiteral("%1 is not a folder owned by you with mode 0700").arg(folder.dir.path()));
    QCOMPARE(folder.entries(), QStringList());
}

QTEST_GUILESS_MAIN(TestWriteJournal)
#include "tst_write_journal.moc"
