// The D2XX calls of the program on Linux: the D2XX logic over libftdi1.
#include "usb/ftd2xx.h"

#include <chrono>

#include "usb/ftdi/d2xx_over_transport.h"
#include "usb/ftdi/libftdi_transport.h"
#include "usb/link_clock.h"

namespace {

// One driver for the whole process, as D2XX has; it closes what is still open at exit.
ftdi::D2xxOverTransport &driver()
{
    // Built on the first D2XX call and not at program start, since a static inside a function is
    // made when control first reaches it. C++ lets one thread make it while others wait, so two
    // first calls at once still share one driver and one bus.
    static ftdi::D2xxOverTransport instance(std::make_unique<ftdi::LibftdiBus>());
    return instance;
}

} // namespace

qint64 linkClockMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so a limit being measured
    // neither ends early nor stretches. The cast drops the fraction: 1999.9 ms reads as 1999.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" {

// Like the calls below it, this hands its arguments to the one driver unchanged and returns the
// driver's status as it is. No argument is checked here.
FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    return driver().createDeviceInfoList(lpdwNumDevs);
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs)
{
    return driver().getDeviceInfoList(pDest, lpdwNumDevs);
}

// The number is a place in the latest listing, not a lasting name for a chip, so it must come from
// the listing the caller took last.
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle)
{
    return driver().open(deviceNumber, pHandle);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    return driver().setTimeouts(ftHandle, ReadTimeout, WriteTimeout);
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes, DWORD *dwEventDWord)
{
    return driver().getStatus(ftHandle, dwRxBytes, dwTxBytes, dwEventDWord);
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes)
{
    return driver().getQueueStatus(ftHandle, dwRxBytes);
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned)
{
    return driver().read(ftHandle, lpBuffer, dwBytesToRead, lpBytesReturned);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten)
{
    return driver().write(ftHandle, lpBuffer, dwBytesToWrite, lpBytesWritten);
}

FT_STATUS FT_SetEventNotification(FT_HANDLE ftHandle, DWORD dwEventMask, LPVOID pvArg)
{
    return driver().setEventNotification(ftHandle, dwEventMask, pvArg);
}

FT_STATUS FT_WaitForArrival(FT_HANDLE ftHandle, DWORD dwRxBytesSeen, DWORD dwMilliseconds)
{
    return driver().waitForArrival(ftHandle, dwRxBytesSeen, dwMilliseconds);
}

FT_STATUS FT_ServeOnReader(FT_HANDLE ftHandle, void (*pServe)(void *), void *pvArg)
{
    return driver().serveOnReader(ftHandle, pServe, pvArg);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    return driver().close(ftHandle);
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE ftHandle, PUCHAR pucTimer)
{
    return driver().getLatencyTimer(ftHandle, pucTimer);
}
}
