// The D2XX logic of the program's USB backend, over a scripted FTDI chip: timed reads, the
// receive buffer, writes, handles, the device list, what open does to the chip, and the cost of
// an idle status query.
#include <QtTest>

#include <cstring>

#include "debug_capture.h"
#include "scripted_usb.h"
#include "usb/ftdi/d2xx_over_transport.h"

using ftdi::OpenOutcome;
using ftdi::TransferStatus;
using Arrival = ScriptedUsb::Arrival;
using WriteEnd = ScriptedUsb::WriteEnd;

Q_DECLARE_METATYPE(ScriptedUsb::Arrival)
Q_DECLARE_METATYPE(ScriptedUsb::WriteEnd)
Q_DECLARE_METATYPE(ftdi::UsbDeviceInfo)
Q_DECLARE_METATYPE(ftdi::OpenOutcome)

namespace {

constexpr ULONG kReadTimeoutMs = 250;
constexpr ULONG kWriteTimeoutMs = 250;

// The chip and the driver over it; the driver goes first, while the chip it uses still exists.
struct Rig
{
    ScriptedUsb usb;
    ftdi::D2xxOverTransport driver{usb.bus()};

    // Lists one device and opens it as the window does: open, then the time-outs.
    FT_HANDLE open()
    {
        usb.devices = {scriptedDevice("H89LINK1")};
        DWORD count = 0;
        if (driver.createDeviceInfoList(&count) != FT_OK)
            return nullptr;
        FT_HANDLE handle = nullptr;
        if (driver.open(0, &handle) != FT_OK)
            return nullptr;
        driver.setTimeouts(handle, kReadTimeoutMs, kWriteTimeoutMs);
        usb.readBounds.clear();
        usb.chipCalls.clear();
        return handle;
    }
};

Arrival arrive(const char *data, int afterMs = 0, TransferStatus status = TransferStatus::Ok)
{
    return Arrival{QByteArray(data), status, afterMs};
}

QByteArray field(const char *bytes, std::size_t size)
{
    return QByteArray(bytes, int(size));
}

} // namespace

class TestFtdiBackend : public QObject
{
    Q_OBJECT

private slots:
    void timedRead_data();
    void timedRead();
    void queueQueryThenRead_data();
    void queueQueryThenRead();
    void write_data();
    void write();
    void unknownHandle_data();
    void unknownHandle();
    void deviceList_data();
    void deviceList();
    void deviceListIsTheOneTheIndexesReferTo();
    void open_data();
    void open();
    void idleStatusQuery_data();
    void idleStatusQuery();
};

void TestFtdiBackend::timedRead_data()
{
    QTest::addColumn<QList<Arrival>>("arrivals");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("tookMs");
    // Bytes still queued after the read, served by the next one in order.
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("12 bytes arriving as 5 + 7")
        << QList<Arrival>{arrive("ABCDE"), arrive("FGHIJKL", 10)} << uint(FT_OK)
        << QByteArray("ABCDEFGHIJKL") << qint64(10) << QByteArray();
    QTest::newRow("after status-only packets")
        << QList<Arrival>{arrive("ABCDEFGHIJKL", 40)} << uint(FT_OK) << QByteArray("ABCDEFGHIJKL")
        << qint64(40) << QByteArray();
    QTest::newRow("time-out with nothing arrived")
        << QList<Arrival>{} << uint(FT_OK) << QByteArray() << qint64(kReadTimeoutMs)
        << QByteArray();
    QTest::newRow("time-out with 3 bytes arrived")
        << QList<Arrival>{arrive("abc")} << uint(FT_OK) << QByteArray("abc")
        << qint64(kReadTimeoutMs) << QByteArray();
    QTest::newRow("rest arrives after the time-out")
        << QList<Arrival>{arrive("abc"), arrive("defghijkl", 300)} << uint(FT_OK)
        << QByteArray("abc") << qint64(kReadTimeoutMs) << QByteArray();
    QTest::newRow("more than asked for")
        << QList<Arrival>{arrive("ABCDEFGHIJKLMN")} << uint(FT_OK) << QByteArray("ABCDEFGHIJKL")
        << qint64(0) << QByteArray("MN");
    QTest::newRow("USB error after some bytes")
        << QList<Arrival>{arrive("ABCD"), arrive("", 5, TransferStatus::Failed)}
        << uint(FT_IO_ERROR) << QByteArray("ABCD") << qint64(5) << QByteArray();
    QTest::newRow("USB error in the transfer that brought bytes")
        << QList<Arrival>{arrive("ABCD", 0, TransferStatus::Failed)} << uint(FT_IO_ERROR)
        << QByteArray("ABCD") << qint64(0) << QByteArray();
    QTest::newRow("unplugged after some bytes")
        << QList<Arrival>{arrive("ABCDE"), arrive("", 3, TransferStatus::Unplugged)}
        << uint(FT_IO_ERROR) << QByteArray("ABCDE") << qint64(3) << QByteArray();
}

void TestFtdiBackend::timedRead()
{
    QFETCH(QList<Arrival>, arrivals);
    QFETCH(uint, status);
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, tookMs);
    QFETCH(QByteArray, rest);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.arrivals = arrivals;
    const std::int64_t start = rig.usb.clock;

    char buffer[12];
    std::memset(buffer, '#', sizeof buffer);
    DWORD got = 99;
    QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_STATUS(status));
    QCOMPARE(QByteArray(buffer, int(got)), bytes);
    QCOMPARE(rig.usb.clock - start, tookMs);
    // Nothing is written past the count returned.
    for (DWORD i = got; i < sizeof buffer; ++i)
        QCOMPARE(buffer[i], '#');

    if (!rest.isEmpty()) {
        DWORD queued = 0;
        QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_OK);
        QCOMPARE(queued, DWORD(rest.size()));
        QCOMPARE(rig.driver.read(handle, buffer, queued, &got), FT_OK);
        QCOMPARE(QByteArray(buffer, int(got)), rest);
    }
    if (rig.usb.arrivals.isEmpty() && status == FT_IO_ERROR &&
        QByteArray(QTest::currentDataTag()).startsWith("unplugged")) {
        // A device that is gone is not asked again; the calls say so at once.
        const int reads = int(rig.usb.readBounds.size());
        DWORD queued = 99;
        QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_IO_ERROR);
        QCOMPARE(queued, DWORD(0));
        QCOMPARE(rig.usb.readBounds.size(), reads);
    }
}

void TestFtdiBackend::queueQueryThenRead_data()
{
    QTest::addColumn<QString>("steps");
    // Q=n: FT_GetQueueStatus reports n; S=n: FT_GetStatus reports n; Rk=text: FT_Read of k bytes
    // returns text. The chip sends "ABCDE" and then "FGHIJKL", each as one USB transfer.
    QTest::newRow("queue query, then read") << "Q=5 R12=ABCDEFGHIJKL";
    QTest::newRow("status query, then read") << "S=5 R12=ABCDEFGHIJKL";
    QTest::newRow("both chunks queued first") << "Q=5 S=12 R12=ABCDEFGHIJKL";
    QTest::newRow("part read, query, rest read") << "Q=5 R3=ABC Q=9 R9=DEFGHIJKL";
    QTest::newRow("queries after all has come") << "Q=5 Q=12 Q=12 R5=ABCDE S=7 R7=FGHIJKL";
}

void TestFtdiBackend::queueQueryThenRead()
{
    QFETCH(QString, steps);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.arrivals = {arrive("ABCDE"), arrive("FGHIJKL")};

    for (const QString &step : steps.split(' ')) {
        const QString expected = step.section('=', 1);
        if (step.startsWith('R')) {
            const DWORD count = step.mid(1).section('=', 0, 0).toUInt();
            char buffer[64] = {};
            DWORD got = 0;
            QCOMPARE(rig.driver.read(handle, buffer, count, &got), FT_OK);
            QCOMPARE(QString::fromLatin1(buffer, int(got)), expected);
        } else {
            DWORD queued = 0;
            DWORD sending = 99;
            DWORD events = 99;
            const FT_STATUS status = step.startsWith('Q')
                                         ? rig.driver.getQueueStatus(handle, &queued)
                                         : rig.driver.getStatus(handle, &queued, &sending, &events);
            QCOMPARE(status, FT_OK);
            QCOMPARE(queued, DWORD(expected.toUInt()));
            if (step.startsWith('S')) {
                QCOMPARE(sending, DWORD(0));
                QCOMPARE(events, DWORD(0));
            }
        }
    }
}

void TestFtdiBackend::write_data()
{
    QTest::addColumn<QList<WriteEnd>>("ends");
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("status");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("transfers");

    QTest::newRow("all in one transfer") << QList<WriteEnd>{} << 12 << uint(FT_OK) << 12 << 1;
    QTest::newRow("all in two transfers")
        << QList<WriteEnd>{{5, TransferStatus::Ok}, {7, TransferStatus::Ok}} << 12 << uint(FT_OK)
        << 12 << 2;
    QTest::newRow("nothing to write") << QList<WriteEnd>{} << 0 << uint(FT_OK) << 0 << 0;
    QTest::newRow("fails part way")
        << QList<WriteEnd>{{7, TransferStatus::Failed}} << 12 << uint(FT_IO_ERROR) << 7 << 1;
    QTest::newRow("times out part way")
        << QList<WriteEnd>{{7, TransferStatus::TimedOut}} << 12 << uint(FT_IO_ERROR) << 7 << 1;
    QTest::newRow("second transfer fails")
        << QList<WriteEnd>{{5, TransferStatus::Ok}, {3, TransferStatus::Failed}} << 259
        << uint(FT_IO_ERROR) << 8 << 2;
    QTest::newRow("fails before any byte")
        << QList<WriteEnd>{{0, TransferStatus::Failed}} << 12 << uint(FT_IO_ERROR) << 0 << 1;
    QTest::newRow("takes nothing and says nothing")
        << QList<WriteEnd>{{0, TransferStatus::Ok}} << 12 << uint(FT_IO_ERROR) << 0 << 1;
    QTest::newRow("unplugged part way")
        << QList<WriteEnd>{{4, TransferStatus::Unplugged}} << 12 << uint(FT_IO_ERROR) << 4 << 1;
}

void TestFtdiBackend::write()
{
    QFETCH(QList<WriteEnd>, ends);
    QFETCH(int, size);
    QFETCH(uint, status);
    QFETCH(int, written);
    QFETCH(int, transfers);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.writeEnds = ends;

    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + 1);
    DWORD count = 99;
    QCOMPARE(rig.driver.write(handle, data.data(), DWORD(size), &count), FT_STATUS(status));
    QCOMPARE(count, DWORD(written));
    QCOMPARE(rig.usb.written, data.left(written));
    QCOMPARE(rig.usb.writeBounds.size(), transfers);
    if (transfers > 0)
        QCOMPARE(rig.usb.writeBounds.first(), int(kWriteTimeoutMs));

    if (QByteArray(QTest::currentDataTag()).startsWith("unplugged")) {
        QCOMPARE(rig.driver.write(handle, data.data(), DWORD(size), &count), FT_IO_ERROR);
        QCOMPARE(count, DWORD(0));
        QCOMPARE(rig.usb.writeBounds.size(), transfers);
    }
}

void TestFtdiBackend::unknownHandle_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("null") << "null";
    QTest::newRow("never handed out") << "stranger";
    QTest::newRow("pointer to memory") << "pointer";
    QTest::newRow("closed") << "closed";
}

void TestFtdiBackend::unknownHandle()
{
    QFETCH(QString, kind);

    Rig rig;
    const FT_HANDLE open = rig.open();
    QVERIFY(open);
    int other = 0;
    FT_HANDLE handle = nullptr;
    if (kind == "stranger")
        handle = reinterpret_cast<FT_HANDLE>(reinterpret_cast<std::uintptr_t>(open) + 1);
    else if (kind == "pointer")
        handle = &other;
    else if (kind == "closed")
        handle = open;
    if (kind == "closed")
        QCOMPARE(rig.driver.close(open), FT_OK);

    char buffer[12] = {};
    DWORD a = 0, b = 0, c = 0;
    QCOMPARE(rig.driver.setTimeouts(handle, 1, 1), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.getStatus(handle, &a, &b, &c), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.getQueueStatus(handle, &a), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.read(handle, buffer, 12, &a), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.write(handle, buffer, 12, &a), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.close(handle), FT_INVALID_HANDLE);
    QVERIFY(rig.usb.readBounds.isEmpty());
    QVERIFY(rig.usb.writeBounds.isEmpty());

    // Only the real close closed the device, once; any other handle left it working.
    const bool closed = kind == "closed";
    QCOMPARE(rig.usb.transportsClosed, closed ? 1 : 0);
    if (!closed)
        QCOMPARE(rig.driver.getQueueStatus(open, &a), FT_OK);
}

void TestFtdiBackend::deviceList_data()
{
    QTest::addColumn<ftdi::UsbDeviceInfo>("device");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("flags");

    ftdi::UsbDeviceInfo device = scriptedDevice("ABCDEFGHIJKLMNOPQRST");
    QTest::newRow("20-character serial")
        << device << QByteArray("ABCDEFGHIJKLMNO") << QByteArray("FT232R USB UART")
        << uint(FT_DEVICE_232R) << 0u;
    device = scriptedDevice("H89LINK00000015");
    QTest::newRow("15-character serial")
        << device << QByteArray("H89LINK00000015") << QByteArray("FT232R USB UART")
        << uint(FT_DEVICE_232R) << 0u;
    device = scriptedDevice("");
    device.description.clear();
    QTest::newRow("empty strings")
        << device << QByteArray() << QByteArray() << uint(FT_DEVICE_232R) << 0u;
    device = scriptedDevice("FT9", 1, 0x0700);
    device.productId = 0x6010;
    device.description = std::string(80, 'd');
    QTest::newRow("long description, high-speed chip")
        << device << QByteArray("FT9") << QByteArray(63, 'd') << uint(FT_DEVICE_2232H)
        << uint(FT_FLAGS_HISPEED);
    device = scriptedDevice("X", 1, 0x1234);
    QTest::newRow("unknown chip") << device << QByteArray("X") << QByteArray("FT232R USB UART")
                                  << uint(FT_DEVICE_UNKNOWN) << 0u;
}

void TestFtdiBackend::deviceList()
{
    QFETCH(ftdi::UsbDeviceInfo, device);
    QFETCH(QByteArray, serial);
    QFETCH(QByteArray, description);
    QFETCH(uint, type);
    QFETCH(uint, flags);

    Rig rig;
    rig.usb.devices = {device};
    DWORD count = 0;
    QCOMPARE(rig.driver.createDeviceInfoList(&count), FT_OK);
    QCOMPARE(count, DWORD(1));

    FT_DEVICE_LIST_INFO_NODE node;
    std::memset(&node, 0xAA, sizeof node);
    QCOMPARE(rig.driver.getDeviceInfoList(&node, &count), FT_OK);
    QCOMPARE(count, DWORD(1));
    // Each string fills its field up to a zero, and zeros after it: nothing of one field spills
    // into the next.
    QCOMPARE(field(node.SerialNumber, sizeof node.SerialNumber),
             serial.leftJustified(sizeof node.SerialNumber, '\0'));
    QCOMPARE(field(node.Description, sizeof node.Description),
             description.leftJustified(sizeof node.Description, '\0'));
    QCOMPARE(node.Type, ULONG(type));
    QCOMPARE(node.Flags, ULONG(flags));
    QCOMPARE(node.ID, (ULONG(device.vendorId) << 16) | device.productId);
    QCOMPARE(node.LocId, (DWORD(device.bus) << 16) | device.address);
    QCOMPARE(node.ftHandle, FT_HANDLE(nullptr));
}

void TestFtdiBackend::deviceListIsTheOneTheIndexesReferTo()
{
    Rig rig;
    rig.usb.devices = {scriptedDevice("FIRST", 1), scriptedDevice("SECOND", 2)};
    DWORD count = 0;
    QCOMPARE(rig.driver.createDeviceInfoList(&count), FT_OK);
    QCOMPARE(count, DWORD(2));

    // Room for one node only: the second is never written.
    FT_DEVICE_LIST_INFO_NODE nodes[2];
    std::memset(nodes, 0xAA, sizeof nodes);
    DWORD room = 1;
    QCOMPARE(rig.driver.getDeviceInfoList(nodes, &room), FT_OK);
    QCOMPARE(room, DWORD(1));
    QCOMPARE(QByteArray(nodes[0].SerialNumber), QByteArray("FIRST"));
    FT_DEVICE_LIST_INFO_NODE untouched;
    std::memset(&untouched, 0xAA, sizeof untouched);
    QCOMPARE(std::memcmp(&nodes[1], &untouched, sizeof untouched), 0);

    // A device plugged in ahead of them later does not move index 0 onto another device.
    rig.usb.devices.insert(rig.usb.devices.begin(), scriptedDevice("LATECOMER", 3));
    FT_HANDLE handle = nullptr;
    QCOMPARE(rig.driver.open(0, &handle), FT_OK);
    QCOMPARE(rig.usb.opened.size(), 1);
    QCOMPARE(rig.usb.opened.first().serialNumber, std::string("FIRST"));

    room = 2;
    QCOMPARE(rig.driver.getDeviceInfoList(nodes, &room), FT_OK);
    QCOMPARE(nodes[0].Flags & FT_FLAGS_OPENED, ULONG(FT_FLAGS_OPENED));
    QCOMPARE(nodes[0].ftHandle, handle);
    QCOMPARE(nodes[1].Flags & FT_FLAGS_OPENED, ULONG(0));

    // The chip serves one owner at a time.
    FT_HANDLE second = nullptr;
    QCOMPARE(rig.driver.open(0, &second), FT_DEVICE_NOT_OPENED);
    QCOMPARE(second, FT_HANDLE(nullptr));
}

void TestFtdiBackend::open_data()
{
    QTest::addColumn<OpenOutcome>("outcome");
    QTest::addColumn<bool>("latencyAccepted");
    QTest::addColumn<bool>("flushAccepted");
    QTest::addColumn<int>("index");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QStringList>("chipCalls");
    // A text the one debug line must hold; empty: no debug line at all.
    QTest::addColumn<QString>("debugText");

    const QStringList tuned{"latency 2", "flush"};
    QTest::newRow("latency timer and receive flush")
        << OpenOutcome::Opened << true << true << 0 << uint(FT_OK) << tuned << QString();
    QTest::newRow("no permission")
        << OpenOutcome::PermissionDenied << true << true << 0 << uint(FT_DEVICE_NOT_OPENED)
        << QStringList() << "udev rule 60-dorvane-ftdi.rules";
    QTest::newRow("held by another program")
        << OpenOutcome::Busy << true << true << 0 << uint(FT_DEVICE_NOT_OPENED) << QStringList()
        << "another program";
    QTest::newRow("gone since it was listed")
        << OpenOutcome::NotFound << true << true << 0 << uint(FT_DEVICE_NOT_FOUND) << QStringList()
        << QString();
    QTest::newRow("other failure") << OpenOutcome::Failed << true << true << 0
                                   << uint(FT_DEVICE_NOT_OPENED) << QStringList() << QString();
    QTest::newRow("index past the list") << OpenOutcome::Opened << true << true << 1
                                         << uint(FT_DEVICE_NOT_FOUND) << QStringList() << QString();
    QTest::newRow("latency timer refused")
        << OpenOutcome::Opened << false << true << 0 << uint(FT_OK) << tuned << "latency timer";
    QTest::newRow("receive flush refused") << OpenOutcome::Opened << true << false << 0
                                           << uint(FT_IO_ERROR) << tuned << "receive buffer";
}

void TestFtdiBackend::open()
{
    QFETCH(OpenOutcome, outcome);
    QFETCH(bool, latencyAccepted);
    QFETCH(bool, flushAccepted);
    QFETCH(int, index);
    QFETCH(uint, status);
    QFETCH(QStringList, chipCalls);
    QFETCH(QString, debugText);

    Rig rig;
    rig.usb.devices = {scriptedDevice("H89LINK1")};
    rig.usb.openOutcome = outcome;
    rig.usb.latencyAccepted = latencyAccepted;
    rig.usb.flushAccepted = flushAccepted;
    DWORD count = 0;
    QCOMPARE(rig.driver.createDeviceInfoList(&count), FT_OK);

    DebugCapture debug;
    FT_HANDLE handle = nullptr;
    QCOMPARE(rig.driver.open(index, &handle), FT_STATUS(status));
    QCOMPARE(rig.usb.chipCalls, chipCalls);
    if (debugText.isEmpty()) {
        QCOMPARE(debug.lines(), QStringList());
    } else {
        QCOMPARE(debug.lines().size(), 1);
        QVERIFY2(debug.lines().first().contains(debugText), qPrintable(debug.lines().first()));
    }

    if (status == FT_OK) {
        QVERIFY(handle);
        // Nothing that was queued before the open is served: the receive buffer starts empty.
        DWORD queued = 99;
        QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_OK);
        QCOMPARE(queued, DWORD(0));
    } else {
        QCOMPARE(handle, FT_HANDLE(nullptr));
        // A device opened and then given up is closed again, once.
        QCOMPARE(rig.usb.transportsClosed, rig.usb.opened.size());
    }
}

void TestFtdiBackend::idleStatusQuery_data()
{
    QTest::addColumn<bool>("fullStatus");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QByteArray>("buffered");

    QTest::newRow("queue query, chip sends its status") << false << false << QByteArray();
    QTest::newRow("status query, chip sends its status") << true << false << QByteArray();
    QTest::newRow("chip silent") << true << true << QByteArray();
    QTest::newRow("bytes already buffered") << false << false << QByteArray("ABC");
}

void TestFtdiBackend::idleStatusQuery()
{
    QFETCH(bool, fullStatus);
    QFETCH(bool, silent);
    QFETCH(QByteArray, buffered);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    DWORD queued = 0;
    if (!buffered.isEmpty()) {
        rig.usb.arrivals = {Arrival{buffered, TransferStatus::Ok, 0}};
        QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_OK);
    }
    rig.usb.silent = silent;
    rig.usb.readBounds.clear();
    const std::int64_t start = rig.usb.clock;

    DWORD sending = 0;
    DWORD events = 0;
    const FT_STATUS status = fullStatus ? rig.driver.getStatus(handle, &queued, &sending, &events)
                                        : rig.driver.getQueueStatus(handle, &queued);
    QCOMPARE(status, FT_OK);
    QCOMPARE(queued, DWORD(buffered.size()));
    // One USB read, allowed to wait for the chip's status packet (one 2 ms latency period) and
    // a little slack, never for a read time-out.
    QCOMPARE(rig.usb.readBounds.size(), 1);
    QVERIFY2(rig.usb.readBounds.first() >= 2 && rig.usb.readBounds.first() <= 5,
             qPrintable(QString::number(rig.usb.readBounds.first())));
    QVERIFY(rig.usb.clock - start <= rig.usb.readBounds.first());
}

QTEST_GUILESS_MAIN(TestFtdiBackend)
#include "tst_ftdi_backend.moc"
