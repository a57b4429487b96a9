// The device link on its own, with no window: what it tells through its signals as devices are
// listed, picked, closed, lost and found again, over the scripted device.
#include <QCoreApplication>
#include <QtTest>

#include "scripted_device.h"
#include "usb/device_link.h"

// Each row scripts a series of steps and the full list of signals they must cause; one test
// function plays them and then checks the state the link is left in.
class DeviceLinkTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void signalsTellTheWindow_data();
    void signalsTellTheWindow();
};

// Qt Test calls this before each data row. ScriptedDevice is static state shared by the rows, so a
// device left open or unplugged by one would otherwise carry over into the next.
void DeviceLinkTest::init()
{
    ScriptedDevice::reset();
}

void DeviceLinkTest::signalsTellTheWindow_data()
{
    QTest::addColumn<QList<QByteArray>>("serials");
    // "list", "refresh", "pick N", "close", "unplug N", "plug SERIAL", "lose", "watch".
    QTest::addColumn<QStringList>("steps");
    // Every signal in the order it came: "status TEXT", "item NAME", "message TEXT", "opened".
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<bool>("open");

    // The refresh finds both devices again but must not signal them a second time.
    QTest::newRow("each device listed once")
        << QList<QByteArray>{"FT01", "FT02"} << QStringList{"list", "refresh"}
        << QStringList{"item FT01", "item FT02"} << false;
    QTest::newRow("a device plugged in later comes last")
        << QList<QByteArray>{"FT01"} << QStringList{"list", "plug FT07", "refresh"}
        << QStringList{"item FT01", "item FT07"} << false;
    // The index counts from 0, so pick 1 is FT02. The bare "message " is a deviceMessage with
    // empty text, which comes before the open's result.
    QTest::newRow("pick opens") << QList<QByteArray>{"FT01", "FT02"}
                                << QStringList{"list", "pick 1"}
                                << QStringList{"item FT01", "item FT02", "message ",
                                               "status Device Open OK", "opened"}
                                << true;
    // Nothing refreshes the list after the unplug, so pick 0 still asks for FT01 and the open
    // itself fails.
    QTest::newRow("pick of a device gone fails")
        << QList<QByteArray>{"FT01"} << QStringList{"list", "unplug 0", "pick 0"}
        << QStringList{"item FT01", "message ", "status Device Open Failed"} << false;
    QTest::newRow("close") << QList<QByteArray>{"FT01"} << QStringList{"list", "pick 0", "close"}
                           << QStringList{"item FT01", "message ", "status Device Open OK",
                                          "opened",    "message ", "status Device Closed"}
                           << false;
    // The first watch runs with the device still unplugged, the second after it is plugged in
    // again. FT01 is not told as a new item on its return, and the reconnected message comes last,
    // after "opened".
    QTest::newRow("lost, then back")
        << QList<QByteArray>{"FT01"}
        << QStringList{"list", "pick 0", "unplug 0", "lose", "watch", "plug FT01", "watch"}
        << QStringList{"item FT01",
                       "message ",
                       "status Device Open OK",
                       "opened",
                       "message USB device FT01 lost; watching for it to come back",
                       "status Device Open Failed",
                       "status Device Open OK",
                       "opened",
                       "message USB device FT01 reconnected"}
        << true;
}

void DeviceLinkTest::signalsTellTheWindow()
{
    QFETCH(QList<QByteArray>, serials);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, told);
    QFETCH(bool, open);

    ScriptedDevice::setSerialNumbers(serials);
    DeviceLink link;
    QStringList heard;
    connect(&link, &DeviceLink::openStatusChanged, this,
            [&heard](const QString &text) { heard << "status " + text; });
    connect(&link, &DeviceLink::deviceListed, this,
            [&heard](const QString &name) { heard << "item " + name; });
    connect(&link, &DeviceLink::deviceMessage, this,
            [&heard](const QString &text) { heard << "message " + text; });
    connect(&link, &DeviceLink::deviceOpened, this, [&heard] { heard << "opened"; });

    // Losing and watching are called directly, and the test runs no event loop of its own, so no
    // row has to wait for a timer.
    for (const QString &step : steps) {
        const QString word = step.section(' ', 0, 0);
        const QString rest = step.section(' ', 1);
        if (word == "list")
            link.listDevices();
        else if (word == "refresh")
            QVERIFY(link.refreshDeviceList());
        else if (word == "pick")
            link.selectDevice(rest.toInt());
        else if (word == "close")
            link.closeDevice();
        else if (word == "unplug")
            ScriptedDevice::unplug(rest.toInt());
        else if (word == "plug")
            ScriptedDevice::plug(rest.toLatin1());
        else if (word == "lose")
            link.loseOpenDevice();
        else if (word == "watch")
            link.watchForDevice();
        else
            QFAIL(qPrintable("unknown step " + step));
    }

    // Compares order and number too, so an extra or repeated signal fails the row just as a
    // missing one does.
    QCOMPARE(heard, told);
    QCOMPARE(link.deviceOpen, open);
    QCOMPARE(link.ftHandle != nullptr, open);
    // Counted by the scripted device, so a handle left open after a close or a loss shows here
    // even when the link's own fields say closed.
    QCOMPARE(ScriptedDevice::openDevices(), open ? 1 : 0);
    // The poll runs exactly while a device is open; the watch exactly while one is lost.
    QCOMPARE(link.pollTimer->isActive(), open);
    // Nothing open but openedDevice at 0 or above marks a lost device. A watch timer still running
    // after the device came back fails here.
    QCOMPARE(link.deviceWatchTimer->isActive(), !open && link.openedDevice >= 0);
}

// No QApplication: the link needs no widgets.
QTEST_GUILESS_MAIN(DeviceLinkTest)
#include "tst_device_link.moc"
