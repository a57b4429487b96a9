// The D2XX driver interface as Dorvane uses it: the types, status codes, the ten calls, the
// event notification that lets the window sleep while the link is quiet, and the wait for bytes
// that lets a write's wait for its data sleep between looks.
//
// FTDI's own D2XX library is not available on every platform we build for, so this header is
// ours. The declarations keep the D2XX names and calling shapes so the rest of the program reads
// like any other D2XX client; which backend supplies the functions is decided at link time
// (libftdi1 for the program, a scripted in-memory device for the tests).
#pragma once

#include <cstddef>
#include <cstdint>

using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LPDWORD = DWORD *;
using LPVOID = void *;
using UCHAR = unsigned char;
using PUCHAR = UCHAR *;

using FT_HANDLE = void *;
using FT_STATUS = ULONG;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19,
};

// Flags of a device-list node.
enum : ULONG {
    FT_FLAGS_OPENED = 1,
    FT_FLAGS_HISPEED = 2,
};

// Chip generations, as a device-list node's Type reports them.
enum : ULONG {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_4232H = 7,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9,
};

// Events FT_SetEventNotification can be asked to signal.
enum : DWORD {
    FT_EVENT_RXCHAR = 1,
};

// One entry of the attached-device list. Callers rely on SerialNumber sitting at byte offset 16,
// as it does in every D2XX build.
struct FT_DEVICE_LIST_INFO_NODE
{
    ULONG Flags;
    ULONG Type;
    ULONG ID;
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};

static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16,
              "the serial number must sit at byte offset 16 of a device-list node");

extern "C" {
FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle);
FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout);
FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes, DWORD *dwEventDWord);
FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes);
FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead,
                  LPDWORD lpBytesReturned);
FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten);
FT_STATUS FT_Close(FT_HANDLE ftHandle);
// The chip's latency timer in milliseconds: how long it may hold received bytes before it sends
// them. While the period changes, the longer one: a timer that runs still holds its bytes that
// long. A driver with no chip that holds bytes says 0.
FT_STATUS FT_GetLatencyTimer(FT_HANDLE ftHandle, PUCHAR pucTimer);

// With FT_EVENT_RXCHAR, pvArg points to an int holding the file descriptor of an eventfd, which
// the driver adds to from then on whenever a status query that found the receive queue empty
// would now find something else: bytes in the queue, a failed read or a device gone. A mask of 0
// ends the notification; once that returns, or the handle is closed, the descriptor is never
// written again. A driver that cannot notify returns FT_NOT_SUPPORTED, and its caller has to keep
// asking.
FT_STATUS FT_SetEventNotification(FT_HANDLE ftHandle, DWORD dwEventMask, LPVOID pvArg);

// Ours, in the spirit of the event notification: where that one tells a caller sleeping on an
// event that the empty queue has filled, this one is the sleep itself, for a caller that waits
// for more bytes behind those it has seen. Returns once the receive queue no longer holds
// dwRxBytesSeen bytes, a read has failed, the device is gone or dwMilliseconds have passed,
// whichever comes first. It takes no bytes and no news of a failure: the status query that
// follows tells the caller which it was. A driver that cannot wait returns FT_NOT_SUPPORTED at
// once, and its caller has to keep asking.
FT_STATUS FT_WaitForArrival(FT_HANDLE ftHandle, DWORD dwRxBytesSeen, DWORD dwMilliseconds);

// Ours as well: from now on the driver calls pServe(pvArg) on its own reader thread after each
// USB read of the chip, whatever it brought, so that the caller serves what came where it
// arrived and no other thread is woken for it. From inside pServe the calls that wait (FT_Read,
// FT_WaitForArrival) read the chip themselves, and may end up to one latency period after their
// time-out. A null pServe ends the calls; once that returns, the call in flight has ended. Never
// called from inside pServe, nor FT_Close. A driver with no reader thread returns
// FT_NOT_SUPPORTED, and its caller serves from a thread of its own.
FT_STATUS FT_ServeOnReader(FT_HANDLE ftHandle, void (*pServe)(void *), void *pvArg);
}
