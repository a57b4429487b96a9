// The session: recorded by one run, brought back by the next with --restore. The program's own
// main() runs in child processes over the scripted device for the runs themselves; what the window
// shows of a drive that does not come back, the journal's question and the session file's own
// safety are looked at in this process.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/dorvane.h"
#include "app/options.h"
#include "debug_capture.h"
#include "dialog_driver.h"
#include "h89_exchanges.h"
#include "h89_packets.h"
#include "program_run.h"
#include "scripted_device.h"
#include "session/session_file.h"
#include "slot_fixture.h"

using namespace H89Exchanges;
using namespace H89Packets;
using namespace SlotFixture;
using ProgramRun::Run;

namespace {

// The disks of a run, told apart by their labels and their bytes.
Disk labelledDisk(const QByteArray &label, int seed)
{
    Disk disk;
    disk.label = label;
    disk.seed = seed;
    return disk;
}

// The report's line for a drive holding a fixture disk of this label, loaded from `name`.
QString slotLine(int slot, const QByteArray &label, const QString &name)
{
    return QStringLiteral("slot%1 %2|%3|400|10|1").arg(slot).arg(QString::fromLatin1(label), name);
}

QString emptySlotLine(int slot)
{
    return QStringLiteral("slot%1 ||||").arg(slot);
}

} // namespace

class TestSession : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void drivesComeBackInTheNextRun_data();
    void drivesComeBackInTheNextRun();
    void driveThatCannotComeBackStaysEmpty();
    void journalOfARestoredDriveIsOffered();
    void sessionFileIsNeverReachedThroughALink();
    void noSessionRestoresNothing();
    void oneOffStartLeavesTheSessionAlone();
    void deviceOfAnEarlierRunIsKept();

private:
    Run runScripted(const QStringList &arguments, const QString &h89);
    // The window's start as main() makes it, with --restore.
    void startRestoring();
    void reopenWindow();

    std::unique_ptr<QTemporaryDir> stateHome;
};

void TestSession::init()
{
    stateHome = std::make_unique<QTemporaryDir>();
    QVERIFY(stateHome->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome->path()));
    start(Device::Opened);
    // As a start with --restore: only such a window keeps the session, here from the device the
    // fixture opened on.
    window->session.keeps = true;
    window->recordDeviceOpened();
}

void TestSession::cleanup()
{
    stop();
    stateHome.reset();
}

Run TestSession::runScripted(const QStringList &arguments, const QString &h89)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome->path());
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{message}"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    ProgramRun::addScriptedStart(environment,
                                 QDir::current().absoluteFilePath(QStringLiteral("report.txt")),
                                 QStringLiteral("H89LINK0,H89LINK1"), h89);
    return ProgramRun::run(QStringLiteral(DORVANE_SCRIPTED_PROGRAM), arguments, environment,
                           QDir::currentPath());
}

void TestSession::startRestoring()
{
    Options options;
    options.restore = true;
    configureWindow(*window, options);
    QCOMPARE(startWindow(*window, options), 0);
}

// A new window with nothing loaded and no device open, as at a start.
void TestSession::reopenWindow()
{
    window.reset();
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"H89LINK0"});
    window = std::make_unique<Dorvane>();
    window->session.keeps = true;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestSession::drivesComeBackInTheNextRun_data()
{
    QTest::addColumn<QStringList>("beside");  // given with --restore
    QTest::addColumn<bool>("removeWork");     // work.h8d gone before the second run
    QTest::addColumn<QStringList>("drives");  // the report's slot lines after the second run
    QTest::addColumn<QString>("opened");      // the report's open line
    QTest::addColumn<QStringList>("replies"); // to a write to PC2, then a read of PC0

    const Disk work = labelledDisk("WORK", 1);
    const Disk master = labelledDisk("MASTER", 2);
    const Disk other = labelledDisk("OTHER", 3);
    const QString refused = "write " + statusWriteError().toHex();
    const QString workRead = "write " + statusOk().toHex();
    const QString workSector =
        "write " + readDataPacket(256, diskBytes(work).mid(9 * 256, 256)).toHex();
    const QString notLoaded = "write " + statusNotLoaded().toHex();

    QTest::newRow("as they were") << QStringList() << false
                                  << QStringList({slotLine(0, "WORK", "work.h8d"), emptySlotLine(1),
                                                  slotLine(2, "MASTER", "master.h8d"),
                                                  emptySlotLine(3)})
                                  << "open 1" << QStringList({refused, workRead, workSector});
    QTest::newRow("one file removed")
        << QStringList() << true
        << QStringList({emptySlotLine(0), emptySlotLine(1), slotLine(2, "MASTER", "master.h8d"),
                        emptySlotLine(3)})
        << "open 1" << QStringList({refused, notLoaded});
    // The drive the command line names gets its file; the protection is still the drive's.
    QTest::newRow("--pc2 and --device beside it")
        << QStringList({"--pc2", "other.h8d", "--device", "H89LINK0"}) << false
        << QStringList({slotLine(0, "WORK", "work.h8d"), emptySlotLine(1),
                        slotLine(2, "OTHER", "other.h8d"), emptySlotLine(3)})
        << "open 0" << QStringList({refused, workRead, workSector});
    QTest::newRow("--pc1 beside it")
        << QStringList({"--pc1", "other.h8d"}) << false
        << QStringList({slotLine(0, "WORK", "work.h8d"), slotLine(1, "OTHER", "other.h8d"),
                        slotLine(2, "MASTER", "master.h8d"), emptySlotLine(3)})
        << "open 1" << QStringList({refused, workRead, workSector});
}

void TestSession::drivesComeBackInTheNextRun()
{
    QFETCH(QStringList, beside);
    QFETCH(bool, removeWork);
    QFETCH(QStringList, drives);
    QFETCH(QString, opened);
    QFETCH(QStringList, replies);

    const Disk work = labelledDisk("WORK", 1);
    const Disk master = labelledDisk("MASTER", 2);
    const Disk other = labelledDisk("OTHER", 3);
    const QString workPath = writeFile("work.h8d", diskBytes(work));
    QVERIFY(!writeFile("master.h8d", diskBytes(master)).isEmpty());
    QVERIFY(!writeFile("other.h8d", diskBytes(other)).isEmpty());

    // The first run's session is the first one.
    QVERIFY(QFile::remove(sessionFilePath()));
    const Run first = runScripted({"--restore", "--pc0", "work.h8d", "--pc2", "master.h8d",
                                   "--write-protect", "2", "--device", "H89LINK1"},
                                  QString());
    QCOMPARE(first.exitCode, 0);
    QVERIFY2(QString::fromUtf8(first.err).contains("Session recorded in a new file: " +
                                                   sessionFilePath()),
             first.err.constData());
    QCOMPARE(QFile::permissions(sessionFilePath()),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);

    if (removeWork)
        QVERIFY(QFile::remove(workPath));
    const Run second = runScripted(QStringList({"--restore"}) + beside, "w 2 3 1; r 0 9 256");
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.report.filter(QRegularExpression("^open ")), QStringList(opened));
    QCOMPARE(second.report.filter(QRegularExpression("^slot")), drives);
    QCOMPARE(second.report.filter(QRegularExpression("^write ")), replies);
    QCOMPARE(
        QString::fromUtf8(second.err).contains("PC0: " + workPath + " could not be loaded again"),
        removeWork);
}

void TestSession::driveThatCannotComeBackStaysEmpty()
{
    const QString kept = writeFile("kept.h8d", diskBytes(Disk()));
    Disk goneDisk;
    goneDisk.seed = 6;
    const QString gone = writeFile("gone.h8d", diskBytes(goneDisk));
    QVERIFY(load(1, kept));
    QVERIFY(load(3, gone));
    reopenWindow();
    QVERIFY(QFile::remove(gone));

    DebugCapture capture;
    startRestoring();

    QVERIFY(window->drives.images[1] && window->drives.images[1]->hasDisk());
    QCOMPARE(fields(*window, 1).value(1), QStringLiteral("kept.h8d"));
    QVERIFY(!window->drives.images[3]);
    QCOMPARE(fields(*window, 3), QStringList({"", "", "", "", ""}));
    const QString said = "PC3: " + gone + " could not be loaded again";
    QCOMPARE(window->windowMessageLabel->text(),
             QStringLiteral("PC3: gone.h8d could not be loaded again"));
    QCOMPARE(window->windowMessageLabel->toolTip(), said);
    QCOMPARE(capture.lines().filter(said), QStringList(said));

    // Changes to the other drives keep naming the missing disk for its drive, so it comes back
    // at the start after it is there again; a disk loaded into its drive takes its place.
    QVERIFY(!window->drives.writeProtected[1]);
    window->protectAction[1]->trigger();
    Session recorded;
    QString error;
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[3], gone);
    QVERIFY(recorded.writeProtected[1]);

    QVERIFY(!writeFile("gone.h8d", diskBytes(goneDisk)).isEmpty());
    reopenWindow();
    startRestoring();
    QVERIFY(window->drives.images[3] && window->drives.images[3]->hasDisk());
    QCOMPARE(fields(*window, 3).value(1), QStringLiteral("gone.h8d"));

    reopenWindow();
    QVERIFY(QFile::remove(gone));
    startRestoring();
    QVERIFY(!window->drives.images[3]);
    const QString other = writeFile("other.h8d", diskBytes(Disk()));
    QVERIFY(load(3, other));
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[3], QFileInfo(other).canonicalFilePath());
    // For good: emptied again, the drive is recorded empty, not with the disk that had gone.
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressDiscard);
    QTest::mouseClick(unloadButton(*window, 3), Qt::LeftButton);
    QVERIFY(!window->drives.images[3] || !window->drives.images[3]->hasDisk());
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[3], QString());
}

void TestSession::journalOfARestoredDriveIsOffered()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(2, path));
    const QByteArray written = sectorBytes('j', 4);
    QCOMPARE(h89Write(2, 4, written), statusOk() + statusOk());
    QCOMPARE(h89Write(2, 5, written), statusOk() + statusOk());
    // Closed with the writes unsaved: the journal stays for the next start.
    reopenWindow();

    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressAccept);
    startRestoring();

    QCOMPARE(driver.seen().size(), 1);
    QCOMPARE(driver.seen()[0].text,
             QStringLiteral("PC2: 2 sector writes from the H89 to disk.h8d were never saved."));
    QVERIFY(window->link.deviceOpen);
    QCOMPARE(h89Read(2, 4), sectorReply(written));
    QCOMPARE(window->driveStateLabel->toolTip(), QStringLiteral("PC2: 2 unsaved"));
}

void TestSession::sessionFileIsNeverReachedThroughALink()
{
    const QByteArray victimText = "a file of the operator's";
    const QString victim = writeFile("victim.txt", victimText);
    QVERIFY(QFile::remove(sessionFilePath()));
    QVERIFY(QFile::link(victim, sessionFilePath()));

    // Written: the link is replaced, its target left alone.
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    QCOMPARE(readFile(victim), victimText);
    QVERIFY(!QFileInfo(sessionFilePath()).isSymLink());
    QCOMPARE(QFile::permissions(sessionFilePath()),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);
    Session recorded;
    QString error;
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[0], QFileInfo(path).canonicalFilePath());

    // Read: a session behind a link is none of this program's.
    const QString elsewhere = QDir::current().absoluteFilePath("elsewhere.ini");
    QVERIFY(QFile::rename(sessionFilePath(), elsewhere));
    QVERIFY(QFile::link(elsewhere, sessionFilePath()));
    reopenWindow();
    DebugCapture capture;
    startRestoring();
    QVERIFY(!window->drives.images[0]);
    QCOMPARE(capture.lines(), QStringList("--restore: the session is not used: " +
                                          sessionFilePath() + " is not a file of its own"));
}

void TestSession::noSessionRestoresNothing()
{
    QVERIFY(QFile::remove(sessionFilePath()));
    reopenWindow();
    DebugCapture capture;
    startRestoring();
    for (H8DImage *image : window->drives.images)
        QVERIFY(!image);
    QVERIFY(!window->link.deviceOpen);
    QCOMPARE(capture.lines(), QStringList());
    // A start that changed nothing records nothing.
    QVERIFY(!QFile::exists(sessionFilePath()));

    // The first change makes the file, and names it once.
    QVERIFY(load(0, writeFile("one.h8d", diskBytes(Disk()))));
    Disk second;
    second.seed = 8;
    QVERIFY(load(1, writeFile("two.h8d", diskBytes(second))));
    QCOMPARE(capture.lines().filter(QStringLiteral("Session recorded")),
             QStringList("Session recorded in a new file: " + sessionFilePath()));
    Session recorded;
    QString error;
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[1], QFileInfo("two.h8d").canonicalFilePath());
}

// A start without --restore (a one-off run beside the service) neither reads nor writes the
// session: the service's next --restore brings back its own drives, not the one-off's.
void TestSession::oneOffStartLeavesTheSessionAlone()
{
    QVERIFY(!writeFile("work.h8d", diskBytes(labelledDisk("WORK", 1))).isEmpty());
    QVERIFY(!writeFile("games.h8d", diskBytes(labelledDisk("GAMES", 4))).isEmpty());
    QVERIFY(QFile::remove(sessionFilePath()));
    const Run service =
        runScripted({"--restore", "--pc0", "work.h8d", "--device", "H89LINK1"}, QString());
    QCOMPARE(service.exitCode, 0);
    const QByteArray recorded = readFile(sessionFilePath());
    QVERIFY(!recorded.isEmpty());

    const Run oneOff = runScripted(
        {"--pc2", "games.h8d", "--write-protect", "1", "--device", "H89LINK0"}, "w 2 3 1");
    QCOMPARE(oneOff.exitCode, 0);
    QCOMPARE(oneOff.report.filter(QRegularExpression("^open ")), QStringList("open 0"));
    QVERIFY2(!QString::fromUtf8(oneOff.err).contains("Session"), oneOff.err.constData());
    QCOMPARE(readFile(sessionFilePath()), recorded);

    // Nor does it take the session's drives or device.
    const Run plain = runScripted({}, QString());
    QCOMPARE(plain.report.filter(QRegularExpression("^(open|slot0) ")),
             QStringList(emptySlotLine(0)));

    const Run next = runScripted({"--restore"}, QString());
    QCOMPARE(next.report.filter(QRegularExpression("^open ")), QStringList("open 1"));
    QCOMPARE(next.report.filter(QRegularExpression("^slot")),
             QStringList({slotLine(0, "WORK", "work.h8d"), emptySlotLine(1), emptySlotLine(2),
                          emptySlotLine(3)}));
}

// The device last opened is that of an earlier run until this one opens one: a start whose device
// was not attached must not make the next --restore forget it.
void TestSession::deviceOfAnEarlierRunIsKept()
{
    reopenWindow();
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    Session recorded;
    QString error;
    QVERIFY(readSession(recorded, &error));
    QCOMPARE(recorded.images[0], QFileInfo(path).canonicalFilePath());
    QCOMPARE(recorded.device, QStringLiteral("H89LINK0"));
}

QTEST_MAIN(TestSession)
#include "tst_session.moc"
