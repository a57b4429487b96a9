// Unattended saves on the scripted clock: a drive is saved once the H89 has left it alone for the
// quiet period, not while its writes keep coming, writes restored from a journal wait for the
// period as well, and a save that failed is a line, even with a window to show a box, and is
// tried again after the period and not before.
#include <QDir>
#include <QFile>
#include <QtTest>

#include <optional>

#include "app/dorvane.h"
#include "dialog_driver.h"
#include "h89_exchanges.h"
#include "h89_packets.h"
#include "scripted_device.h"
#include "service/unattended_saves.h"
#include "slot_fixture.h"

using namespace H89Exchanges;
using namespace H89Packets;
using namespace SlotFixture;

namespace {

// The lines written while a test runs: the account, and the warnings a failed save becomes.
QStringList seenLines;
QtMessageHandler previousHandler = nullptr;

void keepLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        seenLines.append(QStringLiteral("warning: ") + message);
    else if (type == QtDebugMsg)
        seenLines.append(message);
    else
        previousHandler(type, context, message);
}

int linesStarting(const QString &start)
{
    return int(
        seenLines.filter(QRegularExpression('^' + QRegularExpression::escape(start))).size());
}

constexpr int kQuietSeconds = 2;
constexpr int kQuietMs = kQuietSeconds * 1000;

} // namespace

class UnattendedSavesTest : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void savedOnlyOnceQuiet();
    void restoredWritesWaitForTheQuietPeriod();
    void failedSaveRetriedAfterPeriod_data();
    void failedSaveRetriedAfterPeriod();

private:
    QByteArray disk;
};

void UnattendedSavesTest::init()
{
    start(Device::Opened);
    seenLines.clear();
    previousHandler = qInstallMessageHandler(keepLine);
    disk = diskBytes(Disk());
}

void UnattendedSavesTest::cleanup()
{
    qInstallMessageHandler(previousHandler);
    stop();
}

void UnattendedSavesTest::savedOnlyOnceQuiet()
{
    const QString path = writeFile("work.h8d", disk);
    QCOMPARE(window->loadImageFile(1, path), 0);
    UnattendedSaves saves(window->drives, kQuietSeconds);
    const QByteArray first = sectorBytes('a', 3);
    const QByteArray second = sectorBytes('b', 4);

    // Writes that keep coming, each within the quiet period of the one before.
    QCOMPARE(h89Write(1, 20, first), statusOk() + statusOk());
    ScriptedDevice::advanceMs(kQuietMs - 100);
    saves.check();
    QCOMPARE(h89Write(1, 21, second), statusOk() + statusOk());
    ScriptedDevice::advanceMs(kQuietMs - 100);
    saves.check();
    QCOMPARE(readFile(path), disk);
    QCOMPARE(linesStarting("PC1 saved to "), 0);

    // Quiet for the whole period since the last write: saved, byte for byte, once.
    ScriptedDevice::advanceMs(100);
    saves.check();
    QByteArray expected = disk;
    expected.replace(20 * 256, 256, first);
    expected.replace(21 * 256, 256, second);
    QCOMPARE(readFile(path), expected);
    QCOMPARE(linesStarting("PC1 saved to "), 1);
    QVERIFY(!window->drives.hasUnsavedWrites(1));
    ScriptedDevice::advanceMs(kQuietMs * 3);
    saves.check();
    QCOMPARE(linesStarting("PC1 saved to "), 1);

    // The drive serves on, and its next write waits for its own quiet period.
    QCOMPARE(h89Read(1, 20), sectorReply(first));
    QCOMPARE(h89Write(1, 22, first), statusOk() + statusOk());
    ScriptedDevice::advanceMs(kQuietMs - 1);
    saves.check();
    QCOMPARE(linesStarting("PC1 saved to "), 1);
    // Its own timer looks without being asked.
    ScriptedDevice::advanceMs(1);
    QTRY_COMPARE(linesStarting("PC1 saved to "), 2);
}

// The H89 wrote nothing since this start: the writes the load restored are as fresh as any, and
// the drive may be in use still.
void UnattendedSavesTest::restoredWritesWaitForTheQuietPeriod()
{
    const QString path = writeFile("work.h8d", disk);
    QCOMPARE(window->loadImageFile(2, path), 0);
    const QByteArray written = sectorBytes('r', 8);
    QCOMPARE(h89Write(2, 11, written), statusOk() + statusOk());
    ScriptedDevice::advanceMs(kQuietMs * 5);
    reopenWindow();
    QCOMPARE(window->loadImageFile(2, path), 0);
    QVERIFY(window->drives.hasUnsavedWrites(2));

    UnattendedSaves saves(window->drives, kQuietSeconds);
    saves.check();
    ScriptedDevice::advanceMs(kQuietMs - 1);
    saves.check();
    QCOMPARE(readFile(path), disk);
    QCOMPARE(linesStarting("PC2 saved to "), 0);
    ScriptedDevice::advanceMs(1);
    saves.check();
    QByteArray expected = disk;
    expected.replace(11 * 256, 256, written);
    QCOMPARE(readFile(path), expected);
    QCOMPARE(linesStarting("PC2 saved to "), 1);
}

void UnattendedSavesTest::failedSaveRetriedAfterPeriod_data()
{
    QTest::addColumn<bool>("withWindow");
    QTest::newRow("no window") << false;
    // Nobody asked for the save at that moment: a box would hold the serving until someone came.
    QTest::newRow("with a window") << true;
}

void UnattendedSavesTest::failedSaveRetriedAfterPeriod()
{
    QFETCH(bool, withWindow);
    // Dialogs wait for an answer while it lives, as at a window; it answers no box: one that
    // comes is recorded and closed.
    std::optional<DialogDriver> boxes;
    if (withWindow)
        boxes.emplace();
    QVERIFY(QDir().mkdir("disks"));
    const QString path = writeFile("disks/work.h8d", disk);
    QCOMPARE(window->loadImageFile(0, path), 0);
    UnattendedSaves saves(window->drives, kQuietSeconds);
    const QByteArray written = sectorBytes('c', 5);
    QCOMPARE(h89Write(0, 7, written), statusOk() + statusOk());

    // The disk's folder is gone (a USB stick pulled, say): the save cannot be made.
    QVERIFY(QDir().rename("disks", "away"));
    ScriptedDevice::advanceMs(kQuietMs);
    saves.check();
    const QString failed = QStringLiteral("warning: PC0: the image was not saved to ") + path;
    QCOMPARE(linesStarting(failed), 1);
    QVERIFY(window->drives.hasUnsavedWrites(0));

    // Looked at again and again within the period: not tried.
    for (int i = 0; i < 4; ++i) {
        ScriptedDevice::advanceMs(kQuietMs / 4 - 1);
        saves.check();
    }
    QCOMPARE(linesStarting(failed), 1);
    // A period after the failure: tried again, and failing again, once.
    ScriptedDevice::advanceMs(4);
    saves.check();
    saves.check();
    QCOMPARE(linesStarting(failed), 2);

    // The folder back: the next try saves.
    QVERIFY(QDir().rename("away", "disks"));
    ScriptedDevice::advanceMs(kQuietMs);
    saves.check();
    QCOMPARE(linesStarting(failed), 2);
    QCOMPARE(linesStarting("PC0 saved to "), 1);
    QByteArray expected = disk;
    expected.replace(7 * 256, 256, written);
    QCOMPARE(readFile(path), expected);
    if (boxes)
        QCOMPARE(boxes->seen().size(), 0);
}

QTEST_MAIN(UnattendedSavesTest)
#include "tst_unattended_saves.moc"
