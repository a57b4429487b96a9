// The window's side of the USB link: the device list built at start-up, opening the device the
// operator picks, and sending bytes, over the scripted device.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

#include <memory>

#include "app/dorvane.h"
#include "debug_capture.h"
#include "h89_packets.h"
#include "scripted_device.h"

using ScriptedDevice::Call;

class UsbLinkTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void enumeration_data();
    void enumeration();
    void enumerationFailures_data();
    void enumerationFailures();

    void openDevice();
    void openFailure();
    void pickingListItemOpensThatDevice();
    void choosingAgainClosesTheOpenDevice();

    void sendData_data();
    void sendData();
    void sendDataStatusQueryFails_data();
    void sendDataStatusQueryFails();

    void destructionClosesOpenedDeviceOnly_data();
    void destructionClosesOpenedDeviceOnly();
    void idleWithoutDeviceMakesNoDriverCall();
    void pollTimerRunsOnlyWhileDeviceOpen();
    void pollSleepsWhileQuiet();
    void pollKeepsGoingWithoutNotice_data();
    void pollKeepsGoingWithoutNotice();
};

static QStringList itemsOf(QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

void UsbLinkTest::init()
{
    ScriptedDevice::reset();
}

void UsbLinkTest::enumeration_data()
{
    QTest::addColumn<QList<QByteArray>>("serials");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("line");

    QTest::newRow("no device") << QList<QByteArray>() << QStringList() << "Number of devices is 0";
    QTest::newRow("three, in list order")
        << QList<QByteArray>{"FTB2", "A1", "FT9ZQ3"} << QStringList{"FTB2", "A1", "FT9ZQ3"}
        << "Number of devices is 3";
    // A serial that fills its 16-byte field leaves no terminating zero behind it.
    QTest::newRow("16-character serial")
        << QList<QByteArray>{"0123456789ABCDEF"} << QStringList{"0123456789ABCDEF"}
        << "Number of devices is 1";
}

void UsbLinkTest::enumeration()
{
    QFETCH(QList<QByteArray>, serials);
    QFETCH(QStringList, items);
    QFETCH(QString, line);

    ScriptedDevice::setSerialNumbers(serials);
    DebugCapture debug;
    Dorvane window;

    QCOMPARE(debug.lines(), QStringList{line});
    QCOMPARE(window.link.numDevs, int(serials.size()));
    QCOMPARE(itemsOf(window.form->selectDeviceComboBox), items);
    QCOMPARE(window.link.deviceInfoList == nullptr, serials.isEmpty());
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::GetDeviceInfoList), serials.isEmpty() ? 0 : 1);
    QVERIFY(!window.link.deviceOpen);
}

void UsbLinkTest::enumerationFailures_data()
{
    QTest::addColumn<int>("failing");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("numDevs");

    QTest::newRow("count fails") << int(ScriptedDevice::CreateDeviceInfoList) << QStringList() << 0;
    QTest::newRow("list fails") << int(ScriptedDevice::GetDeviceInfoList)
                                << QStringList{"Number of devices is 2"} << 2;
}

void UsbLinkTest::enumerationFailures()
{
    QFETCH(int, failing);
    QFETCH(QStringList, lines);
    QFETCH(int, numDevs);

    ScriptedDevice::setSerialNumbers({"FT01", "FT02"});
    ScriptedDevice::failCall(Call(failing), FT_OTHER_ERROR);
    DebugCapture debug;
    Dorvane window;

    // Whichever call fails, the list shows no device: never nodes the driver did not fill.
    QCOMPARE(debug.lines(), lines);
    QCOMPARE(window.link.numDevs, numDevs);
    QCOMPARE(window.form->selectDeviceComboBox->count(), 0);
    QCOMPARE(window.link.ftStatus, FT_STATUS(FT_OTHER_ERROR));
}

void UsbLinkTest::openDevice()
{
    ScriptedDevice::setSerialNumbers({"FT01", "FT02"});
    Dorvane window;
    DebugCapture debug;

    window.selectDevice(1);

    QVERIFY(ScriptedDevice::isOpen(1));
    QVERIFY(!ScriptedDevice::isOpen(0));
    QVERIFY(window.link.ftHandle);
    QCOMPARE(window.link.ftStatus, FT_STATUS(FT_OK));
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open OK"));
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::SetTimeouts), 1);
    QCOMPARE(ScriptedDevice::readTimeout(), ULONG(250));
    QCOMPARE(ScriptedDevice::writeTimeout(), ULONG(250));
    // The open says nothing. The session it records says where, the first time its file is made
    // (the test's state folder starts empty on a clean build).
    QStringList lines = debug.lines();
    lines.removeIf([](const QString &line) {
        return line.startsWith(QStringLiteral("Session recorded in a new file: "));
    });
    QCOMPARE(lines, QStringList());
}

void UsbLinkTest::openFailure()
{
    ScriptedDevice::setSerialNumbers({"FT01"});
    Dorvane window;
    ScriptedDevice::failCall(ScriptedDevice::Open, FT_DEVICE_NOT_OPENED);
    DebugCapture debug;

    window.selectDevice(0);

    QCOMPARE(debug.lines(), QStringList{"FT_Open failed"});
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(window.link.ftStatus, FT_STATUS(FT_DEVICE_NOT_OPENED));
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open Failed"));
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::SetTimeouts), 0);

    // With no device open the poll stays idle.
    ScriptedDevice::clearCalls();
    window.getCommand();
    QCOMPARE(ScriptedDevice::totalCalls(), 0);
}

void UsbLinkTest::pickingListItemOpensThatDevice()
{
    ScriptedDevice::setSerialNumbers({"FT01", "FT02", "FT03"});
    Dorvane window;
    QComboBox *combo = window.form->selectDeviceComboBox;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // The operator steps down the list: each item they pick is opened by its position.
    QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentIndex(), 1);
    QVERIFY(ScriptedDevice::isOpen(1));

    QTest::keyClick(combo, Qt::Key_Down);
    QVERIFY(ScriptedDevice::isOpen(2));
    QVERIFY(!ScriptedDevice::isOpen(1));

    // Picking the item already shown, from the list's popup, opens it again, as after a failed
    // open.
    const int opens = ScriptedDevice::calls(ScriptedDevice::Open);
    combo->showPopup();
    QAbstractItemView *list = combo->view();
    QVERIFY(QTest::qWaitForWindowExposed(list->window()));
    const QRect item = list->visualRect(combo->model()->index(2, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Open), opens + 1);
    QCOMPARE(combo->currentIndex(), 2);
    QVERIFY(ScriptedDevice::isOpen(2));
}

void UsbLinkTest::choosingAgainClosesTheOpenDevice()
{
    ScriptedDevice::setSerialNumbers({"FT01", "FT02"});
    Dorvane window;

    window.selectDevice(0);
    window.selectDevice(0);
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(ScriptedDevice::openDevices(), 1);

    window.selectDevice(1);
    QVERIFY(window.link.deviceOpen);
    QVERIFY(ScriptedDevice::isOpen(1));
    QCOMPARE(ScriptedDevice::openDevices(), 1);

    // A failed open after a good one leaves nothing open and nothing to close twice.
    ScriptedDevice::failCall(ScriptedDevice::Open, FT_DEVICE_NOT_FOUND, 1);
    window.selectDevice(0);
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(ScriptedDevice::openDevices(), 0);
    QCOMPARE(window.link.ftHandle, nullptr);
}

void UsbLinkTest::sendData_data()
{
    QTest::addColumn<int>("writeAllowance");
    QTest::addColumn<bool>("writeFails");
    QTest::addColumn<QByteArray>("recorded");
    QTest::addColumn<QStringList>("lines");

    const QByteArray reply = H89Packets::statusOk();
    QTest::newRow("written") << -1 << false << reply
                             << QStringList{"\tRxBytes = 3, TxBytes = 0",
                                            "\t Write OK, 12 bytes (12)",
                                            "\tBytes Offered: 12, Bytes Written = 0xc"};
    QTest::newRow("write fails") << -1 << true << QByteArray()
                                 << QStringList{"\tRxBytes = 3, TxBytes = 0",
                                                "\tBytes Offered: 12, Bytes Written = 0x0"};
    QTest::newRow("short write") << 5 << false << reply.left(5)
                                 << QStringList{"\tRxBytes = 3, TxBytes = 0",
                                                "\tBytes Offered: 12, Bytes Written = 0x5"};
}

void UsbLinkTest::sendData()
{
    QFETCH(int, writeAllowance);
    QFETCH(bool, writeFails);
    QFETCH(QByteArray, recorded);
    QFETCH(QStringList, lines);

    ScriptedDevice::setSerialNumbers({"FT01"});
    Dorvane window;
    window.selectDevice(0);
    // A former write's count must not show through a failed one.
    window.server.sendData(window.server.statusOk, kStatusReplySize);
    ScriptedDevice::clearWrites();
    ScriptedDevice::arrive("abc");
    if (writeFails)
        ScriptedDevice::failCall(ScriptedDevice::Write, FT_IO_ERROR, 1);
    ScriptedDevice::limitWrites(writeAllowance);
    window.link.deviceOpen = false;
    DebugCapture debug;

    window.server.sendData(window.server.statusOk, kStatusReplySize);

    QCOMPARE(debug.lines(), lines);
    QCOMPARE(ScriptedDevice::written().toHex(' '), recorded.toHex(' '));
    QCOMPARE(ScriptedDevice::writes().size(), recorded.isEmpty() ? 0 : 1);
    // The status query after the write succeeded, so the device counts as open again.
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.link.ftStatus, FT_STATUS(FT_OK));
}

void UsbLinkTest::sendDataStatusQueryFails_data()
{
    QTest::addColumn<bool>("deviceOpen");
    QTest::newRow("device open") << true;
    QTest::newRow("device not open") << false;
}

void UsbLinkTest::sendDataStatusQueryFails()
{
    QFETCH(bool, deviceOpen);

    ScriptedDevice::setSerialNumbers({"FT01"});
    Dorvane window;
    window.selectDevice(0);
    window.link.deviceOpen = deviceOpen;
    ScriptedDevice::failCall(ScriptedDevice::GetStatus, FT_IO_ERROR, 2);
    DebugCapture debug;

    window.server.sendData(window.server.statusOk, kStatusReplySize);

    QCOMPARE(debug.lines(), QStringList{"\n\tsendData(): status = 4\n"});
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Write), 0);
    QVERIFY(ScriptedDevice::writes().isEmpty());
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::GetStatus), 2);
    QCOMPARE(window.link.deviceOpen, deviceOpen);
}

void UsbLinkTest::destructionClosesOpenedDeviceOnly_data()
{
    QTest::addColumn<bool>("open");
    QTest::newRow("device opened") << true;
    QTest::newRow("no device opened") << false;
}

void UsbLinkTest::destructionClosesOpenedDeviceOnly()
{
    QFETCH(bool, open);

    ScriptedDevice::setSerialNumbers({"FT01"});
    {
        Dorvane window;
        if (open)
            window.selectDevice(0);
    }
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Close), open ? 1 : 0);
    QCOMPARE(ScriptedDevice::openDevices(), 0);
}

void UsbLinkTest::idleWithoutDeviceMakesNoDriverCall()
{
    ScriptedDevice::setSerialNumbers({"FT01"});
    Dorvane window;
    ScriptedDevice::arrive(H89Packets::command(kCommandReadSector, 5, 256, 1));
    ScriptedDevice::clearCalls();
    DebugCapture debug;

    // Let the poll timer run for a while, as an idle window would.
    window.timtic();
    QTest::qWait(50);

    QCOMPARE(ScriptedDevice::totalCalls(), 0);
    QCOMPARE(ScriptedDevice::pending(), 12);
    QCOMPARE(debug.lines(), QStringList());
}

void UsbLinkTest::pollTimerRunsOnlyWhileDeviceOpen()
{
    ScriptedDevice::setSerialNumbers({"FT01"});
    Dorvane window;
    QVERIFY(!window.link.pollTimer->isActive());

    ScriptedDevice::failCall(ScriptedDevice::Open, FT_DEVICE_NOT_OPENED, 1);
    window.selectDevice(0);
    QVERIFY(!window.link.pollTimer->isActive());

    // The open starts the poll at once, and the event loop alone serves what the H89 sends.
    window.selectDevice(0);
    QVERIFY(window.link.pollTimer->isActive());
    QCOMPARE(window.link.pollTimer->interval(), 0);
    ScriptedDevice::arrive(H89Packets::command(kCommandReadSector, 5, 256, 1));
    QTRY_COMPARE(ScriptedDevice::writes(), QList<QByteArray>{H89Packets::statusNotLoaded()});

    // A failed open of another choice leaves nothing to poll.
    ScriptedDevice::failCall(ScriptedDevice::Open, FT_DEVICE_NOT_OPENED, 1);
    window.selectDevice(0);
    QVERIFY(!window.link.pollTimer->isActive());
}

// Runs the event loop's ready work a number of times without waiting for anything: a 0 ms timer
// that runs fires each time, a stopped one never.
static void runIdleLoop()
{
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
}

void UsbLinkTest::pollSleepsWhileQuiet()
{
    ScriptedDevice::setSerialNumbers({"FT01"});
    ScriptedDevice::offerEventNotification(true);
    Dorvane window;
    window.selectDevice(0);
    QVERIFY(ScriptedDevice::notifiedFd() >= 0);

    // The first poll finds nothing and the window sleeps: no more driver calls however long the
    // event loop runs.
    QVERIFY(window.link.pollTimer->isActive());
    runIdleLoop();
    QVERIFY(!window.link.pollTimer->isActive());
    const int queries = ScriptedDevice::calls(Call::GetStatus);
    QCOMPARE(queries, 1);
    runIdleLoop();
    QCOMPARE(ScriptedDevice::calls(Call::GetStatus), queries);

    // A command wakes it, is served, and the poll sleeps again once the queue is empty.
    ScriptedDevice::arrive(H89Packets::command(kCommandReadSector, 5, 256, 1));
    QTRY_COMPARE(ScriptedDevice::writes(), QList<QByteArray>{H89Packets::statusNotLoaded()});
    QTRY_VERIFY(!window.link.pollTimer->isActive());
    const int afterCommand = ScriptedDevice::calls(Call::GetStatus);
    runIdleLoop();
    QCOMPARE(ScriptedDevice::calls(Call::GetStatus), afterCommand);

    // So does the device's loss, which the sleeping window must not miss.
    DebugCapture debug;
    ScriptedDevice::unplug(0);
    QTRY_VERIFY(window.link.deviceWatchTimer->isActive());
    QVERIFY(debug.lines().contains("USB device FT01 lost; watching for it to come back"));
    QVERIFY(!window.link.pollTimer->isActive());

    // Back and reopened, the new handle gets the notice again.
    ScriptedDevice::plug("FT01");
    window.link.watchForDevice();
    QVERIFY(window.link.deviceOpen);
    QVERIFY(ScriptedDevice::notifiedFd() >= 0);
    ScriptedDevice::clearWrites();
    runIdleLoop();
    QVERIFY(!window.link.pollTimer->isActive());
    ScriptedDevice::arrive(H89Packets::command(kCommandReadSector, 5, 256, 1));
    QTRY_COMPARE(ScriptedDevice::writes(), QList<QByteArray>{H89Packets::statusNotLoaded()});
}

void UsbLinkTest::pollKeepsGoingWithoutNotice_data()
{
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("statusFails");
    // A driver that cannot notify: the window has to keep asking.
    QTest::newRow("driver without notice") << false << false;
    // A failing query says nothing about the queue, and the lost-device check, which needs a
    // second failure a second later to close a dead handle of a device still listed, would never
    // come.
    QTest::newRow("failing status query") << true << true;
}

void UsbLinkTest::pollKeepsGoingWithoutNotice()
{
    QFETCH(bool, offered);
    QFETCH(bool, statusFails);

    ScriptedDevice::setSerialNumbers({"FT01"});
    ScriptedDevice::offerEventNotification(offered);
    Dorvane window;
    window.selectDevice(0);
    QVERIFY(window.link.deviceOpen);
    if (statusFails)
        ScriptedDevice::failCall(Call::GetStatus, FT_IO_ERROR);
    DebugCapture debug;
    runIdleLoop();
    QVERIFY(window.link.pollTimer->isActive());
    const int queries = ScriptedDevice::calls(Call::GetStatus);
    QVERIFY2(queries > 1, qPrintable(QString::number(queries)));
    runIdleLoop();
    QVERIFY(ScriptedDevice::calls(Call::GetStatus) > queries);
}

QTEST_MAIN(UsbLinkTest)
#include "tst_usblink.moc"
