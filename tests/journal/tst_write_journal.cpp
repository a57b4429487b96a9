// The journal file: records appended through its shared mapping read back whole, and a file cut
// short under the mapping costs an error, never the program.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "image/h8dimage.h"
#include "journal/journal_format.h"
#include "journal/journal_sync.h"
#include "journal/write_journal.h"

namespace {

Journal::ImageIdentity someImage()
{
    Journal::ImageIdentity image;
    image.canonicalPath = QStringLiteral("/disks/system.h8d");
    image.length = 102400;
    image.sha256 = QByteArray(Journal::kSha256Size, '\x5a');
    return image;
}

QByteArray sectorOf(char fill)
{
    return QByteArray(256, fill);
}

// A new journal of someImage() in a folder of its own, with its sync thread; `journal` is null
// and `error` says why when it could not be made.
struct NewJournal
{
    QTemporaryDir folder;
    JournalSync sync;
    QString error;
    std::unique_ptr<WriteJournal> journal =
        WriteJournal::create(folder.path(), someImage(), sync, &error);
};

} // namespace

class TestWriteJournal : public QObject
{
    Q_OBJECT

private slots:
    void appendedRecordsReadBack_data();
    void appendedRecordsReadBack();
    void fileCutUnderTheMappingIsNoCrash();
};

void TestWriteJournal::appendedRecordsReadBack_data()
{
    QTest::addColumn<int>("records");
    QTest::newRow("one") << 1;
    // More than the space allocated at a time, so the mapping grows under the appends.
    QTest::newRow("past the first allocation") << 700;
}

void TestWriteJournal::appendedRecordsReadBack()
{
    QFETCH(int, records);
    NewJournal made;
    QVERIFY2(made.journal, qPrintable(made.error));
    WriteJournal *journal = made.journal.get();
    QString &error = made.error;
    for (int i = 0; i < records; ++i)
        QVERIFY2(journal->append(i % 400, sectorOf(char(i)).constData(), 256, &error),
                 qPrintable(error));

    // What a crash would leave: the file as the kernel has it, read while the journal is open.
    QFile file(journal->path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const Journal::Replay replay = Journal::replay(file.readAll(), kImageCapacity);
    QCOMPARE(replay.status, Journal::Replay::Valid);
    QCOMPARE(replay.image, someImage());
    QCOMPARE(replay.writes.size(), records);
    QVERIFY(!replay.damagedTail);
    for (int i = 0; i < records; ++i) {
        QCOMPARE(replay.writes[i].sector, i % 400);
        QCOMPARE(replay.writes[i].data, sectorOf(char(i)));
    }

    // Closed, it ends with its last record: no space allocated ahead is left behind.
    const QString path = journal->path();
    journal->close();
    QFile closed(path);
    QVERIFY(closed.open(QIODevice::ReadOnly));
    const QByteArray bytes = closed.readAll();
    QCOMPARE(Journal::replay(bytes, kImageCapacity).writes.size(), records);
    QCOMPARE(Journal::replay(bytes, kImageCapacity).ignoredBytes, qint64(0));
}

void TestWriteJournal::fileCutUnderTheMappingIsNoCrash()
{
    NewJournal made;
    QVERIFY2(made.journal, qPrintable(made.error));
    WriteJournal *journal = made.journal.get();
    QString &error = made.error;
    QVERIFY(journal->append(1, sectorOf('a').constData(), 256, &error));

    // Someone cuts the file under the mapping: the next copy into it faults (SIGBUS). The append
    // writes its record the plain way instead, and the program goes on.
    QVERIFY(QFile::resize(journal->path(), 0));
    QVERIFY2(journal->append(2, sectorOf('b').constData(), 256, &error), qPrintable(error));
    QVERIFY(QFile(journal->path()).size() > 256);
    QVERIFY(!journal->broken());
}

QTEST_GUILESS_MAIN(TestWriteJournal)
#include "tst_write_journal.moc"
