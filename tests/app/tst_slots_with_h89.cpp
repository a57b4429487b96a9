// The drive slots with the scripted H89 on the link: what the operator loads is what the H89
// reads, what the H89 writes reaches the file the operator saves, and the H89 is served while a
// dialog waits for the operator.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <QLineEdit>
#include <memory>

#include "app/dorvane.h"
#include "app/options.h"
#include "dialog_driver.h"
#include "h89_exchanges.h"
#include "h89_packets.h"
#include "scripted_device.h"
#include "slot_fixture.h"
#include "unwritten_fifo.h"

using namespace H89Exchanges;
using namespace H89Packets;
using namespace SlotFixture;

class TestSlotsWithH89 : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadedDiskIsServedAndUnloadedIsNot();
    void cancelledLoadKeepsServingTheWrittenDisk();
    void refusedFifoKeepsServingTheWrittenDisk();
    void servedWhileADialogIsOpen_data();
    void servedWhileADialogIsOpen();
    void notServedWhileItsJournalQuestionIsOpen();
    void startOpensTheDeviceOnceTheDrivesAreLoaded();
    void writeDuringSaveDialogIsSaved();
    void operatorAndH89EndToEnd();
};

void TestSlotsWithH89::init()
{
    start(Device::Opened);
}

void TestSlotsWithH89::cleanup()
{
    stop();
}

void TestSlotsWithH89::loadedDiskIsServedAndUnloadedIsNot()
{
    QCOMPARE(h89Read(1, 9), statusNotLoaded());

    const QByteArray disk = diskBytes(Disk());
    QVERIFY(load(1, writeFile("disk.h8d", disk)));
    QCOMPARE(h89Read(1, 9), sectorReply(disk.mid(9 * 256, 256)));
    // The other units stay empty.
    QCOMPARE(h89Read(0, 9), statusNotLoaded());

    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressDiscard);
    QTest::mouseClick(unloadButton(*window, 1), Qt::LeftButton);
    QCOMPARE(h89Read(1, 9), statusNotLoaded());
}

void TestSlotsWithH89::cancelledLoadKeepsServingTheWrittenDisk()
{
    QVERIFY(load(0, writeFile("disk.h8d", diskBytes(Disk()))));
    const QByteArray written = sectorBytes('h', 3);
    QCOMPARE(h89Write(0, 3, written), statusOk() + statusOk());

    DialogDriver driver;
    driver.chooseFile(QString());
    QTest::mouseClick(loadButton(*window, 0), Qt::LeftButton);
    QCOMPARE(driver.seen().size(), 1);

    QCOMPARE(h89Read(0, 3), sectorReply(written));
}

// A FIFO is no disk: the load refuses it without waiting for a writer, and the disk in the drive,
// with what the H89 wrote to it, goes on being served.
void TestSlotsWithH89::refusedFifoKeepsServingTheWrittenDisk()
{
    QVERIFY(load(0, writeFile("disk.h8d", diskBytes(Disk()))));
    const QByteArray written = sectorBytes('f', 6);
    QCOMPARE(h89Write(0, 6, written), statusOk() + statusOk());
    H8DImage *const image = window->drives.images[0];
    const QStringList before = fields(*window, 0);

    UnwrittenFifo fifo(QDir::current().absoluteFilePath("fifo.h8d"));
    QVERIFY(fifo.made());
    QCOMPARE(window->loadImageFile(0, QDir::current().absoluteFilePath("fifo.h8d")), -1);

    QCOMPARE(window->drives.images[0], image);
    QCOMPARE(fields(*window, 0), before);
    QCOMPARE(h89Read(0, 6), sectorReply(written));
}

void TestSlotsWithH89::servedWhileADialogIsOpen_data()
{
    QTest::addColumn<bool>("unload");
    QTest::newRow("open-file dialog") << false;
    QTest::newRow("unload question") << true;
}

void TestSlotsWithH89::servedWhileADialogIsOpen()
{
    QFETCH(bool, unload);
    const QByteArray before = diskBytes(Disk());
    QVERIFY(load(2, writeFile("before.h8d", before)));
    Disk next;
    next.seed = 5;
    const QString nextPath = writeFile("next.h8d", diskBytes(next));

    // The H89 asks while the operator has not yet answered; the answer waits for its reply.
    DialogDriver driver;
    if (unload)
        driver.answerQuestion(DialogDriver::PressDiscard);
    else
        driver.chooseFile(nextPath);
    driver.whileOpen([](QWidget *) { queueRead(2, 9); }, readAnswered);
    QTest::mouseClick(unload ? unloadButton(*window, 2) : loadButton(*window, 2), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(driver.seen()[0].conditionMet);
    QCOMPARE(driver.seen()[0].accepted, !unload);
    // Served from the disk the slot held while the dialog was open.
    QCOMPARE(ScriptedDevice::written(), sectorReply(before.mid(9 * 256, 256)));
    // And after the answer, from what the answer put there.
    QCOMPARE(h89Read(2, 9),
             unload ? statusNotLoaded() : sectorReply(diskBytes(next).mid(9 * 256, 256)));
}

// Neither the file as loaded nor the image with the journal's writes is the disk until the
// operator answers: the H89 gets "not loaded" meanwhile, and the answer's disk after it.
void TestSlotsWithH89::notServedWhileItsJournalQuestionIsOpen()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(2, path));
    const QByteArray written = sectorBytes('j', 9);
    QCOMPARE(h89Write(2, 9, written), statusOk() + statusOk());
    reopenWindow();

    DialogDriver driver;
    driver.chooseFile(path);
    driver.answerQuestion(DialogDriver::PressAccept);
    driver.whileOpen([](QWidget *) { queueRead(2, 9); }, readAnswered);
    QTest::mouseClick(loadButton(*window, 2), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 2);
    QCOMPARE(driver.seen()[1].informativeText, "Restore them into the loaded image?");
    QVERIFY(driver.seen()[1].conditionMet);
    QCOMPARE(ScriptedDevice::written(), statusNotLoaded());
    QCOMPARE(h89Read(2, 9), sectorReply(written));
}

// A start loads every drive the command line names, questions and all, before it opens the
// device: the H89 is never answered for a drive whose disk is still to come. Its read that comes
// while PC0's journal question is open waits in the chip, and is served from PC1's disk after.
void TestSlotsWithH89::startOpensTheDeviceOnceTheDrivesAreLoaded()
{
    Options options;
    options.images[0] = writeFile("work.h8d", diskBytes(Disk()));
    Disk master;
    master.seed = 4;
    const QByteArray masterBytes = diskBytes(master);
    options.images[1] = writeFile("master.h8d", masterBytes);
    options.device = QStringLiteral("H89LINK0");
    QVERIFY(load(0, options.images[0]));
    QCOMPARE(h89Write(0, 5, sectorBytes('w', 5)), statusOk() + statusOk());
    // The next start, the device not yet open.
    window.reset();
    window = std::make_unique<Dorvane>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressAccept);
    QElapsedTimer open;
    driver.whileOpen(
        [&open](QWidget *) {
            open.start();
            queueRead(1, 9);
        },
        // Long enough for a poll of an open device to serve it many times over.
        [&open] { return readAnswered() || open.hasExpired(300); });
    configureWindow(*window, options);
    QCOMPARE(startWindow(*window, options), 0);

    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(window->link.deviceOpen);
    QVERIFY(QTest::qWaitFor(readAnswered, 5000));
    QCOMPARE(ScriptedDevice::written(), sectorReply(masterBytes.mid(9 * 256, 256)));
}

void TestSlotsWithH89::writeDuringSaveDialogIsSaved()
{
    const QByteArray disk = diskBytes(Disk());
    QVERIFY(load(3, writeFile("disk.h8d", disk)));
    const QByteArray late = sectorBytes('L', 7);
    const QString target = QDir::current().absoluteFilePath("saved.h8d");

    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(target);
    driver.whileOpen([late](QWidget *) { queueWrite(3, 7, late); }, writeAnswered);
    QTest::mouseClick(unloadButton(*window, 3), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 2);
    QVERIFY(driver.seen()[1].conditionMet && driver.seen()[1].accepted);
    QCOMPARE(ScriptedDevice::written(), statusOk() + statusOk());
    QByteArray expected = disk;
    expected.replace(7 * 256, 256, late);
    QVERIFY(readFile(target) == expected);
    QVERIFY(!window->drives.images[3]);
}

void TestSlotsWithH89::operatorAndH89EndToEnd()
{
    const QByteArray original = diskBytes(Disk());
    const QString originalPath = writeFile("original.h8d", original);
    QVERIFY(load(0, originalPath));
    QCOMPARE(window->imageEdit[0]->text(), QStringLiteral("original.h8d"));

    // The H89 reads the label sector, then writes two sectors.
    QCOMPARE(h89Read(0, 9), sectorReply(original.mid(9 * 256, 256)));
    const QByteArray sector3 = sectorBytes('3', 30);
    const QByteArray sector4 = sectorBytes('4', 40);
    QCOMPARE(h89Write(0, 3, sector3), statusOk() + statusOk());
    QCOMPARE(h89Write(0, 4, sector4), statusOk() + statusOk());

    const QString savedPath = QDir::current().absoluteFilePath("new.h8d");
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(savedPath);
    QTest::mouseClick(unloadButton(*window, 0), Qt::LeftButton);
    QCOMPARE(driver.seen().size(), 2);

    const QByteArray saved = readFile(savedPath);
    QCOMPARE(saved.size(), original.size());
    QList<int> changed;
    for (int sector = 0; sector < saved.size() / 256; ++sector)
        if (saved.mid(sector * 256, 256) != original.mid(sector * 256, 256))
            changed.append(sector);
    QCOMPARE(changed, QList<int>({3, 4}));
    QVERIFY(saved.mid(3 * 256, 256) == sector3);
    QVERIFY(saved.mid(4 * 256, 256) == sector4);
    // The file that was loaded is untouched; only the save wrote the H89's sectors.
    QVERIFY(readFile(originalPath) == original);
    QCOMPARE(h89Read(0, 3), statusNotLoaded());
}

QTEST_MAIN(TestSlotsWithH89)
#include "tst_slots_with_h89.moc"
