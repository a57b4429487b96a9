// A device that leaves and comes back, and devices that come later: the window over the scripted
// device, whose cable the test pulls and plugs in again.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "app/dorvane.h"
#include "debug_capture.h"
#include "h89_packets.h"
#include "image/h8dimage.h"
#include "scripted_device.h"

using namespace H89Packets;

namespace {

constexpr int kWrittenSector = 3;
const QStringList kFields = {"MY DISK", "7", "400", "10", "mydisk.h8d"};

// The window over a machine with the given devices, a loaded image in slot 0, and the chosen
// device open as the operator opened it.
struct Machine
{
    explicit Machine(const QList<QByteArray> &serials, int open = 0)
    {
        ScriptedDevice::reset();
        ScriptedDevice::setSerialNumbers(serials);
        window = std::make_unique<Dorvane>();
        QByteArray bytes(kMaxImageFileBytes, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % 253);
        const QString path = dir.filePath(QStringLiteral("slot0.h8d"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the fixture image");
        file.close();
        auto *image = new H8DImage;
        if (image->allocate(kImageCapacity) != 0 || image->loadFile(path) != 0)
            qFatal("cannot load the fixture image");
        window->drives.images[0] = image;
        for (int i = 0; i < kFields.size(); ++i)
            fields()[i]->setText(kFields[i]);
        if (open >= 0)
            window->selectDevice(open);
    }

    ~Machine()
    {
        window.reset();
        ScriptedDevice::reset();
    }

    QList<QLineEdit *> fields() const
    {
        return {window->lineEditDiskLabel[0], window->lineEditVolNum[0],
                window->lineEditDiskSize[0], window->lineEditSPT[0], window->imageEdit[0]};
    }

    QStringList fieldTexts() const
    {
        QStringList texts;
        for (QLineEdit *edit : fields())
            texts << edit->text();
        return texts;
    }

    // The H89 writes one sector into slot 0: command, acknowledgement, sector data, confirmation.
    void writeSector(const QByteArray &packet)
    {
        ScriptedDevice::arrive(command(kCommandWriteSector, kWrittenSector, 0, 0));
        bool sent = false;
        ScriptedDevice::onWrite([&](const QByteArray &) {
            if (!sent) {
                sent = true;
                ScriptedDevice::arrive(packet);
            }
        });
        window->timtic();
        ScriptedDevice::onWrite(nullptr);
    }

    QByteArray sector(int number) const
    {
        const unsigned char *data = window->drives.images[0]->readData(number);
        return data ? QByteArray(reinterpret_cast<const char *>(data), 256) : QByteArray();
    }

    // `ms` of the device's clock as the event loop would spend it: a poll every 10 ms while the
    // poll timer runs, and the watch timer's tick every second while it runs.
    void run(int ms)
    {
        const qint64 end = ScriptedDevice::nowMs() + ms;
        while (ScriptedDevice::nowMs() < end) {
            if (window->link.pollTimer->isActive())
                window->timtic();
            if (!window->link.deviceWatchTimer->isActive()) {
                nextWatch = -1;
            } else if (nextWatch < 0) {
                nextWatch = ScriptedDevice::nowMs() + window->link.deviceWatchTimer->interval();
            } else if (ScriptedDevice::nowMs() >= nextWatch) {
                window->link.watchForDevice();
                nextWatch += window->link.deviceWatchTimer->interval();
            }
            ScriptedDevice::advanceMs(10);
        }
    }

    QStringList items() const
    {
        QStringList texts;
        QComboBox *combo = window->form->selectDeviceComboBox;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }

    QTemporaryDir dir;
    std::unique_ptr<Dorvane> window;
    qint64 nextWatch = -1;
};

int countOf(const QStringList &lines, const QString &start)
{
    int count = 0;
    for (const QString &line : lines)
        count += line.startsWith(start) ? 1 : 0;
    return count;
}

} // namespace

class DeviceWatchTest : public QObject
{
    Q_OBJECT

private slots:
    void unpluggedDeviceIsLetGo();
    void persistingStatusFailureShownOncePerSecond();
    void deadHandleOfListedDeviceIsOpenedAfresh();
    void unplugDuringWriteGetsNoAnswer();
    void sameDeviceBackIsServedAgain_data();
    void sameDeviceBackIsServedAgain();
    void otherDeviceInTheSocketIsNotTakenForIt();
    void deviceAttachedLaterIsListedAndOpens_data();
    void deviceAttachedLaterIsListedAndOpens();
    void itemsKeepTheirDevice();
};

void DeviceWatchTest::unpluggedDeviceIsLetGo()
{
    Machine machine({"FT0001", "FT0002"});
    Dorvane &window = *machine.window;
    const QByteArray packet = sectorPacket(char(0x40));
    machine.writeSector(packet);
    QCOMPARE(machine.sector(kWrittenSector), packet.mid(2, 256));
    const H8DImage *image = window.drives.images[0];
    ScriptedDevice::clearCalls();
    ScriptedDevice::clearWrites();
    DebugCapture debug;

    ScriptedDevice::unplug(0);
    machine.run(3000);

    const QStringList lines = debug.lines();
    QCOMPARE(countOf(lines, "Could not get Status, Error Code = 4"), 1);
    QCOMPARE(countOf(lines, "USB device FT0001 lost; watching for it to come back"), 1);
    QCOMPARE(lines.size(), 2);
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(window.link.ftHandle, nullptr);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open Failed"));
    QVERIFY(!window.link.pollTimer->isActive());
    QVERIFY(window.link.deviceWatchTimer->isActive());
    QCOMPARE(window.link.deviceWatchTimer->interval(), 1000);
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Close), 1);
    // Once lost, the dead handle is asked nothing more; the watch lists once a second.
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::GetStatus), 1);
    QVERIFY(ScriptedDevice::calls(ScriptedDevice::CreateDeviceInfoList) <= 4);
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Open), 0);
    QVERIFY(ScriptedDevice::writes().isEmpty());

    // The slots are the operator's: the image with its unsaved write, and its fields, stay.
    QCOMPARE(window.drives.images[0], image);
    QCOMPARE(machine.sector(kWrittenSector), packet.mid(2, 256));
    QCOMPARE(machine.fieldTexts(), kFields);
    QCOMPARE(machine.items(), (QStringList{"FT0001", "FT0002"}));
}

void DeviceWatchTest::persistingStatusFailureShownOncePerSecond()
{
    Machine machine({"FT0001"});
    Dorvane &window = *machine.window;
    DebugCapture debug;

    // The device stays listed while every status query fails: within the second before its
    // handle is given up, one line, not a flood.
    ScriptedDevice::clearCalls();
    ScriptedDevice::failCall(ScriptedDevice::GetStatus, FT_IO_ERROR);
    machine.run(990);
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::GetStatus), 99);
    QCOMPARE(countOf(debug.lines(), "Could not get Status, Error Code = 4"), 1);
    QVERIFY(ScriptedDevice::calls(ScriptedDevice::CreateDeviceInfoList) <= 2);
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open OK"));

    // A different failure is told at once; when the queries work again, what was not shown is
    // counted, so no failure goes unaccounted.
    ScriptedDevice::failCall(ScriptedDevice::GetStatus, FT_OTHER_ERROR, 1);
    window.timtic();
    ScriptedDevice::clearFailures();
    window.timtic();
    window.timtic();
    const QStringList lines = debug.lines();
    QCOMPARE(countOf(lines, "Could not get Status, Error Code = 18"), 1);
    int hidden = 0;
    for (const QString &line : lines) {
        QRegularExpressionMatch match =
            QRegularExpression("^getCommand\\(\\): (\\d+) more status queries failed with Error "
                               "Code = 4$")
                .match(line);
        if (match.hasMatch())
            hidden += match.captured(1).toInt();
    }
    QCOMPARE(hidden + 1, 99);
    QCOMPARE(lines.size(), 3);
    QVERIFY(window.link.deviceOpen);
}

void DeviceWatchTest::deadHandleOfListedDeviceIsOpenedAfresh()
{
    Machine machine({"FT0001"});
    Dorvane &window = *machine.window;
    const H8DImage *image = window.drives.images[0];
    DebugCapture debug;

    // A chip that dropped off the bus and came straight back is listed again at once, but the
    // handle it had is dead for good: a second check finding the same gives the handle up.
    ScriptedDevice::clearCalls();
    ScriptedDevice::failCall(ScriptedDevice::GetStatus, FT_IO_ERROR);
    machine.run(1500);
    QCOMPARE(countOf(debug.lines(), "USB device FT0001 lost; watching for it to come back"), 1);
    QVERIFY(countOf(debug.lines(), "Could not get Status, Error Code = 4") <= 2);
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Close), 1);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open Failed"));

    // The watch opens it afresh, and the H89 is served again without the operator.
    ScriptedDevice::clearFailures();
    machine.run(1500);
    QCOMPARE(countOf(debug.lines(), "USB device FT0001 reconnected"), 1);
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open OK"));
    const QByteArray packet = sectorPacket(char(0x5a));
    machine.writeSector(packet);
    QCOMPARE(machine.sector(kWrittenSector), packet.mid(2, 256));
    QCOMPARE(window.drives.images[0], image);
}

void DeviceWatchTest::unplugDuringWriteGetsNoAnswer()
{
    Machine machine({"FT0001"});
    Dorvane &window = *machine.window;
    const QByteArray before = machine.sector(kWrittenSector);
    ScriptedDevice::arrive(command(kCommandWriteSector, kWrittenSector, 0, 0));
    // The cable is pulled right after the acknowledgement went out.
    ScriptedDevice::onWrite([](const QByteArray &) { ScriptedDevice::unplug(0); });
    DebugCapture debug;

    window.timtic();

    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>{statusOk()});
    QCOMPARE(machine.sector(kWrittenSector), before);
    // Let go in the same tick, after the command was served to its end.
    QCOMPARE(countOf(debug.lines(), "USB device FT0001 lost"), 1);
    QVERIFY(window.server.commandEnabled);
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(window.link.ftHandle, nullptr);
    QVERIFY(window.link.deviceWatchTimer->isActive());
}

void DeviceWatchTest::sameDeviceBackIsServedAgain_data()
{
    QTest::addColumn<QList<QByteArray>>("serials");
    QTest::addColumn<int>("open");
    QTest::addColumn<QList<int>>("unplugged");
    QTest::addColumn<QByteArray>("plugged");
    QTest::addColumn<DWORD>("locId");
    QTest::addColumn<QString>("name");

    QTest::newRow("by serial") << QList<QByteArray>{"FT0001"} << 0 << QList<int>{0}
                               << QByteArray("FT0001") << DWORD(0) << "FT0001";
    // Back alone, it is the first of the listing: opened by its new index.
    QTest::newRow("at another index")
        << QList<QByteArray>{"FT0001", "FT0002"} << 1 << QList<int>{0, 1} << QByteArray("FT0002")
        << DWORD(0) << "FT0002";
    QTest::newRow("no serial, same socket")
        << QList<QByteArray>{"", ""} << 1 << QList<int>{1} << QByteArray() << DWORD(2)
        << "without serial number at location 0x2";
}

void DeviceWatchTest::sameDeviceBackIsServedAgain()
{
    QFETCH(QList<QByteArray>, serials);
    QFETCH(int, open);
    QFETCH(QList<int>, unplugged);
    QFETCH(QByteArray, plugged);
    QFETCH(DWORD, locId);
    QFETCH(QString, name);

    Machine machine(serials, open);
    Dorvane &window = *machine.window;
    const QByteArray packet = sectorPacket(char(0x11));
    machine.writeSector(packet);
    for (int id : unplugged)
        ScriptedDevice::unplug(id);
    machine.run(1500);
    QVERIFY(!window.link.deviceOpen);
    ScriptedDevice::clearCalls();
    DebugCapture debug;

    const int id = ScriptedDevice::plug(plugged, locId);
    QCOMPARE(id, open);
    machine.run(1000);

    QCOMPARE(debug.lines(), QStringList{"USB device " + name + " reconnected"});
    QVERIFY(ScriptedDevice::isOpen(id));
    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Open), 1);
    QCOMPARE(ScriptedDevice::readTimeout(), ULONG(250));
    QCOMPARE(ScriptedDevice::writeTimeout(), ULONG(250));
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open OK"));
    QVERIFY(window.link.pollTimer->isActive());
    QVERIFY(!window.link.deviceWatchTimer->isActive());
    QCOMPARE(machine.items().size(), serials.size());

    // Served as before, with what the H89 wrote before the cable was pulled.
    ScriptedDevice::clearWrites();
    ScriptedDevice::arrive(command(kCommandReadSector, kWrittenSector, 256, 0));
    window.timtic();
    QCOMPARE(ScriptedDevice::writes(),
             (QList<QByteArray>{statusOk(), readDataPacket(256, packet.mid(2, 256))}));
    QCOMPARE(machine.fieldTexts(), kFields);
}

void DeviceWatchTest::otherDeviceInTheSocketIsNotTakenForIt()
{
    Machine machine({"FT0001"});
    Dorvane &window = *machine.window;
    ScriptedDevice::unplug(0);
    machine.run(100);
    QVERIFY(!window.link.deviceOpen);
    ScriptedDevice::clearCalls();

    // Another chip in the same socket, and a serial-less one: neither is the lost device. Both
    // are listed for the operator by the watch's listing.
    ScriptedDevice::plug("FT0777", 1);
    ScriptedDevice::plug(QByteArray(), 9);
    machine.run(3000);

    QCOMPARE(ScriptedDevice::calls(ScriptedDevice::Open), 0);
    QVERIFY(!window.link.deviceOpen);
    QVERIFY(window.link.deviceWatchTimer->isActive());
    QCOMPARE(machine.items(), (QStringList{"FT0001", "FT0777", ""}));
}

void DeviceWatchTest::deviceAttachedLaterIsListedAndOpens_data()
{
    QTest::addColumn<QList<QByteArray>>("serials");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    const QList<QByteArray> one{"FT0001"};
    QTest::newRow("mouse") << one << 0 << 0;
    QTest::newRow("F4") << one << int(Qt::Key_F4) << 0;
    QTest::newRow("Alt+Down") << one << int(Qt::Key_Down) << int(Qt::AltModifier);
    QTest::newRow("Space") << one << int(Qt::Key_Space) << 0;
    // An empty list shows no popup at all; the press that would open it lists first.
    QTest::newRow("empty at start") << QList<QByteArray>{} << 0 << 0;
}

void DeviceWatchTest::deviceAttachedLaterIsListedAndOpens()
{
    QFETCH(QList<QByteArray>, serials);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    Machine machine(serials, -1);
    Dorvane &window = *machine.window;
    QComboBox *combo = window.form->selectDeviceComboBox;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int id = ScriptedDevice::plug("FT0009");

    if (key)
        QTest::keyClick(combo, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    else
        QTest::mousePress(combo, Qt::LeftButton);

    QStringList expected;
    for (const QByteArray &serial : serials)
        expected << QString::fromLatin1(serial);
    expected << "FT0009";
    QCOMPARE(machine.items(), expected);
    // The popup shows it (the list's own popup choice is tested with the device link).
    QVERIFY(QTest::qWaitForWindowExposed(combo->view()->window()));
    combo->hidePopup();

    window.selectDevice(int(serials.size()));
    QVERIFY(ScriptedDevice::isOpen(id));
    QVERIFY(window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open OK"));
}

void DeviceWatchTest::itemsKeepTheirDevice()
{
    Machine machine({"FT0001", "FT0002"});
    Dorvane &window = *machine.window;

    // An unplugged device keeps its item; choosing it fails as a failed open does.
    ScriptedDevice::unplug(1);
    const int third = ScriptedDevice::plug("FT0003");
    DebugCapture debug;
    window.selectDevice(1);
    QCOMPARE(debug.lines(), QStringList{"FT_Open failed"});
    QVERIFY(!window.link.deviceOpen);
    QCOMPARE(window.form->openStatusEdit->text(), QStringLiteral("Device Open Failed"));
    QCOMPARE(machine.items(), (QStringList{"FT0001", "FT0002", "FT0003"}));

    // The third item is the third device, though it is the second in the driver's listing.
    window.selectDevice(2);
    QVERIFY(ScriptedDevice::isOpen(third));
    QCOMPARE(ScriptedDevice::openDevices(), 1);

    // Back, the second device is the second item again.
    ScriptedDevice::plug("FT0002");
    window.selectDevice(1);
    QVERIFY(ScriptedDevice::isOpen(1));
    QCOMPARE(ScriptedDevice::openDevices(), 1);
    QCOMPARE(machine.items(), (QStringList{"FT0001", "FT0002", "FT0003"}));
}

QTEST_MAIN(DeviceWatchTest)
#include "tst_device_watch.moc"
