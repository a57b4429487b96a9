// The nine D2XX operations over a UsbBus: the device list, opening by index, the time-outs, a
// receive buffer of our own with its queue count, timed reads, whole-or-error writes and close.
//
// libusb-based stacks have no receive-queue count and no timed read, so both are built here:
// every status query pulls what the chip has sent into the buffer and reports its size, and
// FT_Read serves from the buffer first and then waits for the rest until its time-out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "usb/ftd2xx.h"
#include "usb/ftdi/usb_transport.h"

namespace ftdi {

// The chip holds received bytes until its latency timer runs out or its buffer is full. At the
// chip's default of 16 ms every 12-byte command from the H89 waits 16 ms before it reaches the PC,
// which caps the link at about 60 sectors a second; 2 ms keeps a command's delay to a couple of
// milliseconds while the chip still sends few status-only packets when the link is idle.
constexpr unsigned char kLatencyTimerMs = 2;

// The longest one status query waits for the chip. A chip with nothing to send answers with a
// status packet when its latency timer runs out, so a query normally returns after about one
// latency period; the bound adds a USB frame and some scheduling slack, and keeps an idle poll
// (which queries continuously) from ever holding up the window when the chip stays silent.
constexpr int kStatusQueryTimeoutMs = 2 * kLatencyTimerMs + 1;

// Time-outs in force until FT_SetTimeouts is called: libftdi's own USB default. A time-out is
// never unlimited, since everything runs on the window's thread.
constexpr unsigned kDefaultTimeoutMs = 5000;

// Above this many buffered bytes a status query stops pulling from the chip: the chip then holds
// the rest, and our memory stays bounded when nobody reads.
constexpr std::size_t kReceiveBufferLimit = 64 * 1024;

class D2xxOverTransport
{
public:
    explicit D2xxOverTransport(std::unique_ptr<UsbBus> bus);
    ~D2xxOverTransport();
    D2xxOverTransport(const D2xxOverTransport &) = delete;
    D2xxOverTransport &operator=(const D2xxOverTransport &) = delete;

    FT_STATUS createDeviceInfoList(LPDWORD numDevs);
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *dest, LPDWORD numDevs);
    FT_STATUS open(int deviceNumber, FT_HANDLE *handle);
    FT_STATUS setTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs);
    FT_STATUS getStatus(FT_HANDLE handle, DWORD *rxBytes, DWORD *txBytes, DWORD *eventWord);
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD *rxBytes);
    FT_STATUS read(FT_HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned);
    FT_STATUS write(FT_HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten);
    FT_STATUS close(FT_HANDLE handle);

private:
    struct Device
    {
        UsbDeviceInfo info;
        std::unique_ptr<UsbTransport> transport;
        std::vector<unsigned char> received;
        unsigned readTimeoutMs = kDefaultTimeoutMs;
        unsigned writeTimeoutMs = kDefaultTimeoutMs;
        bool unplugged = false;
    };

    Device *deviceOf(FT_HANDLE handle);
    FT_HANDLE handleOf(const UsbDeviceInfo &info) const;
    // One USB read into the device's buffer; FT_OK, or the D2XX code of what went wrong.
    FT_STATUS pull(Device &device, int timeoutMs);

    std::unique_ptr<UsbBus> bus;
    // The list as FT_CreateDeviceInfoList found it: device indexes refer to it, so a device
    // plugged in later cannot shift the index the operator chose onto another device.
    std::vector<UsbDeviceInfo> listed;
    bool haveList = false;
    // Handles are numbers never handed out twice, so a closed handle can never reach a device
    // opened after it.
    std::map<std::uintptr_t, std::unique_ptr<Device>> devices;
    std::uintptr_t nextHandle = 1;
};

} // namespace ftdi
