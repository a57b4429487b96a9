// The D2XX operations over a UsbBus: the device list, opening by index, the time-outs, a receive
// buffer of our own with its queue count, timed reads, whole-or-error writes, the arrival notice
// and close.
//
// libusb-based stacks have no receive-queue count and no timed read, so both are built here, as
// the vendor's driver has them: while a device is open its reader thread (reception.h) reads the
// chip continuously, the status queries report what has arrived at once, FT_Read takes from it
// and waits for the rest until its time-out, the notice tells a caller that sleeps while the
// buffer is empty when to ask again, and the wait for arrival sleeps until the count moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "usb/ftd2xx.h"
#include "usb/ftdi/reception.h"
#include "usb/ftdi/usb_transport.h"

namespace ftdi {

// The chip holds received bytes until its latency timer runs out or its buffer is full. At the
// chip's default of 16 ms every 12-byte command from the H89 waits 16 ms before it reaches the PC,
// which caps the link at about 60 sectors a second; 2 ms keeps a command's delay to a couple of
// milliseconds while the chip still sends few status-only packets when the link is idle.
constexpr unsigned char kLatencyTimerMs = 2;

// The latency timer while the H89 is quiet, set after a second with no data byte and left at the
// first byte that comes. The first command after a quiet spell waits up to this long instead of
// 2 ms, and the idle chip wakes the reader 60 times a second instead of 500.
constexpr unsigned char kQuietLatencyTimerMs = 16;
constexpr std::chrono::milliseconds kQuietSpell{1000};

// Time-outs in force until FT_SetTimeouts is called: libftdi's own USB default. A time-out is
// never unlimited, since everything runs on the window's thread.
constexpr unsigned kDefaultTimeoutMs = 5000;

class D2xxOverTransport
{
public:
    // `latencyTimerMs` is what open sets on the chip; the readers of open devices take the time
    // of the quiet spell from `now`.
    explicit D2xxOverTransport(std::unique_ptr<UsbBus> bus,
                               unsigned char latencyTimerMs = kLatencyTimerMs,
                               Reception::Now now = Reception::Clock::now);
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
    FT_STATUS setEventNotification(FT_HANDLE handle, DWORD mask, LPVOID arg);
    FT_STATUS waitForArrival(FT_HANDLE handle, DWORD rxBytesSeen, DWORD timeoutMs);
    FT_STATUS serveOnReader(FT_HANDLE handle, void (*serve)(void *), void *arg);
    FT_STATUS close(FT_HANDLE handle);
    FT_STATUS getLatencyTimer(FT_HANDLE handle, PUCHAR timerMs);

private:
    // Touched by the consumer's thread only; the reader thread sees nothing but its Reception.
    struct Device
    {
        UsbDeviceInfo info;
        // Declared before the reception, so it is destroyed after the reader has stopped.
        std::unique_ptr<UsbTransport> transport;
        std::unique_ptr<Reception> reception;
        unsigned readTimeoutMs = kDefaultTimeoutMs;
        unsigned writeTimeoutMs = kDefaultTimeoutMs;
    };

    Device *deviceOf(FT_HANDLE handle);
    FT_HANDLE handleOf(const UsbDeviceInfo &info) const;
    // The buffer's count for FT_GetStatus or FT_GetQueueStatus, which never wait.
    FT_STATUS queryQueue(Device &device, DWORD *rxBytes);

    std::unique_ptr<UsbBus> bus;
    const unsigned char latencyTimerMs;
    const Reception::Now now;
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
