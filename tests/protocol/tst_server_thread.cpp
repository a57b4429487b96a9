// The H89 served on a thread of its own: the window over the program's D2XX layer and the
// simulated FT232, its thread held (the event loop does not run) while the H89 reads and writes.
// The exchanges are answered all the same, and the window's fields catch up once its thread
// runs again; a close of the device from the window stops the thread first.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/dorvane.h"
#include "form/mainform.h"
#include "h89_packets.h"
#include "image/h8dimage.h"
#include "protocol/disk_server.h"
#include "protocol/server_thread.h"
#include "simulated_ft232.h"
#include "simulated_link_backend.h"
#include "usb/ftdi/d2xx_over_transport.h"

using namespace H89Packets;

namespace {

// Far longer than any exchange that works; an exchange that is not answered at all, as none is
// while the window's thread is held and the window's poll serves, runs into it.
constexpr int kReplyBoundMs = 3000;
constexpr int kSector = 9;

QByteArray imageBytes()
{
    QByteArray bytes(400 * kImageSectorSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i % 251) + (i / 256) * 7);
    return bytes;
}

// The window with the simulated chip open, a disk in PC0 and the H89 served on its own thread.
struct Served
{
    Served()
    {
        qputenv("XDG_STATE_HOME", folder.filePath(QStringLiteral("state")).toLocal8Bit());
        driver = std::make_unique<ftdi::D2xxOverTransport>(chip.bus(), ftdi::kLatencyTimerMs);
        simulatedlink::install(driver.get());
        window = std::make_unique<Dorvane>();
        window->selectDevice(0);
        const QString path = folder.filePath(QStringLiteral("disk.h8d"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            qFatal("cannot write the fixture image");
        file.close();
        if (!window->drives.load(0, path, Drives::WaitingWrites::Discard).done)
            qFatal("cannot load the fixture image");
        serving = std::make_unique<ServerThread>(window->server);
        serving->start();
    }

    ~Served()
    {
        serving.reset();
        window.reset();
        driver.reset();
        simulatedlink::install(nullptr);
    }

    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    QTemporaryDir folder;
    const QByteArray image = imageBytes();
    SimulatedFt232 chip;
    std::unique_ptr<ftdi::D2xxOverTransport> driver;
    std::unique_ptr<Dorvane> window;
    std::unique_ptr<ServerThread> serving;
};

} // namespace

class TestServerThread : public QObject
{
    Q_OBJECT

private slots:
    void exchangesWhileWindowHeld_data();
    void exchangesWhileWindowHeld();
    void noticesBatched();
    void listingsBesideServing();
    void closeStopsServing();
    void unplugWhileServed();
};

void TestServerThread::exchangesWhileWindowHeld_data()
{
    QTest::addColumn<QByteArray>("commandPacket");
    // What the H89 sends once it has the first reply; empty: nothing.
    QTest::addColumn<QByteArray>("sectorData");
    QTest::addColumn<QByteArray>("answered");
    QTest::addColumn<int>("unsaved");

    const QByteArray sector = imageBytes().mid(kSector * kImageSectorSize, kImageSectorSize);
    const QByteArray written(kImageSectorSize, char(0x5a));
    QTest::newRow("read") << command(3, kSector, 256, 0) << QByteArray()
                          << statusOk() + readDataPacket(256, sector) << 0;
    QTest::newRow("write") << command(2, kSector, 256, 0) << sectorDataPacket(written)
                           << statusOk() + statusOk() << 1;
    QTest::newRow("read of an empty drive")
        << command(3, kSector, 256, 1) << QByteArray() << statusNotLoaded() << 0;
}

void TestServerThread::exchangesWhileWindowHeld()
{
    QFETCH(QByteArray, commandPacket);
    QFETCH(QByteArray, sectorData);
    QFETCH(QByteArray, answered);
    QFETCH(int, unsaved);

    Served served;
    QVERIFY(served.window->link.deviceOpen);
    served.window->form->commandEdit->clear();

    // From here to the end of the exchange this thread, the window's, runs no event loop.
    served.chip.farEndSend(commandPacket);
    QByteArray got = served.chip.farEndReceive(kStatusReplySize, kReplyBoundMs);
    if (!sectorData.isEmpty() && got == statusOk())
        served.chip.farEndSend(sectorData);
    got += served.chip.farEndReceive(answered.size() - int(got.size()), kReplyBoundMs);
    QCOMPARE(got.toHex(' '), answered.toHex(' '));
    // Nothing of it reached the window's field yet: its thread has not run.
    QVERIFY(served.window->form->commandEdit->text().isEmpty());

    QTRY_COMPARE(served.window->form->commandEdit->text(), QStringLiteral("Command On"));
    QCOMPARE(served.window->drives.unsavedSectorCount(0), unsaved);
    if (unsaved)
        QCOMPARE(served.window->drives.diskCopy(0).mid(kSector * kImageSectorSize, 4),
                 sectorData.mid(2, 4));
}

void TestServerThread::noticesBatched()
{
    Served served;
    QSignalSpy fieldTexts(&served.window->server, &DiskServer::commandFieldChanged);
    constexpr int kReads = 10;
    const QByteArray sector = imageBytes().mid(kSector * kImageSectorSize, kImageSectorSize);
    const QByteArray answer = statusOk() + readDataPacket(256, sector);
    // Each read sets the field twice ("Command Off", "Command On"); held, the window's thread
    // takes none of it, and hears of all of it in one notice or a few once it runs.
    for (int i = 0; i < kReads; ++i) {
        served.chip.farEndSend(command(3, kSector, 256, 0));
        QCOMPARE(served.chip.farEndReceive(answer.size(), kReplyBoundMs).toHex(' '),
                 answer.toHex(' '));
    }
    QVERIFY(fieldTexts.isEmpty());
    QTRY_COMPARE(served.window->form->commandEdit->text(), QStringLiteral("Command On"));
    QVERIFY2(fieldTexts.size() <= 3, qPrintable(QString::number(fieldTexts.size())));
}

void TestServerThread::listingsBesideServing()
{
    Served served;
    const QByteArray sector = imageBytes().mid(kSector * kImageSectorSize, kImageSectorSize);
    const QByteArray answer = statusOk() + readDataPacket(256, sector);
    // The operator opens the device list (or ctl, or the web page, asks for it) while the H89
    // reads: the listing lands while a read is in flight or the thread sleeps on the arrival
    // notice. Under ThreadSanitizer a listing beside the thread's driver calls is a report.
    for (int i = 0; i < 6; ++i) {
        served.chip.farEndSend(command(3, kSector, 256, 0));
        if (i % 2 == 0)
            QVERIFY(served.window->link.refreshDeviceList());
        QCOMPARE(served.chip.farEndReceive(answer.size(), kReplyBoundMs).toHex(' '),
                 answer.toHex(' '));
        if (i % 2 == 1)
            QVERIFY(served.window->link.refreshDeviceList());
        QCOMPARE(served.window->link.numDevs, 1);
        QVERIFY(served.serving->running());
        QVERIFY(served.window->link.servedOffWindow());
    }
}

void TestServerThread::closeStopsServing()
{
    Served served;
    QVERIFY(served.serving->running());
    served.window->link.closeDevice();
    QVERIFY(!served.serving->running());
    QVERIFY(!served.window->link.deviceOpen);
    QVERIFY(!served.window->link.servedOffWindow());
}

// The cable pulled while the H89 is served: the window's thread hears of the failed query, stops
// the serving and lets the device go, and watches for it to come back.
void TestServerThread::unplugWhileServed()
{
    Served served;
    QVERIFY(served.serving->running());
    served.chip.farEndSend(command(3, kSector, 256, 0));
    QCOMPARE(served.chip.farEndReceive(kStatusReplySize, kReplyBoundMs), statusOk());
    served.chip.unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!served.window->link.deviceOpen, kReplyBoundMs);
    QVERIFY(!served.serving->running());
    QCOMPARE(served.window->link.openStatus, QStringLiteral("Device Open Failed"));
    QVERIFY(served.window->link.deviceWatchTimer->isActive());
}

QTEST_MAIN(TestServerThread)
#include "tst_server_thread.moc"
