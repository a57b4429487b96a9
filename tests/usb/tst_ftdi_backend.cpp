// The D2XX logic of the program's USB backend, over a scripted FTDI chip that its reader thread
// reads: timed reads, the receive buffer and its bound, the arrival notice, an unplug and a close
// while a USB read is in flight, writes, handles, the device list and what open does to the chip.
//
// The reader thread works at its own pace, so a test that needs it to have got somewhere waits
// for that on a condition with a generous bound. Only two kinds of check look at a clock: a lower
// bound where a time-out must have passed, and "returned well before the bound it would have run
// into" where waking on arrival is what is checked.
#include <QtTest>

#include <QElapsedTimer>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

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
// A read time-out no test reaches unless the wait it checks fails to wake.
constexpr ULONG kLongReadTimeoutMs = 10000;
// How long a test waits for the reader thread to get somewhere before it gives up.
constexpr int kReaderBoundMs = 5000;
// The longest latency timer the chip takes, so that a wait for the chip is plain to see next to
// a call that does not wait.
constexpr unsigned char kVisibleLatencyMs = 255;

// An eventfd for the arrival notice. Made before the driver that writes to it, so it is closed
// after the driver has stopped its readers.
struct Notice
{
    Notice() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Notice() { ::close(fd); }
    Notice(const Notice &) = delete;
    Notice &operator=(const Notice &) = delete;

    // Whether the driver signalled within `boundMs`; a signal seen is taken.
    bool signalled(int boundMs = 0)
    {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, boundMs) != 1)
            return false;
        eventfd_t count = 0;
        eventfd_read(fd, &count);
        return true;
    }

    int fd;
};

// The reader's clock for the quiet spell, which moves only when the test moves it. Made before the
// driver whose readers read it.
struct ScriptedClock
{
    std::atomic<int> ms{0};

    ftdi::Reception::Now now()
    {
        return [this] {
            return ftdi::Reception::Clock::time_point(std::chrono::milliseconds(ms.load()));
        };
    }
};

// The chip and the driver over it; the driver goes first, while the chip it uses still exists.
struct Rig
{
    explicit Rig(unsigned char latencyMs = ftdi::kLatencyTimerMs,
                 ftdi::Reception::Now now = ftdi::Reception::Clock::now)
        : driver(usb.bus(), latencyMs, std::move(now))
    {
    }
    // A silent chip would hold the reader's last read until its bound, four latency periods (a
    // second at the longest latency), and the driver's end waits for it; a pulled cable ends it
    // at once.
    ~Rig() { usb.send({Arrival{QByteArray(), TransferStatus::Unplugged, 0}}); }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    ScriptedUsb usb;
    ftdi::D2xxOverTransport driver;

    // Lists one device and opens it as the window does: open, then the time-outs.
    FT_HANDLE open(ULONG readTimeoutMs = kReadTimeoutMs)
    {
        usb.devices = {scriptedDevice("H89LINK1")};
        DWORD count = 0;
        if (driver.createDeviceInfoList(&count) != FT_OK)
            return nullptr;
        FT_HANDLE handle = nullptr;
        if (driver.open(0, &handle) != FT_OK)
            return nullptr;
        driver.setTimeouts(handle, readTimeoutMs, kWriteTimeoutMs);
        usb.clearChipCalls();
        return handle;
    }

    // Asks FT_GetQueueStatus until the reader has buffered at least `bytes`, for a generous
    // bound; returns the last count.
    DWORD waitForQueued(FT_HANDLE handle, DWORD bytes)
    {
        QElapsedTimer waited;
        waited.start();
        DWORD queued = 0;
        while (driver.getQueueStatus(handle, &queued) == FT_OK && queued < bytes &&
               waited.elapsed() < kReaderBoundMs)
            QTest::qWait(1);
        return queued;
    }
};

Arrival arrive(const char *data, int afterMs = 0, TransferStatus status = TransferStatus::Ok)
{
    return Arrival{QByteArray(data), status, afterMs};
}

// The latency timer settings the reader made since the open.
QStringList latencyCalls(const ScriptedUsb &usb)
{
    return usb.chipCalls().filter(QRegularExpression("^latency "));
}

// Lets the reader make `count` more USB reads, whatever the clock says.
bool readsGoOn(const ScriptedUsb &usb, int count)
{
    const int start = usb.reads();
    QElapsedTimer waited;
    waited.start();
    while (usb.reads() < start + count && waited.elapsed() < kReaderBoundMs)
        QTest::qWait(1);
    return usb.reads() >= start + count;
}

QByteArray field(const char *bytes, std::size_t size)
{
    return QByteArray(bytes, int(size));
}

// Bytes no shift or repeat leaves as they were.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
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
    void arrivalWakesTheWaiter();
    void arrivalNotice_data();
    void arrivalNotice();
    void arrivalNoticeEnds_data();
    void arrivalNoticeEnds();
    void waitForArrival_data();
    void waitForArrival();
    void servedOnTheReader();
    void latencyRisesWhileQuiet_data();
    void latencyRisesWhileQuiet();
    void fullBufferLosesNothing();
    void unplugDuringTransfer_data();
    void unplugDuringTransfer();
    void closeDuringTransfer_data();
    void closeDuringTransfer();
    void write_data();
    void write();
    void unknownHandle_data();
    void unknownHandle();
    void deviceList_data();
    void deviceList();
    void deviceListIsTheOneTheIndexesReferTo();
    void locationIdNamesTheSocket_data();
    void locationIdNamesTheSocket();
    void open_data();
    void open();
};

void TestFtdiBackend::timedRead_data()
{
    QTest::addColumn<QList<Arrival>>("arrivals");
    QTest::addColumn<uint>("status");
    QTest::addColumn<QByteArray>("bytes");
    // The read ends at its time-out rather than with its count or an error.
    QTest::addColumn<bool>("timesOut");
    // Bytes still queued after the read, served by the next one in order.
    QTest::addColumn<QByteArray>("rest");

    QTest::newRow("12 bytes arriving as 5 + 7")
        << QList<Arrival>{arrive("ABCDE"), arrive("FGHIJKL", 10)} << uint(FT_OK)
        << QByteArray("ABCDEFGHIJKL") << false << QByteArray();
    QTest::newRow("after status-only packets")
        << QList<Arrival>{arrive("ABCDEFGHIJKL", 40)} << uint(FT_OK) << QByteArray("ABCDEFGHIJKL")
        << false << QByteArray();
    QTest::newRow("time-out with nothing arrived")
        << QList<Arrival>{} << uint(FT_OK) << QByteArray() << true << QByteArray();
    QTest::newRow("time-out with 3 bytes arrived") << QList<Arrival>{arrive("abc")} << uint(FT_OK)
                                                   << QByteArray("abc") << true << QByteArray();
    QTest::newRow("rest arrives after the time-out")
        << QList<Arrival>{arrive("abc"), arrive("defghijkl", 3000)} << uint(FT_OK)
        << QByteArray("abc") << true << QByteArray();
    QTest::newRow("more than asked for") << QList<Arrival>{arrive("ABCDEFGHIJKLMN")} << uint(FT_OK)
                                         << QByteArray("ABCDEFGHIJKL") << false << QByteArray("MN");
    QTest::newRow("USB error after some bytes")
        << QList<Arrival>{arrive("ABCD"), arrive("", 5, TransferStatus::Failed)}
        << uint(FT_IO_ERROR) << QByteArray("ABCD") << false << QByteArray();
    QTest::newRow("USB error in the transfer that brought bytes")
        << QList<Arrival>{arrive("ABCD", 0, TransferStatus::Failed)} << uint(FT_IO_ERROR)
        << QByteArray("ABCD") << false << QByteArray();
    QTest::newRow("unplugged after some bytes")
        << QList<Arrival>{arrive("ABCDE"), arrive("", 3, TransferStatus::Unplugged)}
        << uint(FT_IO_ERROR) << QByteArray("ABCDE") << false << QByteArray();
}

void TestFtdiBackend::timedRead()
{
    QFETCH(QList<Arrival>, arrivals);
    QFETCH(uint, status);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, timesOut);
    QFETCH(QByteArray, rest);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.send(arrivals);
    QElapsedTimer took;
    took.start();

    char buffer[12];
    std::memset(buffer, '#', sizeof buffer);
    DWORD got = 99;
    QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_STATUS(status));
    QCOMPARE(QByteArray(buffer, int(got)), bytes);
    if (timesOut)
        QVERIFY2(took.elapsed() >= qint64(kReadTimeoutMs),
                 qPrintable(QString::number(took.elapsed())));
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
    // A failed USB read is reported once; the reception goes on.
    if (QByteArray(QTest::currentDataTag()).startsWith("USB error")) {
        rig.usb.send({arrive("MNOP")});
        QCOMPARE(rig.waitForQueued(handle, 4), DWORD(4));
        QCOMPARE(rig.driver.read(handle, buffer, 4, &got), FT_OK);
        QCOMPARE(QByteArray(buffer, int(got)), QByteArray("MNOP"));
    }
}

void TestFtdiBackend::queueQueryThenRead_data()
{
    QTest::addColumn<QString>("steps");
    // +text: the chip sends text in one USB transfer; Q=n: FT_GetQueueStatus reports n once the
    // reader has had time to buffer it; S=n likewise with FT_GetStatus; Rk=text: FT_Read of k
    // bytes returns text.
    QTest::newRow("queue query, then read") << "+ABCDE Q=5 +FGHIJKL R12=ABCDEFGHIJKL";
    QTest::newRow("status query, then read") << "+ABCDE S=5 +FGHIJKL R12=ABCDEFGHIJKL";
    QTest::newRow("both chunks queued first") << "+ABCDE Q=5 +FGHIJKL S=12 R12=ABCDEFGHIJKL";
    QTest::newRow("part read, query, rest read") << "+ABCDE Q=5 R3=ABC +FGHIJKL Q=9 R9=DEFGHIJKL";
    QTest::newRow("queries after all has come")
        << "+ABCDE Q=5 +FGHIJKL Q=12 Q=12 R5=ABCDE S=7 R7=FGHIJKL";
}

void TestFtdiBackend::queueQueryThenRead()
{
    QFETCH(QString, steps);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);

    for (const QString &step : steps.split(' ')) {
        const QString expected = step.section('=', 1);
        if (step.startsWith('+')) {
            rig.usb.send({Arrival{step.mid(1).toLatin1(), TransferStatus::Ok, 0}});
        } else if (step.startsWith('R')) {
            const DWORD count = step.mid(1).section('=', 0, 0).toUInt();
            char buffer[64] = {};
            DWORD got = 0;
            QCOMPARE(rig.driver.read(handle, buffer, count, &got), FT_OK);
            QCOMPARE(QString::fromLatin1(buffer, int(got)), expected);
        } else {
            const DWORD count = expected.toUInt();
            QCOMPARE(rig.waitForQueued(handle, count), count);
            DWORD queued = 0;
            DWORD sending = 99;
            DWORD events = 99;
            const FT_STATUS status = step.startsWith('Q')
                                         ? rig.driver.getQueueStatus(handle, &queued)
                                         : rig.driver.getStatus(handle, &queued, &sending, &events);
            QCOMPARE(status, FT_OK);
            QCOMPARE(queued, count);
            if (step.startsWith('S')) {
                QCOMPARE(sending, DWORD(0));
                QCOMPARE(events, DWORD(0));
            }
        }
    }
}

void TestFtdiBackend::arrivalWakesTheWaiter()
{
    Rig rig(kVisibleLatencyMs);
    const FT_HANDLE handle = rig.open(kLongReadTimeoutMs);
    QVERIFY(handle);
    rig.usb.setSilent(true);
    rig.usb.send({arrive("ABCDE"), arrive("FGHIJKL", 20)});
    QElapsedTimer took;
    took.start();
    char buffer[12] = {};
    DWORD got = 0;
    QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_OK);
    QCOMPARE(QByteArray(buffer, int(got)), QByteArray("ABCDEFGHIJKL"));
    QVERIFY2(took.elapsed() < qint64(kLongReadTimeoutMs),
             qPrintable(QString::number(took.elapsed())));
    QCOMPARE(rig.usb.readsOnTestThread(), 0);
}

void TestFtdiBackend::arrivalNotice_data()
{
    // What comes while the buffer is empty, and what the status query says after the notice.
    QTest::addColumn<QList<Arrival>>("arrivals");
    QTest::addColumn<uint>("status");
    QTest::addColumn<int>("queued");
    // The longest latency shows a query that waits; after a failed read the reader pauses for
    // four latency periods, which the shortest keeps short.
    QTest::addColumn<int>("latencyMs");
    QTest::newRow("bytes") << QList<Arrival>{arrive("ABCDE", 20)} << uint(FT_OK) << 5
                           << int(kVisibleLatencyMs);
    QTest::newRow("a failed USB read")
        << QList<Arrival>{arrive("", 20, TransferStatus::Failed)} << uint(FT_IO_ERROR) << 0 << 1;
    QTest::newRow("bytes with a failed USB read")
        << QList<Arrival>{arrive("AB", 20, TransferStatus::Failed)} << uint(FT_IO_ERROR) << 2 << 1;
}

void TestFtdiBackend::arrivalNotice()
{
    QFETCH(QList<Arrival>, arrivals);
    QFETCH(uint, status);
    QFETCH(int, queued);
    QFETCH(int, latencyMs);

    Notice notice;
    Rig rig((unsigned char)latencyMs);
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.setSilent(true);
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &notice.fd), FT_OK);

    // Nothing waits, and no query waits for anything: the caller sleeps on the notice instead. A
    // query that waited, were it only once, would take a latency period.
    DWORD count = 99, sending = 0, events = 0;
    QElapsedTimer took;
    took.start();
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(rig.driver.getStatus(handle, &count, &sending, &events), FT_OK);
        QCOMPARE(count, DWORD(0));
        QCOMPARE(rig.driver.getQueueStatus(handle, &count), FT_OK);
    }
    if (latencyMs == kVisibleLatencyMs)
        QVERIFY2(took.elapsed() < latencyMs, qPrintable(QString::number(took.elapsed())));
    QVERIFY(!notice.signalled());

    rig.usb.send(arrivals);
    QVERIFY(notice.signalled(kReaderBoundMs));
    QCOMPARE(rig.driver.getStatus(handle, &count, &sending, &events), FT_STATUS(status));
    QCOMPARE(count, DWORD(queued));

    // Bytes behind bytes the caller has not taken yet bring no notice: it is awake already.
    // Behind a failure alone the buffer is still empty, and they do.
    rig.usb.send({arrive("XYZ")});
    QCOMPARE(rig.waitForQueued(handle, DWORD(queued + 3)), DWORD(queued + 3));
    QCOMPARE(notice.signalled(), queued == 0);
    // Once the caller has emptied the buffer, the next bytes wake it again.
    char buffer[16] = {};
    DWORD got = 0;
    QCOMPARE(rig.driver.read(handle, buffer, DWORD(queued + 3), &got), FT_OK);
    QCOMPARE(got, DWORD(queued + 3));
    rig.usb.send({arrive("MN")});
    QVERIFY(notice.signalled(kReaderBoundMs));
    QCOMPARE(rig.driver.getStatus(handle, &count, &sending, &events), FT_OK);
    QCOMPARE(count, DWORD(2));
    QCOMPARE(rig.usb.readsOnTestThread(), 0);
}

void TestFtdiBackend::arrivalNoticeEnds_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("mask 0") << "mask";
    QTest::newRow("another descriptor") << "other";
}

void TestFtdiBackend::arrivalNoticeEnds()
{
    QFETCH(QString, end);

    Notice first;
    Notice second;
    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &first.fd), FT_OK);
    if (end == "mask")
        QCOMPARE(rig.driver.setEventNotification(handle, 0, nullptr), FT_OK);
    else
        QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &second.fd), FT_OK);

    // Bytes into the empty buffer and the device gone: both would be signalled to a descriptor
    // still in force.
    rig.usb.send({arrive("ABC"), arrive("", 0, TransferStatus::Unplugged)});
    QElapsedTimer waited;
    waited.start();
    while (rig.usb.arrivalsLeft() > 0 && waited.elapsed() < kReaderBoundMs)
        QTest::qWait(1);
    QCOMPARE(rig.usb.arrivalsLeft(), 0);
    if (end == "other")
        QVERIFY(second.signalled(kReaderBoundMs));
    QVERIFY(!first.signalled());

    // What the call refuses.
    int noFd = -1;
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, nullptr),
             FT_INVALID_PARAMETER);
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &noFd), FT_INVALID_PARAMETER);
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR | 2, &first.fd),
             FT_NOT_SUPPORTED);
    QCOMPARE(rig.driver.setEventNotification(reinterpret_cast<FT_HANDLE>(999), FT_EVENT_RXCHAR,
                                             &first.fd),
             FT_INVALID_HANDLE);
}

void TestFtdiBackend::waitForArrival_data()
{
    // Five bytes are buffered already; the caller waits, having seen `seen` of them, while the
    // chip sends `arrivals`; then the status query.
    QTest::addColumn<int>("seen");
    QTest::addColumn<QList<Arrival>>("arrivals");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<uint>("status");
    QTest::addColumn<int>("queued");

    const int longWait = int(kLongReadTimeoutMs);
    // Bytes behind bytes bring no arrival notice, but they end this wait.
    QTest::newRow("bytes behind bytes")
        << 5 << QList<Arrival>{arrive("FGH", 20)} << longWait << uint(FT_OK) << 8;
    QTest::newRow("count not the one seen")
        << 0 << QList<Arrival>{} << longWait << uint(FT_OK) << 5;
    // The wait takes no news: the query after it still has the failure to tell.
    QTest::newRow("a failed USB read")
        << 5 << QList<Arrival>{arrive("", 20, TransferStatus::Failed)} << longWait
        << uint(FT_IO_ERROR) << 5;
    QTest::newRow("unplugged") << 5 << QList<Arrival>{arrive("", 20, TransferStatus::Unplugged)}
                               << longWait << uint(FT_IO_ERROR) << 5;
    QTest::newRow("nothing comes: the time-out")
        << 5 << QList<Arrival>{} << 100 << uint(FT_OK) << 5;
}

void TestFtdiBackend::waitForArrival()
{
    QFETCH(int, seen);
    QFETCH(QList<Arrival>, arrivals);
    QFETCH(int, timeoutMs);
    QFETCH(uint, status);
    QFETCH(int, queued);

    Rig rig(1);
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.setSilent(true);
    rig.usb.send({arrive("ABCDE")});
    QCOMPARE(rig.waitForQueued(handle, 5), DWORD(5));

    rig.usb.send(arrivals);
    QElapsedTimer took;
    took.start();
    QCOMPARE(rig.driver.waitForArrival(handle, DWORD(seen), DWORD(timeoutMs)), FT_OK);
    if (timeoutMs < int(kLongReadTimeoutMs))
        QVERIFY2(took.elapsed() >= timeoutMs, qPrintable(QString::number(took.elapsed())));
    else
        QVERIFY2(took.elapsed() < timeoutMs, qPrintable(QString::number(took.elapsed())));
    DWORD count = 99;
    QCOMPARE(rig.driver.getQueueStatus(handle, &count), FT_STATUS(status));
    QCOMPARE(count, DWORD(queued));
    QCOMPARE(rig.usb.readsOnTestThread(), 0);
}

// What a caller serves from the reader's own thread: the waits it makes from there read the chip
// themselves, since the reader cannot read while it serves, and once the serving is ended no
// call is in flight or comes.
void TestFtdiBackend::servedOnTheReader()
{
    struct Served
    {
        ftdi::D2xxOverTransport *driver = nullptr;
        FT_HANDLE handle = nullptr;
        std::thread::id testThread;
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> offTestThread{true};
        // The first call that found bytes: what its read and its wait got.
        std::atomic<bool> done{false};
        QByteArray read;
        DWORD queuedAfterWait = 0;
    } served;

    Rig rig(1);
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    rig.usb.setSilent(true);
    served.driver = &rig.driver;
    served.handle = handle;
    served.testThread = std::this_thread::get_id();
    const auto serve = [](void *arg) {
        auto &s = *static_cast<Served *>(arg);
        s.inside = true;
        ++s.calls;
        if (std::this_thread::get_id() == s.testThread)
            s.offTestThread = false;
        DWORD queued = 0;
        if (!s.done && s.driver->getQueueStatus(s.handle, &queued) == FT_OK && queued > 0) {
            // The rest of the eight bytes comes in a later USB read, and two more after that.
            char bytes[8] = {};
            DWORD got = 0;
            s.driver->read(s.handle, bytes, sizeof bytes, &got);
            s.read = QByteArray(bytes, int(got));
            s.driver->waitForArrival(s.handle, 0, kLongReadTimeoutMs);
            s.driver->getQueueStatus(s.handle, &s.queuedAfterWait);
            s.done = true;
        }
        s.inside = false;
    };
    QCOMPARE(rig.driver.serveOnReader(handle, serve, &served), FT_OK);
    rig.usb.send({arrive("ABC"), arrive("DEFGH", 5), arrive("IJ", 5)});
    QTRY_VERIFY_WITH_TIMEOUT(served.done, int(2 * kLongReadTimeoutMs));
    QCOMPARE(served.read, QByteArray("ABCDEFGH"));
    QCOMPARE(served.queuedAfterWait, DWORD(2));
    QVERIFY(served.offTestThread);
    QCOMPARE(rig.usb.readsOnTestThread(), 0);

    QCOMPARE(rig.driver.serveOnReader(handle, nullptr, nullptr), FT_OK);
    QVERIFY(!served.inside);
    const int calls = served.calls;
    rig.usb.send({arrive("KL")});
    QCOMPARE(rig.waitForQueued(handle, 4), DWORD(4));
    QCOMPARE(served.calls.load(), calls);
}

void TestFtdiBackend::latencyRisesWhileQuiet_data()
{
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<bool>("lowerRefused");
    QTest::newRow("2 ms") << 2 << false;
    QTest::newRow("2 ms, the chip refuses the short period once") << 2 << true;
    // Already as long as the quiet period: nothing to gain.
    QTest::newRow("16 ms") << 16 << false;
}

void TestFtdiBackend::latencyRisesWhileQuiet()
{
    QFETCH(int, latencyMs);
    QFETCH(bool, lowerRefused);

    ScriptedClock clock;
    Rig rig((unsigned char)latencyMs, clock.now());
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    const int activeBound = ftdi::kReaderTransferLatencyPeriods * latencyMs;
    const int quietBound = ftdi::kReaderTransferLatencyPeriods * ftdi::kQuietLatencyTimerMs;

    // The reader has taken the time of the open as its last data before its first read.
    QVERIFY(readsGoOn(rig.usb, 1));
    // Just short of a quiet second the chip keeps its period, however many reads go by.
    clock.ms = 999;
    QVERIFY(readsGoOn(rig.usb, 3));
    QCOMPARE(latencyCalls(rig.usb), QStringList());
    clock.ms = 1000;
    if (latencyMs >= ftdi::kQuietLatencyTimerMs) {
        QVERIFY(readsGoOn(rig.usb, 3));
        QCOMPARE(latencyCalls(rig.usb), QStringList());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(latencyCalls(rig.usb), QStringList{"latency 16"}, kReaderBoundMs);
    // The reads wait for the longer period's status packets, not four times as often.
    QTRY_COMPARE_WITH_TIMEOUT(rig.usb.readBounds().last(), quietBound, kReaderBoundMs);

    // The H89's first bytes are handed over, and the short period comes back for the rest.
    Notice notice;
    QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &notice.fd), FT_OK);
    if (lowerRefused)
        rig.usb.setLatencyAccepted(false);
    rig.usb.send({arrive("ABC")});
    QVERIFY(notice.signalled(kReaderBoundMs));
    QCOMPARE(rig.waitForQueued(handle, 3), DWORD(3));
    QStringList expected{"latency 16", QStringLiteral("latency %1").arg(latencyMs)};
    if (lowerRefused) {
        expected.last() += " refused";
        QTRY_COMPARE_WITH_TIMEOUT(latencyCalls(rig.usb), expected, kReaderBoundMs);
        // Still at the long period; the next bytes try again.
        rig.usb.setLatencyAccepted(true);
        QVERIFY(readsGoOn(rig.usb, 2));
        QCOMPARE(latencyCalls(rig.usb), expected);
        rig.usb.send({arrive("DE")});
        QCOMPARE(rig.waitForQueued(handle, 5), DWORD(5));
        expected << QStringLiteral("latency %1").arg(latencyMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(latencyCalls(rig.usb), expected, kReaderBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(rig.usb.readBounds().last(), activeBound, kReaderBoundMs);

    // The next quiet spell counts from the last data byte.
    clock.ms = 1999;
    QVERIFY(readsGoOn(rig.usb, 3));
    QCOMPARE(latencyCalls(rig.usb), expected);
    clock.ms = 2000;
    expected << "latency 16";
    QTRY_COMPARE_WITH_TIMEOUT(latencyCalls(rig.usb), expected, kReaderBoundMs);
}

void TestFtdiBackend::fullBufferLosesNothing()
{
    constexpr int kChunk = 4000;
    constexpr int kTotal = int(ftdi::kReceiveBufferLimit) + 40 * kChunk;
    const QByteArray sent = pattern(kTotal);

    Rig rig;
    const FT_HANDLE handle = rig.open();
    QVERIFY(handle);
    QList<Arrival> chunks;
    for (int offset = 0; offset < kTotal; offset += kChunk)
        chunks << Arrival{sent.mid(offset, kChunk), TransferStatus::Ok, 0};
    rig.usb.send(chunks);

    // Nobody reads: the reader stops at the bound and the chip keeps the rest.
    const DWORD full = rig.waitForQueued(handle, DWORD(ftdi::kReceiveBufferLimit));
    QVERIFY2(full >= ftdi::kReceiveBufferLimit && full < ftdi::kReceiveBufferLimit + kChunk,
             qPrintable(QString::number(full)));
    QVERIFY(rig.usb.arrivalsLeft() > 0);

    // Reading makes room; everything comes, once and in order, in reads of odd sizes.
    QByteArray received;
    QElapsedTimer waited;
    waited.start();
    while (received.size() < kTotal && waited.elapsed() < kReaderBoundMs) {
        char buffer[1021];
        DWORD got = 0;
        QCOMPARE(rig.driver.read(handle, buffer, sizeof buffer, &got), FT_OK);
        received.append(buffer, int(got));
    }
    QCOMPARE(received.size(), kTotal);
    QVERIFY(received == sent);
    QCOMPARE(rig.usb.arrivalsLeft(), 0);
}

void TestFtdiBackend::unplugDuringTransfer_data()
{
    // What the consumer is doing when the chip goes: waiting in FT_Read, sleeping on the arrival
    // notice, or nothing.
    QTest::addColumn<QString>("waitingIn");
    QTest::newRow("FT_Read") << "read";
    QTest::newRow("arrival notice") << "notice";
    QTest::newRow("no call") << "none";
}

void TestFtdiBackend::unplugDuringTransfer()
{
    QFETCH(QString, waitingIn);

    Notice notice;
    Rig rig(kVisibleLatencyMs);
    const FT_HANDLE handle = rig.open(kLongReadTimeoutMs);
    QVERIFY(handle);
    rig.usb.setSilent(true);
    char buffer[12] = {};
    DWORD got = 99, sending = 0, events = 0;
    if (waitingIn == "notice") {
        QCOMPARE(rig.driver.setEventNotification(handle, FT_EVENT_RXCHAR, &notice.fd), FT_OK);
        QCOMPARE(rig.driver.getStatus(handle, &got, &sending, &events), FT_OK);
        QCOMPARE(got, DWORD(0));
    }
    rig.usb.send({arrive("ABCDE"), arrive("", 300, TransferStatus::Unplugged)});

    QElapsedTimer took;
    took.start();
    if (waitingIn == "read") {
        QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_IO_ERROR);
        // The bytes that came before the unplug are handed over with the error.
        QCOMPARE(QByteArray(buffer, int(got)), QByteArray("ABCDE"));
        QVERIFY2(took.elapsed() < qint64(kLongReadTimeoutMs),
                 qPrintable(QString::number(took.elapsed())));
    } else if (waitingIn == "notice") {
        // The first bytes wake the sleeper; taken, the empty buffer waits for the next notice,
        // which the unplug gives.
        QVERIFY(notice.signalled(kReaderBoundMs));
        QCOMPARE(rig.driver.getStatus(handle, &got, &sending, &events), FT_OK);
        QCOMPARE(got, DWORD(5));
        QCOMPARE(rig.driver.read(handle, buffer, 5, &got), FT_OK);
        QCOMPARE(QByteArray(buffer, int(got)), QByteArray("ABCDE"));
        QVERIFY(notice.signalled(kReaderBoundMs));
        QCOMPARE(rig.driver.getStatus(handle, &got, &sending, &events), FT_IO_ERROR);
        QCOMPARE(got, DWORD(0));
    } else {
        while (rig.usb.arrivalsLeft() > 0 && took.elapsed() < kReaderBoundMs)
            QTest::qWait(1);
        QCOMPARE(rig.usb.arrivalsLeft(), 0);
        QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_IO_ERROR);
        QCOMPARE(QByteArray(buffer, int(got)), QByteArray("ABCDE"));
    }

    // Every later call fails at once, with no USB transfer, and the reader has stopped.
    const int reads = rig.usb.reads();
    took.restart();
    DWORD queued = 99;
    QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_IO_ERROR);
    QCOMPARE(queued, DWORD(0));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rig.driver.getStatus(handle, &queued, &sending, &events), FT_IO_ERROR);
    QCOMPARE(rig.driver.read(handle, buffer, 12, &got), FT_IO_ERROR);
    QCOMPARE(got, DWORD(0));
    DWORD written = 99;
    QCOMPARE(rig.driver.write(handle, buffer, 12, &written), FT_IO_ERROR);
    QCOMPARE(written, DWORD(0));
    QVERIFY2(took.elapsed() < kVisibleLatencyMs, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(rig.usb.reads(), reads);
    QCOMPARE(rig.usb.readsAfterUnplug(), 0);
    QVERIFY(rig.usb.writeBounds().isEmpty());

    QCOMPARE(rig.driver.close(handle), FT_OK);
    QCOMPARE(rig.usb.transportsClosed(), 1);
    QCOMPARE(rig.usb.closedDuringRead(), false);
}

void TestFtdiBackend::closeDuringTransfer_data()
{
    QTest::addColumn<bool>("destroyDriver");
    QTest::newRow("FT_Close") << false;
    QTest::newRow("driver destroyed with the device open") << true;
}

void TestFtdiBackend::closeDuringTransfer()
{
    QFETCH(bool, destroyDriver);

    ScriptedUsb usb;
    usb.devices = {scriptedDevice("H89LINK1")};
    {
        // 16 ms: each of the reader's USB reads of a silent chip lasts four of them.
        ftdi::D2xxOverTransport driver(usb.bus(), 16);
        DWORD count = 0;
        QCOMPARE(driver.createDeviceInfoList(&count), FT_OK);
        FT_HANDLE handle = nullptr;
        QCOMPARE(driver.open(0, &handle), FT_OK);
        // A silent chip keeps the reader's USB read in flight until its bound.
        usb.setSilent(true);
        QVERIFY(usb.waitForReadInFlight(kReaderBoundMs));
        if (!destroyDriver) {
            QCOMPARE(driver.close(handle), FT_OK);
            QCOMPARE(usb.transportsClosed(), 1);
            QCOMPARE(driver.close(handle), FT_INVALID_HANDLE);
        }
    }
    // The reader had stopped, its read ended, before the chip was closed; and nothing read it
    // afterwards (the sanitizer builds would see a read of a freed transport).
    QCOMPARE(usb.transportsClosed(), 1);
    QCOMPARE(usb.closedDuringRead(), false);
    QVERIFY(!usb.waitForReadInFlight(0));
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
    rig.usb.setWriteEnds(ends);

    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + 1);
    DWORD count = 99;
    QCOMPARE(rig.driver.write(handle, data.data(), DWORD(size), &count), FT_STATUS(status));
    QCOMPARE(count, DWORD(written));
    QCOMPARE(rig.usb.written(), data.left(written));
    QCOMPARE(rig.usb.writeBounds().size(), transfers);
    if (transfers > 0)
        QCOMPARE(rig.usb.writeBounds().first(), int(kWriteTimeoutMs));

    if (QByteArray(QTest::currentDataTag()).startsWith("unplugged")) {
        QCOMPARE(rig.driver.write(handle, data.data(), DWORD(size), &count), FT_IO_ERROR);
        QCOMPARE(count, DWORD(0));
        QCOMPARE(rig.usb.writeBounds().size(), transfers);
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
    QCOMPARE(rig.driver.waitForArrival(handle, 0, kLongReadTimeoutMs), FT_INVALID_HANDLE);
    QCOMPARE(rig.driver.close(handle), FT_INVALID_HANDLE);
    QVERIFY(rig.usb.writeBounds().isEmpty());

    // Only the real close closed the device, once; any other handle left it working.
    const bool closed = kind == "closed";
    QCOMPARE(rig.usb.transportsClosed(), closed ? 1 : 0);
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
    // Bus 3, hub port 2, then the device's port.
    QCOMPARE(node.LocId, DWORD(0x03000020 | device.portPath.back()));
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
    QCOMPARE(rig.usb.opened().size(), 1);
    QCOMPARE(rig.usb.opened().first().serialNumber, std::string("FIRST"));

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

void TestFtdiBackend::locationIdNamesTheSocket_data()
{
    QTest::addColumn<ftdi::UsbDeviceInfo>("other");
    QTest::addColumn<bool>("same");

    ftdi::UsbDeviceInfo device = scriptedDevice("", 1);
    device.address = 77;
    QTest::newRow("replugged, new USB address") << device << true;
    QTest::newRow("next port") << scriptedDevice("", 2) << false;
    device = scriptedDevice("", 1);
    device.bus = 4;
    QTest::newRow("other bus") << device << false;
    device = scriptedDevice("", 1);
    device.portPath = {2, 1, 1};
    QTest::newRow("behind one more hub") << device << false;
    device.portPath = {1, 2};
    QTest::newRow("same ports, other order") << device << false;
}

// A device without a serial number is found again after a replug by its LocId alone.
void TestFtdiBackend::locationIdNamesTheSocket()
{
    QFETCH(ftdi::UsbDeviceInfo, other);
    QFETCH(bool, same);

    Rig rig;
    rig.usb.devices = {scriptedDevice("", 1), other};
    DWORD count = 0;
    QCOMPARE(rig.driver.createDeviceInfoList(&count), FT_OK);
    FT_DEVICE_LIST_INFO_NODE nodes[2] = {};
    QCOMPARE(rig.driver.getDeviceInfoList(nodes, &count), FT_OK);
    QCOMPARE(count, DWORD(2));
    QCOMPARE(nodes[0].LocId == nodes[1].LocId, same);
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
        << OpenOutcome::Opened << false << true << 0 << uint(FT_OK)
        << QStringList{"latency 2 refused", "flush"} << "latency timer";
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
    if (status != FT_OK)
        QCOMPARE(rig.usb.chipCalls(), chipCalls);
    if (debugText.isEmpty()) {
        QCOMPARE(debug.lines(), QStringList());
    } else {
        QCOMPARE(debug.lines().size(), 1);
        QVERIFY2(debug.lines().first().contains(debugText), qPrintable(debug.lines().first()));
    }

    if (status == FT_OK) {
        QVERIFY(handle);
        // Nothing that was queued before the open is served: the receive buffer starts empty,
        // and the reader reads only a chip that has been cleared.
        DWORD queued = 99;
        QCOMPARE(rig.driver.getQueueStatus(handle, &queued), FT_OK);
        QCOMPARE(queued, DWORD(0));
        QVERIFY(rig.usb.waitForReadInFlight(kReaderBoundMs));
        QCOMPARE(rig.usb.chipCalls(), chipCalls << "reading");
    } else {
        QCOMPARE(handle, FT_HANDLE(nullptr));
        // A device opened and then given up is closed again, once.
        QCOMPARE(rig.usb.transportsClosed(), rig.usb.opened().size());
    }
}

QTEST_GUILESS_MAIN(TestFtdiBackend)
#include "tst_ftdi_backend.moc"
