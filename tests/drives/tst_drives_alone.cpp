// The drives on their own, with no window: what each operation does with the choice it is given,
// what it answers and which signals it sends.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "drives/drives.h"

namespace {

// Every sector's bytes differ from its neighbours', so a sector in the wrong place shows.
QByteArray diskBytes()
{
    QByteArray bytes(400 * kImageSectorSize, '\0');
    // The sector number is added to the running pattern, so two neighbouring sectors differ even
    // if i * 7 repeats from one to the next. The mask keeps the value within one byte.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / kImageSectorSize) & 0xff);
    return bytes;
}

QByteArray sector(char fill)
{
    return QByteArray(kImageSectorSize, fill);
}

QByteArray sectorOf(const QByteArray &bytes, int number)
{
    // The number is widened before the multiplication. Past the end of `bytes`, mid() gives a
    // short or empty array, so a comparison with a full sector fails instead of reading stray
    // memory.
    return bytes.mid(qsizetype(number) * kImageSectorSize, kImageSectorSize);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, which the comparisons with disk contents then
    // report as a difference.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The signals of the drives, in the order they came, one "name slot" each.
class SignalLog
{
public:
    explicit SignalLog(Drives &drives)
    {
        // Builds one slot per signal, with the name baked in. The slot holds a pointer to this log
        // and the connection has no receiver object to end it, so the drives must send nothing
        // once the log is gone.
        const auto note = [this](const char *name) {
            return [this, name](int slot) { seen << QStringLiteral("%1 %2").arg(name).arg(slot); };
        };
        QObject::connect(&drives, &Drives::driveChanged, note("driveChanged"));
        QObject::connect(&drives, &Drives::fieldsChanged, note("fieldsChanged"));
        QObject::connect(&drives, &Drives::diskLoaded, note("diskLoaded"));
    }
    QStringList seen;
};

// None leaves the question function empty. The other two supply one that gives the named answer.
enum class Asker { None, AnswersRestore, AnswersDiscard };

} // namespace

// addColumn and QFETCH carry these types through Qt's meta-type system. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(Drives::WaitingWrites)
Q_DECLARE_METATYPE(Drives::UnsavedWrites)
Q_DECLARE_METATYPE(Asker)

class TestDrivesAlone : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around every data row, so each row starts with untouched
    // disks and no journals.
    void init();
    void cleanup();
    void loadWithWaitingWrites_data();
    void loadWithWaitingWrites();
    void loadRefused_data();
    void loadRefused();
    void unloadWithUnsavedWrites_data();
    void unloadWithUnsavedWrites();

private:
    // Leaves a journal of one write (sector 5, all 'J') to `disk` waiting in the state folder, as
    // a Dorvane that ended without saving does.
    void leaveWaitingJournal();

    std::unique_ptr<QTemporaryDir> folder;
    QString disk;
    QString other;
};

void TestDrivesAlone::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    // Journals go under the state folder, so it is moved into the temporary folder before a test
    // creates any Drives. Otherwise the rows would share journals with each other and with the
    // user's own.
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder->filePath(QStringLiteral("state"))));
    disk = folder->filePath(QStringLiteral("disk.h8d"));
    other = folder->filePath(QStringLiteral("other.h8d"));
    for (const QString &path : {disk, other}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A short write fails here. The file is closed as `file` leaves scope, so the bytes are on
        // disk before the test opens them.
        QCOMPARE(file.write(diskBytes()), diskBytes().size());
    }
}

void TestDrivesAlone::cleanup()
{
    folder.reset();
}

// The write goes both to the image and to the journal, as two separate calls. A failed check
// returns from this helper only; the calling test is marked failed but runs on.
void TestDrivesAlone::leaveWaitingJournal()
{
    Drives before;
    QVERIFY(before.load(0, disk, Drives::WaitingWrites::Ask).done);
    const QByteArray written = sector('J');
    QCOMPARE(before.images[0]->writeData(written.constData(), 5, kImageSectorSize), 0);
    before.journalSectorWrite(0, 5, reinterpret_cast<const unsigned char *>(written.constData()),
                              kImageSectorSize);
    // Comes last, so that the journal is still there for the next Drives after `before` is
    // destroyed.
    before.keepImageJournals();
}

void TestDrivesAlone::loadWithWaitingWrites_data()
{
    QTest::addColumn<Drives::WaitingWrites>("writes");
    QTest::addColumn<Asker>("asker");
    QTest::addColumn<bool>("restored");
    QTest::addColumn<QStringList>("questions");

    const QStringList none;
    const QStringList asked{
        QStringLiteral("PC1: 1 sector writes from the H89 to disk.h8d were never saved.")};
    // In this row and the next the asker would answer the opposite of the choice. If load() asked
    // anyway, both the list of questions and the content of sector 5 would give it away.
    QTest::newRow("Restore") << Drives::WaitingWrites::Restore << Asker::AnswersDiscard << true
                             << none;
    QTest::newRow("Discard") << Drives::WaitingWrites::Discard << Asker::AnswersRestore << false
                             << none;
    QTest::newRow("Ask with nobody to ask: restored, which loses nothing")
        << Drives::WaitingWrites::Ask << Asker::None << true << none;
    QTest::newRow("Ask, answered Restore")
        << Drives::WaitingWrites::Ask << Asker::AnswersRestore << true << asked;
    QTest::newRow("Ask, answered Discard")
        << Drives::WaitingWrites::Ask << Asker::AnswersDiscard << false << asked;
}

void TestDrivesAlone::loadWithWaitingWrites()
{
    QFETCH(Drives::WaitingWrites, writes);
    QFETCH(Asker, asker);
    QFETCH(bool, restored);
    QFETCH(QStringList, questions);

    leaveWaitingJournal();
    Drives drives;
    SignalLog log(drives);
    QStringList asked;
    // While the question is open the H89 is served an empty drive, neither disk as it may be.
    bool emptyWhileAsked = false;
    Drives::RestoreQuestion ask;
    if (asker != Asker::None)
        ask = [&](const QString &text) {
            asked << text;
            emptyWhileAsked = drives.images[1] == nullptr;
            return asker == Asker::AnswersRestore;
        };

    // The journal was left by drive 0 and the disk is now loaded into drive 1: waiting writes
    // belong to the file, not to the slot.
    const DriveResult result = drives.load(1, disk, writes, ask);

    QVERIFY(result.done);
    QVERIFY(result.refusal.isEmpty());
    QCOMPARE(asked, questions);
    // The flag is set only inside the question, so it must stay false in the rows that ask
    // nothing.
    QCOMPARE(emptyWhileAsked, !questions.isEmpty());
    QVERIFY(drives.images[1] && drives.images[1]->hasDisk());
    const QByteArray sector5(reinterpret_cast<const char *>(drives.images[1]->readData(5)),
                             kImageSectorSize);
    QCOMPARE(sector5, restored ? sector('J') : sectorOf(diskBytes(), 5));
    // Restored writes are back in the image but not in the file, so sector 5 counts as unsaved.
    // After a discard the count is 0.
    QCOMPARE(drives.unsavedSectorCount(1), restored ? 1 : 0);
    // A restore shows the disk twice: as loaded, then with the writes put back.
    QStringList expected{QStringLiteral("fieldsChanged 1"), QStringLiteral("diskLoaded 1")};
    if (restored)
        expected << QStringLiteral("fieldsChanged 1");
    expected << QStringLiteral("driveChanged 1");
    // The whole list is compared, so an extra signal or another order fails too. Restoring gives
    // fieldsChanged, diskLoaded, fieldsChanged, driveChanged; discarding gives the same without
    // the second fieldsChanged.
    QCOMPARE(log.seen, expected);
    // The file itself is not touched by a load.
    QCOMPARE(fileBytes(disk), diskBytes());
    drives.keepImageJournals();
}

void TestDrivesAlone::loadRefused_data()
{
    QTest::addColumn<bool>("journalHeld");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("one file in two drives")
        << false << QStringLiteral("PC1: disk.h8d is already in PC0.");
    QTest::newRow("a journal of the file held by another Dorvane")
        << true
        << QStringLiteral("PC1: disk.h8d is in use by another Dorvane, which holds its unsaved "
                          "writes.");
}

void TestDrivesAlone::loadRefused()
{
    QFETCH(bool, journalHeld);
    QFETCH(QString, refusal);

    // The holder: this process's other drives, or those of another Dorvane, whose journal's lock
    // is all that is left of it (its image lock gone with a drive it no longer serves).
    Drives holder;
    Drives drives;
    // Selects the row's case: the disk sits in drive 0 of the same Drives that is tested, or in
    // drive 0 of a separate one.
    Drives &first = journalHeld ? holder : drives;
    QVERIFY(first.load(0, disk, Drives::WaitingWrites::Ask).done);
    const QByteArray written = sector('H');
    first.journalSectorWrite(0, 7, reinterpret_cast<const unsigned char *>(written.constData()),
                             kImageSectorSize);
    if (journalHeld)
        holder.imageLocks[0].reset();
    // Drive 1 gets a different disk first, so that the refused load has something to leave in
    // place.
    QVERIFY(drives.load(1, other, Drives::WaitingWrites::Ask).done);
    H8DImage *const otherDisk = drives.images[1];
    // Connected after the preparing loads, whose signals would otherwise be in the list.
    SignalLog log(drives);

    const DriveResult result = drives.load(1, disk, Drives::WaitingWrites::Restore);

    QVERIFY(!result.done);
    QCOMPARE(result.refusal, refusal);
    QCOMPARE(!drives.journalHeldElsewhere.isEmpty(), journalHeld);
    // The drive keeps the disk it had, and nothing was signalled.
    QCOMPARE(drives.images[1], otherDisk);
    QCOMPARE(log.seen, QStringList());
    holder.keepImageJournals();
    drives.keepImageJournals();
}

void TestDrivesAlone::unloadWithUnsavedWrites_data()
{
    QTest::addColumn<Drives::UnsavedWrites>("unsaved");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QByteArray>("fileSector");
    QTest::addColumn<QStringList>("signalsSent");

    // What removing a disk sends. Save sends one more driveChanged ahead of these two.
    const QStringList removed{QStringLiteral("fieldsChanged 3"), QStringLiteral("driveChanged 3")};
    QTest::newRow("Save") << Drives::UnsavedWrites::Save << true << QString() << sector('U')
                          << (QStringList{QStringLiteral("driveChanged 3")} + removed);
    QTest::newRow("Discard") << Drives::UnsavedWrites::Discard << true << QString()
                             << sectorOf(diskBytes(), 9) << removed;
    QTest::newRow("no choice: refused")
        << Drives::UnsavedWrites::None << false << QStringLiteral("PC3 has 1 unsaved sectors")
        << sectorOf(diskBytes(), 9) << QStringList();
}

void TestDrivesAlone::unloadWithUnsavedWrites()
{
    QFETCH(Drives::UnsavedWrites, unsaved);
    QFETCH(bool, done);
    QFETCH(QString, refusal);
    QFETCH(QByteArray, fileSector);
    QFETCH(QStringList, signalsSent);

    Drives drives;
    QVERIFY(drives.load(3, disk, Drives::WaitingWrites::Ask).done);
    const QByteArray written = sector('U');
    QCOMPARE(drives.images[3]->writeData(written.constData(), 9, kImageSectorSize), 0);
    // Writing to the image does not enter into this count by itself in the test; the sector is
    // marked by hand, which gives unload() its one unsaved sector.
    drives.markSectorUnsaved(3, 9);
    // Kept to check that a refused unload leaves the very same image. After a successful one the
    // pointer is only compared, never followed.
    H8DImage *const image = drives.images[3];
    SignalLog log(drives);

    const DriveResult result = drives.unload(3, unsaved);

    QCOMPARE(result.done, done);
    QCOMPARE(result.refusal, refusal);
    QCOMPARE(drives.images[3], done ? nullptr : image);
    QCOMPARE(drives.hasUnsavedWrites(3), !done);
    // Read afresh from the file: 'U' bytes after Save, the original sector 9 after Discard or a
    // refusal.
    QCOMPARE(sectorOf(fileBytes(disk), 9), fileSector);
    QCOMPARE(log.seen, signalsSent);
    drives.keepImageJournals();
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestDrivesAlone)
#include "tst_drives_alone.moc"
