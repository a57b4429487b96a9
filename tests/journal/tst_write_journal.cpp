// The journal file: claimed whole at its start and never larger, its writes read back, each into
// the slot that does not hold its sector's last write; an allocation that fails leaves no file;
// and a link planted in its place is not followed.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>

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
    Folder()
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
    QStringList entries() const
    {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

} // namespace

class TestWriteJournal : public QObject
{
    Q_OBJECT

private slots:
    void writesReadBackAtAFixedSize_data();
    void writesReadBackAtAFixedSize();
    void writeGoesToTheOlderSlot();
    void failedAllocationLeavesNoJournal();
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
    Folder folder;
    std::unique_ptr<WriteJournal> journal = folder.create();
    QVERIFY2(journal, qPrintable(folder.error));
    const QString path = journal->path();
    const qint64 header = Journal::encodeHeader(someImage()).size();
    const auto slotData = [&](int slot) {
        return readFile(path).mid(Journal::slotOffset(header, 3, slot) + Journal::kSlotDataOffset,
                                  256);
    };
    for (char fill : {'a', 'b', 'c'})
        QVERIFY(journal->append(3, sectorOf(fill).constData(), 256, &folder.error));
    // a, then b, then c over a: b, the write before the last, is still whole beside it.
    QCOMPARE(slotData(0), sectorOf('c'));
    QCOMPARE(slotData(1), sectorOf('b'));

    // Carried on in a later session, the journal writes over b, not over c, the last write.
    journal->close();
    bool busy = false;
    bool gone = false;
    journal = WriteJournal::open(path, folder.sync, &folder.error, &busy, &gone);
    QVERIFY2(journal, qPrintable(folder.error));
    QByteArray bytes;
    QVERIFY(journal->readAll(&bytes, &folder.error));
    const Journal::Replay replay = Journal::replay(bytes, kImageCapacity);
    QVERIFY(journal->continueAfter(replay, &folder.error));
    QCOMPARE(journal->sectors(), 1);
    QVERIFY(journal->append(3, sectorOf('d').constData(), 256, &folder.error));
    QCOMPARE(slotData(0), sectorOf('c'));
    QCOMPARE(slotData(1), sectorOf('d'));
    const Journal::Replay after = Journal::replay(readFile(path), kImageCapacity);
    QCOMPARE(after.writes.size(), 1);
    QCOMPARE(after.writes[0].data, sectorOf('d'));
    QVERIFY(after.lastSequence > replay.lastSequence);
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
