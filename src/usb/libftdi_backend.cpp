// The D2XX calls over libftdi1, for the program on Linux.
//
// libftdi has no receive-queue count and no timed read, so the device keeps a receive buffer of
// its own: status queries pull what the chip has sent into it and report its size, and reads are
// served from it first.
#include "usb/ftd2xx.h"

#include <ftdi.h>
#include <libusb.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

// The chip holds received bytes until its latency timer runs out; at its default of 16 ms every
// 12-byte command would wait that long, so the link is opened with the shortest useful value.
constexpr unsigned char kLatencyTimerMs = 2;

constexpr int kReadChunk = 4096;

struct FtdiContextDeleter
{
    void operator()(ftdi_context *ctx) const { ftdi_free(ctx); }
};
using FtdiContext = std::unique_ptr<ftdi_context, FtdiContextDeleter>;

// A device list from ftdi_usb_find_all, freed on every path.
class DeviceList
{
public:
    explicit DeviceList(ftdi_context *ctx) { count = ftdi_usb_find_all(ctx, &list, 0, 0); }
    ~DeviceList() { ftdi_list_free(&list); }
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    int size() const { return count; }
    libusb_device *at(int index) const
    {
        ftdi_device_list *node = list;
        for (int i = 0; node && i < index; ++i)
            node = node->next;
        return node ? node->dev : nullptr;
    }

private:
    ftdi_device_list *list = nullptr;
    int count = 0;
};

struct Device
{
    FtdiContext ctx;
    std::vector<unsigned char> received;
    unsigned readTimeoutMs = 0;
};

std::set<Device *> &openDevices()
{
    static std::set<Device *> devices;
    return devices;
}

Device *deviceOf(FT_HANDLE handle)
{
    auto *device = static_cast<Device *>(handle);
    return openDevices().count(device) ? device : nullptr;
}

// Pulls whatever the chip has sent into the device's buffer. Returns false on a USB error; bytes
// received before it are kept.
bool pullReceived(Device *device)
{
    unsigned char chunk[kReadChunk];
    const int got = ftdi_read_data(device->ctx.get(), chunk, sizeof chunk);
    if (got < 0)
        return false;
    device->received.insert(device->received.end(), chunk, chunk + got);
    return true;
}

void copyBounded(char *dest, size_t destSize, const char *src)
{
    const size_t length = strnlen(src, destSize - 1);
    std::memcpy(dest, src, length);
    dest[length] = '\0';
}

} // namespace

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    if (!lpdwNumDevs)
        return FT_INVALID_PARAMETER;
    FtdiContext ctx(ftdi_new());
    if (!ctx)
        return FT_INSUFFICIENT_RESOURCES;
    DeviceList list(ctx.get());
    // A machine without USB reports an error here; that is no devices, not a failure.
    *lpdwNumDevs = DWORD(std::max(list.size(), 0));
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs)
{
    if (!pDest || !lpdwNumDevs)
        return FT_INVALID_PARAMETER;
    FtdiContext ctx(ftdi_new());
    if (!ctx)
        return FT_INSUFFICIENT_RESOURCES;
    DeviceList list(ctx.get());
    const int count = std::min<int>(std::max(list.size(), 0), int(*lpdwNumDevs));
    for (int i = 0; i < count; ++i) {
        FT_DEVICE_LIST_INFO_NODE &node = pDest[i];
        std::memset(&node, 0, sizeof node);
        libusb_device *dev = list.at(i);
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(dev, &desc) == 0)
            node.ID = (ULONG(desc.idVendor) << 16) | desc.idProduct;
        node.LocId = (DWORD(libusb_get_bus_number(dev)) << 16) | libusb_get_port_number(dev);
        char manufacturer[64] = {};
        char description[64] = {};
        char serial[64] = {};
        // The "2" variant leaves the device as it found it; the plain one closes it.
        if (ftdi_usb_get_strings2(ctx.get(), dev, manufacturer, sizeof manufacturer, description,
                                  sizeof description, serial, sizeof serial) < 0) {
            manufacturer[0] = description[0] = serial[0] = '\0';
        }
        copyBounded(node.SerialNumber, sizeof node.SerialNumber, serial);
        copyBounded(node.Description, sizeof node.Description, description);
    }
    *lpdwNumDevs = DWORD(count);
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle)
{
    if (!pHandle || deviceNumber < 0)
        return FT_INVALID_PARAMETER;
    auto device = std::make_unique<Device>();
    device->ctx.reset(ftdi_new());
    if (!device->ctx)
        return FT_INSUFFICIENT_RESOURCES;
    {
        DeviceList list(device->ctx.get());
        libusb_device *dev = deviceNumber < list.size() ? list.at(deviceNumber) : nullptr;
        if (!dev)
            return FT_DEVICE_NOT_FOUND;
        if (ftdi_usb_open_dev(device->ctx.get(), dev) < 0)
            return FT_DEVICE_NOT_OPENED;
    }
    ftdi_set_latency_timer(device->ctx.get(), kLatencyTimerMs);
    ftdi_tciflush(device->ctx.get());
    *pHandle = device.get();
    openDevices().insert(device.release());
    return FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    Device *device = deviceOf(ftHandle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->readTimeoutMs = ReadTimeout;
    device->ctx->usb_write_timeout = int(WriteTimeout);
    return FT_OK;
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes)
{
    Device *device = deviceOf(ftHandle);
    if (!device)
        return FT_INVALID_HANDLE;
    const bool ok = pullReceived(device);
    if (dwRxBytes)
        *dwRxBytes = DWORD(device->received.size());
    return ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes,
                       DWORD *dwEventDWord)
{
    const FT_STATUS status = FT_GetQueueStatus(ftHandle, dwRxBytes);
    if (status == FT_INVALID_HANDLE)
        return status;
    // Writes leave in full before FT_Write returns, so nothing ever waits to be sent.
    if (dwTxBytes)
        *dwTxBytes = 0;
    if (dwEventDWord)
        *dwEventDWord = 0;
    return status;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead,
                  LPDWORD lpBytesReturned)
{
    Device *device = deviceOf(ftHandle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (!lpBuffer || !lpBytesReturned)
        return FT_INVALID_PARAMETER;
    QElapsedTimer waited;
    waited.start();
    bool ok = true;
    while (device->received.size() < dwBytesToRead && waited.elapsed() < device->readTimeoutMs) {
        ok = pullReceived(device);
        if (!ok)
            break;
    }
    const size_t count = std::min<size_t>(dwBytesToRead, device->received.size());
    std::copy_n(device->received.begin(), count, static_cast<unsigned char *>(lpBuffer));
    device->received.erase(device->received.begin(), device->received.begin() + count);
    *lpBytesReturned = DWORD(count);
    return ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten)
{
    Device *device = deviceOf(ftHandle);
    if (!device)
        return FT_INVALID_HANDLE;
    if (!lpBuffer || !lpBytesWritten)
        return FT_INVALID_PARAMETER;
    const int sent = ftdi_write_data(device->ctx.get(), static_cast<unsigned char *>(lpBuffer),
                                     int(dwBytesToWrite));
    *lpBytesWritten = DWORD(std::max(sent, 0));
    return sent == int(dwBytesToWrite) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    Device *device = deviceOf(ftHandle);
    if (!device)
        return FT_INVALID_HANDLE;
    openDevices().erase(device);
    ftdi_usb_close(device->ctx.get());
    delete device;
    return FT_OK;
}
}
