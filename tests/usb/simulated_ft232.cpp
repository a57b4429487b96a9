/*
 * Plays an FT232 chip in memory behind the ftdi::UsbBus and ftdi::UsbTransport interfaces. The bus
 * opens a transport whose reads and writes land in the chip's read() and write(), while the far
 * end's calls work on the same two byte queues, toPc and toFarEnd, from the other side. One mutex
 * guards that state, and two conditions wake the PC's reader and the far end separately. read()
 * decides when a packet leaves by comparing the chip's time with its latency timer.
 */
#include "simulated_ft232.h"

#include <algorithm>
#include <thread>

#include "usb/ftdi/chip_packets.h"

namespace {

// What a transport asks for in one bulk-in read: as the program's libftdi transport does.
constexpr int kTransferBytes = 4096;
// The FT232's modem status with nothing to report: CTS and DSR up, transmitter empty.
constexpr unsigned char kModemStatus[ftdi::kPacketStatusBytes] = {0x31, 0x60};

} // namespace

// Sits outside the unnamed namespaces because the header's friend declaration names a class at
// global scope; inside one it would be another class, without access to the chip's private
// members.
class SimulatedTransport : public ftdi::UsbTransport
{
public:
    explicit SimulatedTransport(SimulatedFt232 &chip) : chip(chip) {}

    bool setLatencyTimer(unsigned char milliseconds) override
    {
        std::lock_guard<std::mutex> lock(chip.chipMutex);
        // A period of 0 becomes 1: with 0 the timer would run out the moment it started, and an
        // idle chip would answer each read at once. The running timer keeps its old period in
        // timerPeriodMs.
        chip.latencyMs = std::max<int>(milliseconds, 1);
        return true;
    }

    bool flushReceive() override
    {
        std::lock_guard<std::mutex> lock(chip.chipMutex);
        chip.toPc.clear();
        return true;
    }

    // The raw packets go through the same stripping as the real chip's.
    ftdi::TransferResult read(std::vector<unsigned char> &received, int timeoutMs) override
    {
        return chip.read(received, timeoutMs);
    }

    ftdi::TransferResult write(const unsigned char *data, int size, int) override
    {
        return chip.write(data, size);
    }

private:
    SimulatedFt232 &chip;
};

namespace {

// Holds the chip by reference, as the transports it opens do, so the SimulatedFt232 must outlive
// them.
class SimulatedBus : public ftdi::UsbBus
{
public:
    SimulatedBus(SimulatedFt232 &chip, const std::string &serial) : chip(chip)
    {
        info.vendorId = 0x0403;
        info.productId = 0x6001;
        info.release = 0x0600;
        info.bus = 1;
        info.address = 5;
        info.portPath = {1};
        info.description = "FT232R USB UART";
        info.serialNumber = serial;
    }

    bool listDevices(std::vector<ftdi::UsbDeviceInfo> &devices) override
    {
        devices.clear();
        if (!chip.isUnplugged())
            devices = {info};
        return true;
    }

    ftdi::OpenOutcome open(const ftdi::UsbDeviceInfo &,
                           std::unique_ptr<ftdi::UsbTransport> &transport) override
    {
        if (chip.isUnplugged())
            return ftdi::OpenOutcome::NotFound;
        transport = std::make_unique<SimulatedTransport>(chip);
        return ftdi::OpenOutcome::Opened;
    }

private:
    SimulatedFt232 &chip;
    ftdi::UsbDeviceInfo info;
};

} // namespace

SimulatedFt232::SimulatedFt232(std::string serialNumber, bool ownClock)
    : serial(std::move(serialNumber)), ownClock(ownClock)
{
}

// Needs chipMutex held. Code that holds it must call this and not now(), which would lock the same
// non-recursive mutex again.
SimulatedFt232::Clock::time_point SimulatedFt232::nowLocked() const
{
    return ownClock ? ownNow : Clock::now();
}

SimulatedFt232::Clock::time_point SimulatedFt232::now() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return nowLocked();
}

void SimulatedFt232::advance(std::chrono::microseconds by)
{
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        if (ownClock)
            ownNow += by;
    }
    packetDue.notify_all();
}

void SimulatedFt232::unplug()
{
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        unplugged = true;
    }
    packetDue.notify_all();
    farEndArrived.notify_all();
}

bool SimulatedFt232::isUnplugged() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return unplugged;
}

int SimulatedFt232::latencyTimerMs() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return latencyMs;
}

std::unique_ptr<ftdi::UsbBus> SimulatedFt232::bus()
{
    return std::make_unique<SimulatedBus>(*this, serial);
}

// Needs chipMutex held. With 100 bytes waiting, 62 go now and 38 stay for a later packet. The
// timer restarts from the time of sending, not from when it was due, so one advance() of 50 ms
// over a 16 ms period gives an idle chip one packet, not three.
void SimulatedFt232::sendPacket(std::vector<unsigned char> &raw, Clock::time_point now)
{
    const std::size_t data = std::min<std::size_t>(toPc.size(), kUsbPacketBytes - 2);
    raw.insert(raw.end(), kModemStatus, kModemStatus + ftdi::kPacketStatusBytes);
    raw.insert(raw.end(), toPc.begin(), toPc.begin() + std::ptrdiff_t(data));
    toPc.erase(toPc.begin(), toPc.begin() + std::ptrdiff_t(data));
    if (data == 0)
        ++statusOnly;
    lastPacket = now;
    timerPeriodMs = latencyMs;
}

ftdi::TransferResult SimulatedFt232::read(std::vector<unsigned char> &received, int timeoutMs)
{
    std::vector<unsigned char> raw;
    raw.reserve(kTransferBytes);
    ftdi::TransferStatus status = ftdi::TransferStatus::Ok;
    {
        std::unique_lock<std::mutex> lock(chipMutex);
        // On the chip's own clock the time-out is kept in real time too, so that a reader that
        // is to stop is never held by a clock nobody moves.
        const Clock::time_point realDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const Clock::time_point deadline = nowLocked() + std::chrono::milliseconds(timeoutMs);
        // Goes on while a whole packet still fits: after 64 full packets, 3968 data bytes, the
        // read ends Ok without a short one.
        while (int(raw.size()) + kUsbPacketBytes <= kTransferBytes) {
            if (unplugged)
                return {0, ftdi::TransferStatus::Unplugged};
            const Clock::time_point now = nowLocked();
            const Clock::time_point flush = lastPacket + std::chrono::milliseconds(timerPeriodMs);
            if (toPc.size() >= std::size_t(kUsbPacketBytes - 2)) {
                // A full packet: the transfer goes on.
                sendPacket(raw, now);
                continue;
            }
            if (now >= flush) {
                // A short packet ends the transfer.
                sendPacket(raw, now);
                break;
            }
            if (now >= deadline || (ownClock && Clock::now() >= realDeadline)) {
                status = ftdi::TransferStatus::TimedOut;
                break;
            }
            // On the steady clock the wait ends at the timer or the bound, whichever is first. The
            // own clock's `flush` cannot be slept for, as only advance() moves that clock and
            // wakes the reader. A spurious wake-up just goes round the loop again.
            packetDue.wait_until(lock, ownClock ? realDeadline : std::min(flush, deadline));
        }
    }
    // Also reached on TimedOut, so full packets gathered before the bound still reach the caller.
    // Two full packets and one with 10 data bytes are 140 raw bytes, 134 of them data.
    const int bytes =
        ftdi::appendPacketData(raw.data(), int(raw.size()), kUsbPacketBytes, received);
    return {bytes, status};
}

ftdi::TransferResult SimulatedFt232::write(const unsigned char *data, int size)
{
    // Slept before the lock is taken, so reads go on meanwhile; 500 bytes take 500 microseconds.
    // An unplug during the sleep fails the whole write with 0 bytes.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::int64_t(size) * kUsbNanosecondsPerByte));
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        if (unplugged)
            return {0, ftdi::TransferStatus::Unplugged};
        toFarEnd.append(reinterpret_cast<const char *>(data), size);
        lastToFarEnd = nowLocked();
    }
    farEndArrived.notify_all();
    return {size, ftdi::TransferStatus::Ok};
}

SimulatedFt232::Clock::time_point SimulatedFt232::farEndSend(const QByteArray &bytes)
{
    Clock::time_point now;
    bool fullPacket = false;
    {
        std::lock_guard<std::mutex> lock(chipMutex);
        toPc.insert(toPc.end(), bytes.begin(), bytes.end());
        now = nowLocked();
        fullPacket = toPc.size() >= std::size_t(kUsbPacketBytes - 2);
    }
    if (fullPacket)
        packetDue.notify_all();
    return now;
}

QByteArray SimulatedFt232::farEndReceive(int count, int boundMs, Clock::time_point *lastArrived)
{
    std::unique_lock<std::mutex> lock(chipMutex);
    // The bound is real time even on the chip's own clock. If it passes first, left(count) takes
    // the fewer bytes there are, possibly none.
    farEndArrived.wait_for(lock, std::chrono::milliseconds(boundMs),
                           [&] { return toFarEnd.size() >= count; });
    const QByteArray taken = toFarEnd.left(count);
    toFarEnd.remove(0, taken.size());
    if (lastArrived)
        *lastArrived = lastToFarEnd;
    return taken;
}

long SimulatedFt232::statusOnlyPackets() const
{
    std::lock_guard<std::mutex> lock(chipMutex);
    return statusOnly;
}
