// The chip's USB packets as the transport strips them, and the D2XX layer over the simulated
// FT232 that the link benchmark measures: what the far end sends comes through whole and in
// order, an idle link brings status bytes and no data, and what the PC writes reaches the far
// end.
#include <QtTest>

#include <QElapsedTimer>

#include <thread>

#include "simulated_ft232.h"
#include "usb/ftdi/chip_packets.h"
#include "usb/ftdi/d2xx_over_transport.h"

namespace {

constexpr int kBoundMs = 5000;

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + i / 62) & 0xff);
    return bytes;
}

// Packets of `packetSize` made of two status bytes ("SS") and the data in `data`.
QByteArray packets(const QByteArray &data, int packetSize)
{
    QByteArray raw;
    for (int offset = 0; offset < data.size(); offset += packetSize - 2)
        raw += QByteArray("SS") + data.mid(offset, packetSize - 2);
    return raw;
}

// The simulated chip, listed and opened as the program would open it; null when that failed.
FT_HANDLE openTheChip(ftdi::D2xxOverTransport &driver)
{
    DWORD count = 0;
    FT_HANDLE handle = nullptr;
    if (driver.createDeviceInfoList(&count) != FT_OK || count != 1 ||
        driver.open(0, &handle) != FT_OK)
        return nullptr;
    return handle;
}

} // namespace

class TestSimulatedLink : public QObject
{
    Q_OBJECT

private slots:
    void stripsPacketStatus_data();
    void stripsPacketStatus();
    void farEndBytesArriveInOrder_data();
    void farEndBytesArriveInOrder();
    void idleLinkBringsNoData();
    void writeReachesTheFarEnd();
};

void TestSimulatedLink::stripsPacketStatus_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("nothing") << QByteArray() << 64 << QByteArray();
    QTest::newRow("status only") << QByteArray("SS") << 64 << QByteArray();
    QTest::newRow("one short packet") << QByteArray("SSabc") << 64 << QByteArray("abc");
    QTest::newRow("full packets and a short one")
        << packets(pattern(300), 64) << 64 << pattern(300);
    QTest::newRow("full packets and a status-only one")
        << packets(pattern(124), 64) + "SS" << 64 << pattern(124);
    QTest::newRow("a transfer cut after one status byte")
        << packets(pattern(62), 64) + "S" << 64 << pattern(62);
    QTest::newRow("high-speed packets") << packets(pattern(1100), 512) << 512 << pattern(1100);
    QTest::newRow("no packet size: one packet")
        << QByteArray("SSabcdef") << 0 << QByteArray("abcdef");
}

void TestSimulatedLink::stripsPacketStatus()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, packetSize);
    QFETCH(QByteArray, data);

    std::vector<unsigned char> received{'<'};
    const int bytes = ftdi::appendPacketData(reinterpret_cast<const unsigned char *>(raw.data()),
                                             int(raw.size()), packetSize, received);
    QCOMPARE(bytes, int(data.size()));
    // Appended after what was there.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(received.data()), int(received.size())),
             "<" + data);
}

void TestSimulatedLink::farEndBytesArriveInOrder_data()
{
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<int>("size");
    QTest::newRow("a command, 2 ms") << 2 << 12;
    QTest::newRow("sector data, 2 ms") << 2 << 259;
    QTest::newRow("sector data, 16 ms") << 16 << 259;
    QTest::newRow("many packets, 2 ms") << 2 << 20000;
}

void TestSimulatedLink::farEndBytesArriveInOrder()
{
    QFETCH(int, latencyMs);
    QFETCH(int, size);

    SimulatedFt232 chip;
    ftdi::D2xxOverTransport driver(chip.bus(), static_cast<unsigned char>(latencyMs));
    const FT_HANDLE handle = openTheChip(driver);
    QVERIFY(handle);
    QCOMPARE(driver.setTimeouts(handle, kBoundMs, kBoundMs), FT_OK);

    const QByteArray sent = pattern(size);
    // From another thread, in pieces, as the far end sends them.
    std::thread farEnd([&] {
        for (int offset = 0; offset < sent.size(); offset += 100) {
            chip.farEndSend(sent.mid(offset, 100));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    QByteArray received(size, '\0');
    DWORD got = 0;
    const FT_STATUS status = driver.read(handle, received.data(), DWORD(size), &got);
    farEnd.join();
    QCOMPARE(status, FT_OK);
    QCOMPARE(int(got), size);
    QVERIFY(received == sent);
    QCOMPARE(driver.close(handle), FT_OK);
}

void TestSimulatedLink::idleLinkBringsNoData()
{
    SimulatedFt232 chip;
    ftdi::D2xxOverTransport driver(chip.bus());
    const FT_HANDLE handle = openTheChip(driver);
    QVERIFY(handle);

    QElapsedTimer waited;
    waited.start();
    while (chip.statusOnlyPackets() < 5 && waited.elapsed() < kBoundMs)
        QTest::qWait(1);
    QVERIFY(chip.statusOnlyPackets() >= 5);
    DWORD queued = 99;
    QCOMPARE(driver.getQueueStatus(handle, &queued), FT_OK);
    QCOMPARE(queued, DWORD(0));
}

void TestSimulatedLink::writeReachesTheFarEnd()
{
    SimulatedFt232 chip;
    ftdi::D2xxOverTransport driver(chip.bus());
    const FT_HANDLE handle = openTheChip(driver);
    QVERIFY(handle);

    QByteArray reply = pattern(258);
    DWORD written = 0;
    QCOMPARE(driver.write(handle, reply.data(), DWORD(reply.size()), &written), FT_OK);
    QCOMPARE(written, DWORD(258));
    QCOMPARE(chip.farEndReceive(258, kBoundMs), reply);
}

QTEST_GUILESS_MAIN(TestSimulatedLink)
#include "tst_simulated_link.moc"
