/*
 * Plays a USB serial chip behind the ftdi bus and transport interfaces. ScriptedBus and
 * ScriptedTransport hold only a reference to the ScriptedUsb that the test owns, so it has to
 * outlive both. The test queues arrivals and write results in it, the code under test meets them
 * through the transport, and the test then reads back what was recorded. chipMutex guards the
 * queues and records, and the condition variable changed wakes a waiting read, or a test waiting
 * for one. Delays run in real time here.
 */
#include "scripted_usb.h"

#include <algorithm>

using Lock = std::unique_lock<std::mutex>;

class ScriptedTransport : public ftdi::UsbTransport
{
public:
    explicit ScriptedTransport(ScriptedUsb &usb) : usb(usb) {}
    ~ScriptedTransport() override
    {
        std::lock_guard<std::mutex> lock(usb.chipMutex);
        ++usb.closed;
        // A waiting read releases chipMutex, so the transport can be destroyed in the middle of
        // one. That is recorded for closedDuringRead, not prevented.
        if (usb.inFlight > 0)
            usb.closedReading = true;
    }

    bool setLatencyTimer(unsigned char milliseconds) override
    {
        std::lock_guard<std::mutex> lock(usb.chipMutex);
        const bool accepted = usb.latencyAccepted;
        usb.calls << (accepted ? QStringLiteral("latency %1")
                               : QStringLiteral("latency %1 refused"))
                         .arg(milliseconds);
        // A refused value is logged but not taken over. An accepted one counts from the next read,
        // since a read works out its status time once, at its start.
        if (accepted)
            usb.latencyMs = milliseconds;
        return accepted;
    }

    bool flushReceive() override
    {
        std::lock_guard<std::mutex> lock(usb.chipMutex);
        usb.calls << QStringLiteral("flush");
        return usb.flushAccepted;
    }

    ftdi::TransferResult read(std::vector<unsigned char> &received, int timeoutMs) override
    {
        return usb.read(received, timeoutMs);
    }

    ftdi::TransferResult write(const unsigned char *data, int size, int timeoutMs) override
    {
        std::lock_guard<std::mutex> lock(usb.chipMutex);
        usb.writes << timeoutMs;
        ScriptedUsb::WriteEnd end{size, ftdi::TransferStatus::Ok};
        // Each write uses up one scripted end; with none left, it accepts everything.
        if (!usb.writeEnds.isEmpty())
            end = usb.writeEnds.takeFirst();
        // Keeps the scripted count within the data given, so the append below never reads past it.
        // An end of 3 for a write of 10 records the first 3 bytes.
        const int accepted = std::clamp(end.accepted, 0, size);
        usb.writtenBytes.append(reinterpret_cast<const char *>(data), accepted);
        return {accepted, end.status};
    }

private:
    ScriptedUsb &usb;
};

class ScriptedBus : public ftdi::UsbBus
{
public:
    explicit ScriptedBus(ScriptedUsb &usb) : usb(usb) {}

    bool listDevices(std::vector<ftdi::UsbDeviceInfo> &devices) override
    {
        devices = usb.devices;
        return true;
    }

    ftdi::OpenOutcome open(const ftdi::UsbDeviceInfo &device,
                           std::unique_ptr<ftdi::UsbTransport> &transport) override
    {
        // A refused open leaves transport untouched and does not appear among the opened devices.
        if (usb.openOutcome != ftdi::OpenOutcome::Opened)
            return usb.openOutcome;
        {
            std::lock_guard<std::mutex> lock(usb.chipMutex);
            usb.openedDevices << device;
        }
        transport = std::make_unique<ScriptedTransport>(usb);
        return ftdi::OpenOutcome::Opened;
    }

private:
    ScriptedUsb &usb;
};

// The thread that creates the object is taken as the test's own, and read compares its caller with
// it.
ScriptedUsb::ScriptedUsb() : testThread(std::this_thread::get_id()) {}

std::unique_ptr<ftdi::UsbBus> ScriptedUsb::bus()
{
    return std::make_unique<ScriptedBus>(*this);
}

ftdi::TransferResult ScriptedUsb::read(std::vector<unsigned char> &received, int timeoutMs)
{
    Lock lock(chipMutex);
    // Noted before the unplugged check, so reads() counts the reads made after an unplug as well.
    bounds << timeoutMs;
    if (std::this_thread::get_id() == testThread)
        ++onTestThread;
    if (unplugged) {
        ++afterUnplug;
        return {0, ftdi::TransferStatus::Unplugged};
    }
    // Logged for the first read only, which shows where reading began among the latency and flush
    // calls. Clearing the log does not bring the entry back.
    if (!readingStarted)
        calls << QStringLiteral("reading");
    readingStarted = true;
    ++inFlight;
    changed.notify_all();

    const Clock::time_point start = Clock::now();
    const Clock::time_point bound = start + std::chrono::milliseconds(timeoutMs);
    const Clock::time_point statusPacket = start + std::chrono::milliseconds(latencyMs);
    ftdi::TransferResult result{0, ftdi::TransferStatus::TimedOut};
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Checked ahead of the status packet and the bound, so data that is due wins when several
        // have come up together. One read takes one arrival at most.
        if (!arrivals.isEmpty()) {
            const Clock::time_point due =
                frontSince + std::chrono::milliseconds(arrivals.front().afterMs);
            if (now >= due) {
                const Arrival arrival = arrivals.takeFirst();
                // The next arrival's delay counts from the moment this one was taken. With delays
                // of 10 and 5 ms, if the first is taken at 12 ms, the second is due at 17 ms.
                frontSince = now;
                received.insert(received.end(), arrival.data.begin(), arrival.data.end());
                result = {int(arrival.data.size()), arrival.status};
                // Bytes that come with the unplug are still delivered; the reads that follow
                // return at once with nothing.
                unplugged = arrival.status == ftdi::TransferStatus::Unplugged;
                break;
            }
        }
        // The chip speaks when its data is due or, unless silent, when its latency timer runs
        // out, whichever is first.
        if (!silent && now >= statusPacket) {
            result = {0, ftdi::TransferStatus::Ok};
            break;
        }
        if (now >= bound)
            break;
        Clock::time_point until = bound;
        if (!silent)
            until = std::min(until, statusPacket);
        if (!arrivals.isEmpty())
            until =
                std::min(until, frontSince + std::chrono::milliseconds(arrivals.front().afterMs));
        // Releases chipMutex while waiting, which lets send and setSilent in. Any wake-up goes
        // round the loop and checks everything afresh, so an early one does no harm.
        changed.wait_until(lock, until);
    }
    --inFlight;
    changed.notify_all();
    return result;
}

void ScriptedUsb::send(const QList<Arrival> &more)
{
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        // Has to be tested before the append. If arrivals are already waiting, the front one keeps
        // the start time it has, and the new ones queue behind it.
        if (arrivals.isEmpty())
            frontSince = Clock::now();
        arrivals << more;
    }
    changed.notify_all();
}

void ScriptedUsb::setSilent(bool quiet)
{
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        silent = quiet;
    }
    // Wakes a read in progress, so that it applies the new setting at once and not only after its
    // current wait.
    changed.notify_all();
}

void ScriptedUsb::setWriteEnds(const QList<WriteEnd> &ends)
{
    std::lock_guard<std::mutex> lock(chipMutex);
    // Replaces the ends that are still unused; it does not add to them.
    writeEnds = ends;
}

void ScriptedUsb::setLatencyAccepted(bool accepted)
{
    std::lock_guard<std::mutex> lock(chipMutex);
    latencyAccepted = accepted;
}

QStringList ScriptedUsb::chipCalls() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return calls;
}

void ScriptedUsb::clearChipCalls()
{
    std::lock_guard<std::mutex> lock(chipMutex);
    calls.clear();
}

int ScriptedUsb::reads() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return int(bounds.size());
}

QList<int> ScriptedUsb::readBounds() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return bounds;
}

int ScriptedUsb::readsOnTestThread() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return onTestThread;
}

int ScriptedUsb::readsAfterUnplug() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return afterUnplug;
}

int ScriptedUsb::arrivalsLeft() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return int(arrivals.size());
}

QList<int> ScriptedUsb::writeBounds() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return writes;
}

QByteArray ScriptedUsb::written() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return writtenBytes;
}

QList<ftdi::UsbDeviceInfo> ScriptedUsb::opened() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return openedDevices;
}

int ScriptedUsb::transportsClosed() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return closed;
}

bool ScriptedUsb::closedDuringRead() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return closedReading;
}

bool ScriptedUsb::waitForReadInFlight(int boundMs)
{
    Lock lock(chipMutex);
    // Returns true at once if a read is already waiting, and false if none has begun within the
    // bound.
    return changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                            [this] { return inFlight > 0; });
}

ftdi::UsbDeviceInfo scriptedDevice(const std::string &serial, std::uint8_t port,
                                   std::uint16_t release)
{
    ftdi::UsbDeviceInfo info;
    info.vendorId = 0x0403;
    info.productId = 0x6001;
    info.release = release;
    info.bus = 3;
    // The port goes into both the address and the path, so devices on different ports can be told
    // apart even with equal serials: port 4 gives address 14 and path 2, 4.
    info.address = std::uint8_t(10 + port);
    info.portPath = {2, port};
    info.description = "FT232R USB UART";
    info.serialNumber = serial;
    return info;
}
