#include "usb/ftdi/d2xx_over_transport.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "log/brief_lines.h"

namespace ftdi {

namespace {

bool sameSocket(const UsbDeviceInfo &a, const UsbDeviceInfo &b)
{
    return a.bus == b.bus && a.portPath == b.portPath && a.vendorId == b.vendorId &&
           a.productId == b.productId;
}

// The chip generation from the descriptor's release number, as FTDI numbers them.
ULONG chipType(std::uint16_t release)
{
    switch (release) {
    case 0x0200:
        return FT_DEVICE_AM;
    case 0x0400:
        return FT_DEVICE_BM;
    case 0x0500:
        return FT_DEVICE_2232C;
    case 0x0600:
        return FT_DEVICE_232R;
    case 0x0700:
        return FT_DEVICE_2232H;
    case 0x0800:
        return FT_DEVICE_4232H;
    case 0x0900:
        return FT_DEVICE_232H;
    case 0x1000:
        return FT_DEVICE_X_SERIES;
    default:
        return FT_DEVICE_UNKNOWN;
    }
}

bool isHighSpeed(ULONG type)
{
    return type == FT_DEVICE_2232H || type == FT_DEVICE_4232H || type == FT_DEVICE_232H;
}

// A number for the USB socket the device sits in: the bus in the top byte, below it the hub ports
// from the root down, one hexadecimal digit each (bus 3, ports 2.1: 0x03000021). Unlike the USB
// address it stays the same when the device is unplugged and plugged into the same socket again,
// so a device without a serial number can be found again by it. Ports are numbered from 1, so no
// two paths of ordinary hubs (up to 15 ports, up to 6 deep) share a number; longer paths and
// higher ports are folded into the 24 bits and may.
DWORD locationId(const UsbDeviceInfo &info)
{
    DWORD ports = 0;
    for (const std::uint8_t port : info.portPath)
        ports = (ports << 4) ^ port;
    return (DWORD(info.bus) << 24) | (ports & 0xFFFFFFu);
}

Reception::Clock::time_point after(unsigned milliseconds)
{
    return Reception::Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Copies at most size - 1 characters and always ends with a zero, whatever the USB strings hold.
void copyBounded(char *dest, std::size_t size, const std::string &src)
{
    const std::size_t length = std::min(src.size(), size - 1);
    std::memcpy(dest, src.data(), length);
    dest[length] = '\0';
}

// What FT_Open() answers for the bus's outcome of opening a device, FT_OK when it was opened;
// the two a user can mend are named in the debug output.
FT_STATUS statusOfOpen(OpenOutcome outcome)
{
    switch (outcome) {
    case OpenOutcome::Opened:
        return FT_OK;
    case OpenOutcome::NotFound:
        return FT_DEVICE_NOT_FOUND;
    case OpenOutcome::PermissionDenied:
        qCDebug(failureLines,
                "FT_Open(): no permission to use the USB device; install the udev rule %s that "
                "comes with Dorvane, then unplug and replug the device",
                DORVANE_UDEV_RULE_FILE);
        return FT_DEVICE_NOT_OPENED;
    case OpenOutcome::Busy:
        qCDebug(failureLines,
                "FT_Open(): the USB device is held by another program or by the ftdi_sio "
                "kernel driver");
        return FT_DEVICE_NOT_OPENED;
    case OpenOutcome::Failed:
        return FT_DEVICE_NOT_OPENED;
    }
    return FT_OK;
}

} // namespace

D2xxOverTransport::D2xxOverTransport(std::unique_ptr<UsbBus> bus, unsigned char latencyTimerMs,
                                     Reception::Now now)
    : bus(std::move(bus)), latencyTimerMs(latencyTimerMs), now(std::move(now))
{
}

// As the map goes, each open device's reader stops and then its transport closes the chip.
D2xxOverTransport::~D2xxOverTransport() = default;

D2xxOverTransport::Device *D2xxOverTransport::deviceOf(FT_HANDLE handle)
{
    const auto found = devices.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == devices.end() ? nullptr : found->second.get();
}

FT_HANDLE D2xxOverTransport::handleOf(const UsbDeviceInfo &info) const
{
    for (const auto &[handle, device] : devices) {
        if (sameSocket(device->info, info))
            return reinterpret_cast<FT_HANDLE>(handle);
    }
    return nullptr;
}

FT_STATUS D2xxOverTransport::createDeviceInfoList(LPDWORD numDevs)
{
    if (!numDevs)
        return FT_INVALID_PARAMETER;
    std::vector<UsbDeviceInfo> found;
    if (!bus->listDevices(found))
        return FT_OTHER_ERROR;
    listed = std::move(found);
    haveList = true;
    *numDevs = DWORD(listed.size());
    return FT_OK;
}

// *numDevs comes in as the number of nodes the caller has room for and goes out as the number
// filled, so a list that grew since the caller sized its array can never overrun it.
FT_STATUS D2xxOverTransport::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, LPDWORD numDevs)
{
    if (!dest || !numDevs)
        return FT_INVALID_PARAMETER;
    if (!haveList) {
        DWORD ignored = 0;
        const FT_STATUS status = createDeviceInfoList(&ignored);
        if (status != FT_OK)
            return status;
    }
    const std::size_t count = std::min<std::size_t>(listed.size(), *numDevs);
    for (std::size_t i = 0; i < count; ++i) {
        const UsbDeviceInfo &info = listed[i];
        FT_DEVICE_LIST_INFO_NODE &node = dest[i];
        std::memset(&node, 0, sizeof node);
        node.Type = chipType(info.release);
        // Only our own opens are known; another program's open shows when FT_Open fails.
        node.ftHandle = handleOf(info);
        node.Flags = 0;
        if (node.ftHandle)
            node.Flags |= FT_FLAGS_OPENED;
        if (isHighSpeed(node.Type))
            node.Flags |= FT_FLAGS_HISPEED;
        node.ID = (ULONG(info.vendorId) << 16) | info.productId;
        node.LocId = locationId(info);
        copyBounded(node.SerialNumber, sizeof node.SerialNumber, info.serialNumber);
        copyBounded(node.Description, sizeof node.Description, info.description);
    }
    *numDevs = DWORD(count);
    return FT_OK;
}

FT_STATUS D2xxOverTransport::open(int deviceNumber, FT_HANDLE *handle)
{
    if (!handle || deviceNumber < 0)
        return FT_INVALID_PARAMETER;
    std::vector<UsbDeviceInfo> fresh;
    if (!haveList && !bus->listDevices(fresh))
        return FT_OTHER_ERROR;
    const std::vector<UsbDeviceInfo> &candidates = haveList ? listed : fresh;
    if (std::size_t(deviceNumber) >= candidates.size())
        return FT_DEVICE_NOT_FOUND;
    const UsbDeviceInfo &info = candidates[std::size_t(deviceNumber)];
    // A chip serves one owner; a second open of it would share its byte stream.
    if (handleOf(info))
        return FT_DEVICE_NOT_OPENED;

    std::unique_ptr<UsbTransport> transport;
    if (const FT_STATUS refused = statusOfOpen(bus->open(info, transport)))
        return refused;
    if (!transport)
        return FT_DEVICE_NOT_OPENED;

    // Baud rate and modes stay as the chip comes up: the H89's side of the link expects them.
    if (!transport->setLatencyTimer(latencyTimerMs))
        qCDebug(failureLines,
                "FT_Open(): could not set the latency timer to %d ms; commands will arrive late",
                int(latencyTimerMs));
    // Bytes the chip received before we opened it are no command of this session; served as one,
    // a stale write command could store garbage into an image. A device that cannot be cleared
    // is not used.
    if (!transport->flushReceive()) {
        qCDebug(failureLines, "FT_Open(): could not clear the device's receive buffer");
        return FT_IO_ERROR;
    }

    auto device = std::make_unique<Device>();
    device->info = info;
    device->transport = std::move(transport);
    // Reading starts only now that the chip is cleared: every byte read is one of this session.
    const Reception::Latency latency{latencyTimerMs, kQuietLatencyTimerMs, kQuietSpell};
    device->reception = std::make_unique<Reception>(*device->transport, latency, now);
    const std::uintptr_t id = nextHandle++;
    devices.emplace(id, std::move(device));
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

// A read time-out of 0 takes what has arrived without waiting; a write time-out of 0 keeps the
// default, since a write that may block for ever would freeze the window.
FT_STATUS D2xxOverTransport::setTimeouts(FT_HANDLE handle, ULONG readTimeoutMs,
                                         ULONG writeTimeoutMs)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->readTimeoutMs = readTimeoutMs;
    device->writeTimeoutMs = writeTimeoutMs ? writeTimeoutMs : kDefaultTimeoutMs;
    return FT_OK;
}

// A status query answers from the buffer at once. A caller at work asks for the status before and
// after each of its writes, and any wait there would delay its answer; a caller with nothing to
// do sleeps on the arrival notice, and one that waits for more bytes in FT_WaitForArrival,
// instead of asking again and again.
FT_STATUS D2xxOverTransport::queryQueue(Device &device, DWORD *rxBytes)
{
    const Reception::Queue queue = device.reception->status();
    // The count is true even after an error: those bytes are here and FT_Read will serve them.
    if (rxBytes)
        *rxBytes = DWORD(queue.bytes);
    return queue.health == Reception::Health::Ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS D2xxOverTransport::getQueueStatus(FT_HANDLE handle, DWORD *rxBytes)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    return queryQueue(*device, rxBytes);
}

FT_STATUS D2xxOverTransport::getStatus(FT_HANDLE handle, DWORD *rxBytes, DWORD *txBytes,
                                       DWORD *eventWord)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    const FT_STATUS status = queryQueue(*device, rxBytes);
    // A write has left in full (or failed) before FT_Write returns, so nothing waits to be sent.
    if (txBytes)
        *txBytes = 0;
    if (eventWord)
        *eventWord = 0;
    return status;
}

FT_STATUS D2xxOverTransport::getLatencyTimer(FT_HANDLE handle, PUCHAR timerMs)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (!timerMs)
        return FT_INVALID_PARAMETER;
    *timerMs = UCHAR(device->reception->latencyPeriodMs());
    return FT_OK;
}

FT_STATUS D2xxOverTransport::read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead,
                                  LPDWORD bytesReturned)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (!bytesReturned || (!buffer && bytesToRead > 0))
        return FT_INVALID_PARAMETER;

    const Reception::Queue queue =
        device->reception->waitFor(bytesToRead, after(device->readTimeoutMs));
    // Bytes that came before an error are handed over with it: the caller decides on the count.
    *bytesReturned =
        DWORD(device->reception->take(static_cast<unsigned char *>(buffer), bytesToRead));
    return queue.health == Reception::Health::Ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS D2xxOverTransport::write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite,
                                   LPDWORD bytesWritten)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (!bytesWritten || (!buffer && bytesToWrite > 0))
        return FT_INVALID_PARAMETER;
    *bytesWritten = 0;
    if (bytesToWrite == 0)
        return FT_OK;
    if (device->reception->deviceIsGone())
        return FT_IO_ERROR;

    // The write runs here on the consumer's thread, on the chip's other endpoint, while the
    // reader's read may be in flight: libusb's synchronous calls allow one transfer per thread.
    const auto *data = static_cast<const unsigned char *>(buffer);
    const int size = int(std::min<DWORD>(bytesToWrite, DWORD(std::numeric_limits<int>::max())));
    const auto deadline = after(device->writeTimeoutMs);
    int sent = 0;
    while (sent < size) {
        // Rounded up, so the first transfer gets the whole time-out.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Reception::Clock::now());
        if (left.count() <= 0)
            break;
        const int bound =
            int(std::min<std::chrono::milliseconds::rep>(left.count(), device->writeTimeoutMs));
        const TransferResult result = device->transport->write(data + sent, size - sent, bound);
        sent += std::clamp(result.bytes, 0, size - sent);
        if (result.status == TransferStatus::Unplugged)
            device->reception->deviceGone();
        // A transfer that failed, timed out or took nothing ends the write; what went out counts.
        if (result.status != TransferStatus::Ok || result.bytes <= 0)
            break;
    }
    *bytesWritten = DWORD(sent);
    return DWORD(sent) == bytesToWrite ? FT_OK : FT_IO_ERROR;
}

FT_STATUS D2xxOverTransport::setEventNotification(FT_HANDLE handle, DWORD mask, LPVOID arg)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (mask == 0) {
        device->reception->notifyArrivals(-1);
        return FT_OK;
    }
    // Only arrivals are ever signalled; asked for anything else, the caller would wait for it.
    if (mask != FT_EVENT_RXCHAR)
        return FT_NOT_SUPPORTED;
    const int *fd = static_cast<const int *>(arg);
    if (!fd || *fd < 0)
        return FT_INVALID_PARAMETER;
    device->reception->notifyArrivals(*fd);
    return FT_OK;
}

// The caller sleeps on the reception's condition variable, which the reader thread notifies with
// every USB read that brings bytes, so it wakes within a thread's wake-up of their arrival.
FT_STATUS D2xxOverTransport::waitForArrival(FT_HANDLE handle, DWORD rxBytesSeen, DWORD timeoutMs)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->reception->waitForChange(rxBytesSeen, after(timeoutMs));
    return FT_OK;
}

// The reader thread serves the caller's commands itself; the waits called from there read the
// chip in its place (Reception::serveOnReader).
FT_STATUS D2xxOverTransport::serveOnReader(FT_HANDLE handle, void (*serve)(void *), void *arg)
{
    Device *device = deviceOf(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (serve)
        device->reception->serveOnReader([serve, arg] { serve(arg); });
    else
        device->reception->serveOnReader(nullptr);
    return FT_OK;
}

FT_STATUS D2xxOverTransport::close(FT_HANDLE handle)
{
    const auto found = devices.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == devices.end())
        return FT_INVALID_HANDLE;
    // A call of the reader's that serves is over before the handle goes.
    found->second->reception->serveOnReader(nullptr);
    // The reader stops before the transport closes the chip (Device's member order), also when
    // the chip is already gone.
    devices.erase(found);
    return FT_OK;
}

} // namespace ftdi
