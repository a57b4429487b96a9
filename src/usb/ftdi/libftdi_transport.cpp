#include "usb/ftdi/libftdi_transport.h"

#include "usb/ftdi/chip_packets.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace ftdi {

namespace {

// Bytes asked for in one USB read: libftdi's own read chunk. The chip ends a transfer early with
// a short packet as soon as its latency timer runs out, so a large transfer costs no extra wait.
constexpr int kTransferBytes = 4096;
constexpr int kMaxPortDepth = 8;

// The failures libftdi reports, as its documentation numbers them, for the two calls whose codes
// lead to different outcomes here.
// ftdi_usb_find_all:
constexpr int kFindAllOutOfMemory = -3;
constexpr int kFindAllNoDescriptor = -6; // libusb_get_device_descriptor failed
// ftdi_usb_open_dev:
constexpr int kOpenDevUsbOpenFailed = -4; // libusb_open failed, reason not given
constexpr int kOpenDevClaimFailed = -5;   // the interface is claimed by another program
constexpr int kOpenDevDetachFailed = -11; // the kernel's ftdi_sio driver could not be detached

struct ContextDeleter
{
    void operator()(ftdi_context *ctx) const { ftdi_free(ctx); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// The list ftdi_usb_find_all makes, freed (and its devices released) on every path.
class DeviceList
{
public:
    explicit DeviceList(ftdi_context *ctx) : count(ftdi_usb_find_all(ctx, &head, 0, 0)) {}
    ~DeviceList() { ftdi_list_free(&head); }
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    // Negative: libftdi's error code.
    int size() const { return count; }
    const ftdi_device_list *first() const { return head; }

private:
    ftdi_device_list *head = nullptr;
    int count;
};

bool describe(ftdi_context *ctx, libusb_device *dev, UsbDeviceInfo &info)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(dev, &descriptor) != 0)
        return false;
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;
    info.release = descriptor.bcdDevice;
    info.bus = libusb_get_bus_number(dev);
    info.address = libusb_get_device_address(dev);
    std::uint8_t ports[kMaxPortDepth];
    const int depth = libusb_get_port_numbers(dev, ports, kMaxPortDepth);
    info.portPath.assign(ports, ports + std::max(depth, 0));

    // The "2" variant leaves the device as it found it; the plain one closes the context's
    // device. Strings of a device the user may not open stay empty.
    char description[128] = {};
    char serial[128] = {};
    if (ftdi_usb_get_strings2(ctx, dev, nullptr, 0, description, sizeof description, serial,
                              sizeof serial) == 0) {
        info.description.assign(description, strnlen(description, sizeof description));
        info.serialNumber.assign(serial, strnlen(serial, sizeof serial));
    }
    return true;
}

TransferStatus statusOf(int libusbResult)
{
    switch (libusbResult) {
    case 0:
        return TransferStatus::Ok;
    case LIBUSB_ERROR_TIMEOUT:
        return TransferStatus::TimedOut;
    case LIBUSB_ERROR_NO_DEVICE:
        return TransferStatus::Unplugged;
    default:
        return TransferStatus::Failed;
    }
}

// libusb takes a time-out of 0 as "wait for ever".
int usbTimeout(int timeoutMs)
{
    return std::max(timeoutMs, 1);
}

class LibftdiTransport : public UsbTransport
{
public:
    explicit LibftdiTransport(Context ctx) : ctx(std::move(ctx)) {}
    ~LibftdiTransport() override { ftdi_usb_close(ctx.get()); }

    bool setLatencyTimer(unsigned char milliseconds) override
    {
        return ftdi_set_latency_timer(ctx.get(), milliseconds) == 0;
    }

    // ftdi_tciflush, not the old purge calls, whose receive and transmit directions are swapped.
    bool flushReceive() override { return ftdi_tciflush(ctx.get()) == 0; }

    // The transfers go straight to libusb on libftdi's device handle: libftdi's read and write
    // return only an error code when a transfer fails or times out part way, and drop the count of
    // bytes that did move. Those bytes are exactly the ones that must not be lost.
    TransferResult read(std::vector<unsigned char> &received, int timeoutMs) override
    {
        const int packet = std::max(int(ctx->max_packet_size), kPacketStatusBytes + 1);
        const int size = std::max(packet, kTransferBytes / packet * packet);
        // Kept between reads: the reader reads continuously and should not allocate each time.
        raw.resize(std::size_t(size));
        int actual = 0;
        const int result =
            libusb_bulk_transfer(ctx->usb_dev, static_cast<unsigned char>(ctx->out_ep), raw.data(),
                                 size, &actual, usbTimeout(timeoutMs));
        return {appendPacketData(raw.data(), actual, packet, received), statusOf(result)};
    }

    TransferResult write(const unsigned char *data, int size, int timeoutMs) override
    {
        int actual = 0;
        const int result = libusb_bulk_transfer(
            ctx->usb_dev, static_cast<unsigned char>(ctx->in_ep), const_cast<unsigned char *>(data),
            size, &actual, usbTimeout(timeoutMs));
        return {actual, statusOf(result)};
    }

private:
    Context ctx;
    std::vector<unsigned char> raw;
};

// libftdi reports a refused device node only in some of its paths (and then as text); where it
// just says that libusb_open failed, libusb is asked once more for the reason.
OpenOutcome openFailure(ftdi_context *ctx, libusb_device *dev, int result)
{
    const char *why = ftdi_get_error_string(ctx);
    if (why && std::strstr(why, "permission"))
        return OpenOutcome::PermissionDenied;
    switch (result) {
    case kOpenDevUsbOpenFailed: {
        libusb_device_handle *probe = nullptr;
        const int reason = libusb_open(dev, &probe);
        if (reason == 0) {
            libusb_close(probe);
            return OpenOutcome::Failed;
        }
        if (reason == LIBUSB_ERROR_ACCESS)
            return OpenOutcome::PermissionDenied;
        if (reason == LIBUSB_ERROR_NO_DEVICE)
            return OpenOutcome::NotFound;
        return OpenOutcome::Failed;
    }
    case kOpenDevClaimFailed:
    case kOpenDevDetachFailed:
        return OpenOutcome::Busy;
    default:
        return OpenOutcome::Failed;
    }
}

} // namespace

bool LibftdiBus::listDevices(std::vector<UsbDeviceInfo> &devices)
{
    devices.clear();
    // libusb cannot start on a machine without USB: that machine has no devices.
    Context ctx(ftdi_new());
    if (!ctx)
        return true;
    DeviceList list(ctx.get());
    if (list.size() == kFindAllOutOfMemory || list.size() == kFindAllNoDescriptor)
        return false;
    // Any other failure (above all -5, no device list from libusb) is a machine without USB, too.
    for (const ftdi_device_list *node = list.first(); node; node = node->next) {
        UsbDeviceInfo info;
        if (describe(ctx.get(), node->dev, info))
            devices.push_back(std::move(info));
    }
    return true;
}

OpenOutcome LibftdiBus::open(const UsbDeviceInfo &device, std::unique_ptr<UsbTransport> &transport)
{
    Context ctx(ftdi_new());
    if (!ctx)
        return OpenOutcome::Failed;
    DeviceList list(ctx.get());
    libusb_device *found = nullptr;
    for (const ftdi_device_list *node = list.first(); node && !found; node = node->next) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(node->dev, &descriptor) != 0)
            continue;
        std::uint8_t ports[kMaxPortDepth];
        const int depth = libusb_get_port_numbers(node->dev, ports, kMaxPortDepth);
        const std::vector<std::uint8_t> path(ports, ports + std::max(depth, 0));
        if (descriptor.idVendor == device.vendorId && descriptor.idProduct == device.productId &&
            libusb_get_bus_number(node->dev) == device.bus && path == device.portPath)
            found = node->dev;
    }
    if (!found)
        return OpenOutcome::NotFound;
    // libftdi resets the chip on open and sets 9600 baud, the rate it powers up with, so the
    // chip is left as it comes up.
    const int result = ftdi_usb_open_dev(ctx.get(), found);
    if (result < 0)
        return openFailure(ctx.get(), found, result);
    transport = std::make_unique<LibftdiTransport>(std::move(ctx));
    return OpenOutcome::Opened;
}

} // namespace ftdi
