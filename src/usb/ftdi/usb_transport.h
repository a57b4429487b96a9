// The USB side of the D2XX layer: what the D2XX logic needs from the bus and from one open FTDI
// chip, and nothing more.
//
// The program's implementation sits on libftdi1 (libftdi_transport.h); the tests put a scripted
// chip in its place, so the timed reads, the receive buffer and the error paths can be driven
// without hardware, and the link benchmark a simulated one that keeps the chip's timing.
//
// A transport's read is called from the device's reader thread, and so is setLatencyTimer once
// reading has started; every other call comes from the consumer's thread. A write may be in
// flight at the same time as a read or a change of the latency timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ftdi {

// One FTDI chip as the bus reports it. The strings are empty when they cannot be read (the user
// may list a device that they may not open).
struct UsbDeviceInfo
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // The chip generation, from the device descriptor's bcdDevice.
    std::uint16_t release = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    // Hub ports from the root to the device; with the bus it finds the same socket again.
    std::vector<std::uint8_t> portPath;
    std::string description;
    std::string serialNumber;
};

enum class TransferStatus {
    Ok,
    // The bound passed in ran out; the bytes that did come are still reported.
    TimedOut,
    Failed,
    // The device is gone; nothing on it will work again.
    Unplugged,
};

struct TransferResult
{
    int bytes = 0;
    TransferStatus status = TransferStatus::Ok;
};

enum class OpenOutcome {
    Opened,
    NotFound,
    // The operating system refuses the user access to the device node.
    PermissionDenied,
    // Another program, or a kernel driver that could not be detached, holds the device.
    Busy,
    Failed,
};

// One open chip. Destroying it closes the device.
class UsbTransport
{
public:
    virtual ~UsbTransport() = default;

    virtual bool setLatencyTimer(unsigned char milliseconds) = 0;
    // Clears the chip's receive FIFO.
    virtual bool flushReceive() = 0;

    // One USB read: appends the data bytes of whatever the chip sends next to `received` (none
    // when the chip sends only its status), waiting at most `timeoutMs` for it. `bytes` is the
    // count appended, also when the status is not Ok.
    virtual TransferResult read(std::vector<unsigned char> &received, int timeoutMs) = 0;

    // Sends `size` bytes, waiting at most `timeoutMs`. `bytes` is the count the chip accepted.
    virtual TransferResult write(const unsigned char *data, int size, int timeoutMs) = 0;
};

class UsbBus
{
public:
    virtual ~UsbBus() = default;

    // The FTDI chips attached now. False only when the bus could not be asked at all; a machine
    // without USB has simply none.
    virtual bool listDevices(std::vector<UsbDeviceInfo> &devices) = 0;

    // Opens the chip at the same socket (bus, port path, vendor and product) as `device`.
    virtual OpenOutcome open(const UsbDeviceInfo &device,
                             std::unique_ptr<UsbTransport> &transport) = 0;
};

} // namespace ftdi
