// One image file in the drives of one Dorvane: a second Dorvane, the program's own main() in a
// child process, and the window of the test share the state folder and so the drive locks.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <csignal>

#include "app/dorvane.h"
#include "dialog_driver.h"
#include "program_run.h"
#include "slot_fixture.h"
#include "state/state_folder.h"

using namespace SlotFixture;

namespace {

// A Dorvane with `path` in its PC0 that serves on until it is killed; its report file exists
// once its drives are loaded.
class OtherDorvane
{
public:
    explicit OtherDorvane(const QString &path)
    {
        const QString report = QDir::current().absoluteFilePath(QStringLiteral("other.report"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("DORVANE_TEST_STAY"), QStringLiteral("1"));
        ProgramRun::addScriptedStart(environment, report, QString(), QString());
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral(DORVANE_SCRIPTED_PROGRAM), {QStringLiteral("--pc0"), path});
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(report) && process.state() != QProcess::NotRunning &&
               waited.elapsed() < ProgramRun::kProcessTimeoutMs)
            QTest::qWait(20);
        serving = QFile::exists(report) && process.state() == QProcess::Running;
    }
    ~OtherDorvane() { kill(); }

    OtherDorvane(const OtherDorvane &) = delete;
    OtherDorvane &operator=(const OtherDorvane &) = delete;

    // Killed as a crash or the OOM killer would: nothing of its own runs to let go of anything.
    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(ProgramRun::kProcessTimeoutMs);
    }

    bool serving = false;

private:
    QProcess process;
};

ProgramRun::Run startWith(const QString &path)
{
    const QString report = QDir::current().absoluteFilePath(QStringLiteral("start.report"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    ProgramRun::addScriptedStart(environment, report, QString(), QString());
    return ProgramRun::run(QStringLiteral(DORVANE_SCRIPTED_PROGRAM),
                           {QStringLiteral("--pc1"), path}, environment, QDir::currentPath());
}

QStringList driveLocks()
{
    return QDir(stateFolderPath()).entryList({QStringLiteral("*.drive-lock")}, QDir::Files);
}

} // namespace

class TestImageLock : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init()
    {
        // Those that the Dorvanes killed by earlier cases left.
        for (const QString &lock : driveLocks())
            QFile::remove(QDir(stateFolderPath()).filePath(lock));
        start();
    }
    void cleanup() { stop(); }

    void diskInAnotherDorvaneIsRefused_data();
    void diskInAnotherDorvaneIsRefused();
    void killedDorvaneLetsGoAtOnce();
    void startFindsTheDiskInADrive_data();
    void startFindsTheDiskInADrive();
};

void TestImageLock::diskInAnotherDorvaneIsRefused_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Load") << QStringLiteral("load");
    // The drive would be the other Dorvane's file from then on, and either save would undo the
    // other's writes.
    QTest::newRow("Save As") << QStringLiteral("save as");
    QTest::newRow("the save of an Unload") << QStringLiteral("unload");
}

void TestImageLock::diskInAnotherDorvaneIsRefused()
{
    QFETCH(QString, action);
    const QByteArray bytes = diskBytes(Disk());
    const QString path = writeFile("disk.h8d", bytes);
    OtherDorvane other(path);
    QVERIFY(other.serving);
    // The drive holds a disk of its own, which a refusal leaves in it.
    Disk ownDisk;
    ownDisk.seed = 5;
    ownDisk.label = "OWN DISK";
    QVERIFY(load(1, writeFile("own.h8d", diskBytes(ownDisk))));
    H8DImage *const image = window->drives.images[1];
    const QStringList before = fields(*window, 1);

    QList<DialogDriver::Seen> seen;
    {
        DialogDriver driver;
        if (action == QLatin1String("unload"))
            driver.answerQuestion(DialogDriver::PressSave);
        driver.chooseFile(path);
        driver.answerQuestion(DialogDriver::PressOk);
        if (action == QLatin1String("load"))
            QTest::mouseClick(loadButton(*window, 1), Qt::LeftButton);
        else if (action == QLatin1String("save as"))
            window->saveAsAction[1]->trigger();
        else
            QTest::mouseClick(unloadButton(*window, 1), Qt::LeftButton);
        seen = driver.seen();
    }

    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.last().className, QStringLiteral("QMessageBox"));
    QCOMPARE(seen.last().caption, QStringLiteral("Dorvane"));
    QCOMPARE(seen.last().icon, QMessageBox::Warning);
    QCOMPARE(seen.last().text, QStringLiteral("PC1: disk.h8d is in a drive of another Dorvane."));
    QCOMPARE(window->drives.images[1], image);
    QCOMPARE(fields(*window, 1), before);
    QVERIFY(readFile(path) == bytes);
}

void TestImageLock::killedDorvaneLetsGoAtOnce()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    OtherDorvane other(path);
    QVERIFY(other.serving);
    QCOMPARE(driveLocks().size(), 1);
    other.kill();
    // Its lock file is still there, and locks nothing: the load takes it with no wait, question
    // or box.
    QCOMPARE(driveLocks().size(), 1);
    QVERIFY(load(2, path));
    QVERIFY(window->drives.images[2] && window->drives.images[2]->hasDisk());
}

void TestImageLock::startFindsTheDiskInADrive_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("still in the drive") << QString() << 2;
    // Each way the disk leaves the drive lets go of its lock.
    QTest::newRow("unloaded") << QStringLiteral("unload") << 0;
    QTest::newRow("another disk loaded in its place") << QStringLiteral("replace") << 0;
    QTest::newRow("the window closed") << QStringLiteral("close") << 0;
}

void TestImageLock::startFindsTheDiskInADrive()
{
    QFETCH(QString, then);
    QFETCH(int, exitCode);
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    if (then == QLatin1String("unload")) {
        DialogDriver driver;
        driver.answerQuestion(DialogDriver::PressDiscard);
        QTest::mouseClick(unloadButton(*window, 0), Qt::LeftButton);
        QVERIFY(!window->drives.images[0]);
    } else if (then == QLatin1String("replace")) {
        Disk otherDisk;
        otherDisk.seed = 3;
        QVERIFY(load(0, writeFile("other.h8d", diskBytes(otherDisk))));
    } else if (then == QLatin1String("close")) {
        window.reset();
    }

    const ProgramRun::Run run = startWith(path);
    QCOMPARE(run.exitCode, exitCode);
    const QList<QByteArray> lines = run.err.split('\n');
    QCOMPARE(
        lines.contains("dorvane: " + QFile::encodeName(path) + " is in a drive of another Dorvane"),
        exitCode == 2);
    // What was let go left no lock file behind; the drive that still holds the disk keeps one.
    QCOMPARE(driveLocks().size(), then.isEmpty() ? 1 : then == QLatin1String("replace") ? 1 : 0);
}

QTEST_MAIN(TestImageLock)
#include "tst_image_lock.moc"
