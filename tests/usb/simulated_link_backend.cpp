/*
 * Defines the D2XX C functions and linkClockMs() for a test program, passing each FT_ call on to
 * the D2xxOverTransport given to install(), or returning an error code when there is none. The two
 * status queries are timed on the way through, and reads are counted. The driver pointer is a
 * plain global without a lock, so install() belongs before the start of any thread that makes
 * these calls.
 */
#include "simulated_link_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "usb/ftd2xx.h"
#include "usb/ftdi/d2xx_over_transport.h"
#include "usb/link_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

ftdi::D2xxOverTransport *driver = nullptr;
// Set before the window runs, read on the window's thread.
std::function<qint64()> linkClock;
std::atomic<long> reads{0};
// Written and read on the window's thread only: the queries are made there.
simulatedlink::QueryTimes queryTimes;

// With a bound of 2 ms, a query of 2.5 ms adds to longerThanBound only, and one of 3.5 ms adds to
// both counts.
void noteQuery(Clock::time_point start)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++queryTimes.queries;
    queryTimes.longestMs = std::max(queryTimes.longestMs, ms);
    if (ms > queryTimes.boundMs)
        ++queryTimes.longerThanBound;
    if (ms > queryTimes.boundMs + 1)
        ++queryTimes.longerThanBoundAndMs;
}

} // namespace

namespace simulatedlink {

// The driver is not owned: the caller keeps it alive until another one, or null, is installed.
void install(ftdi::D2xxOverTransport *d)
{
    driver = d;
}

void useLinkClock(std::function<qint64()> clockMs)
{
    linkClock = std::move(clockMs);
}

long readsBegun()
{
    return reads.load();
}

// The times returned were counted against the bound set by the call before; the new bound holds
// only for the queries that follow. Call it on the window's thread, as queryTimes has no lock.
QueryTimes takeQueryTimes(double boundMs)
{
    const QueryTimes taken = queryTimes;
    queryTimes = {};
    queryTimes.boundMs = boundMs;
    return taken;
}

} // namespace simulatedlink

// An empty std::function tests false, so passing one to useLinkClock() brings the steady clock
// back.
qint64 linkClockMs()
{
    if (linkClock)
        return linkClock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    return driver ? driver->createDeviceInfoList(lpdwNumDevs) : FT_OTHER_ERROR;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs)
{
    return driver ? driver->getDeviceInfoList(pDest, lpdwNumDevs) : FT_OTHER_ERROR;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle)
{
    return driver ? driver->open(deviceNumber, pHandle) : FT_DEVICE_NOT_FOUND;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    return driver ? driver->setTimeouts(ftHandle, ReadTimeout, WriteTimeout) : FT_INVALID_HANDLE;
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes, DWORD *dwEventDWord)
{
    // Checked before the clock starts, so a call with no driver is not counted as a query.
    if (!driver)
        return FT_INVALID_HANDLE;
    const Clock::time_point start = Clock::now();
    const FT_STATUS status = driver->getStatus(ftHandle, dwRxBytes, dwTxBytes, dwEventDWord);
    noteQuery(start);
    return status;
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes)
{
    if (!driver)
        return FT_INVALID_HANDLE;
    const Clock::time_point start = Clock::now();
    const FT_STATUS status = driver->getQueueStatus(ftHandle, dwRxBytes);
    noteQuery(start);
    return status;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned)
{
    // Counted before the driver is called, since the read may block: a test's far end can then see
    // that it has begun while it is still waiting.
    ++reads;
    return driver ? driver->read(ftHandle, lpBuffer, dwBytesToRead, lpBytesReturned)
                  : FT_INVALID_HANDLE;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten)
{
    return driver ? driver->write(ftHandle, lpBuffer, dwBytesToWrite, lpBytesWritten)
                  : FT_INVALID_HANDLE;
}

FT_STATUS FT_SetEventNotification(FT_HANDLE ftHandle, DWORD dwEventMask, LPVOID pvArg)
{
    return driver ? driver->setEventNotification(ftHandle, dwEventMask, pvArg) : FT_INVALID_HANDLE;
}

FT_STATUS FT_WaitForArrival(FT_HANDLE ftHandle, DWORD dwRxBytesSeen, DWORD dwMilliseconds)
{
    return driver ? driver->waitForArrival(ftHandle, dwRxBytesSeen, dwMilliseconds)
                  : FT_INVALID_HANDLE;
}

FT_STATUS FT_ServeOnReader(FT_HANDLE ftHandle, void (*pServe)(void *), void *pvArg)
{
    return driver ? driver->serveOnReader(ftHandle, pServe, pvArg) : FT_INVALID_HANDLE;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    return driver ? driver->close(ftHandle) : FT_INVALID_HANDLE;
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE ftHandle, PUCHAR pucTimer)
{
    return driver ? driver->getLatencyTimer(ftHandle, pucTimer) : FT_INVALID_HANDLE;
}
}
