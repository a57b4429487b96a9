// The scripted device: the D2XX backend of the tests, with the test playing the H89's side.
//
// The test lists the devices that are attached, queues the bytes that "arrive from the H89",
// makes chosen driver calls fail, and afterwards reads back every byte the program wrote (one
// entry per FT_Write call) and how often each call was made. Every call, the test's and the
// driver calls, may come from any thread (the H89 served on a thread of its own): one lock
// guards the device's state; the reaction to a write runs under it, on the writing thread.
#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

#include "usb/ftd2xx.h"

namespace ScriptedDevice {

enum Call {
    CreateDeviceInfoList,
    GetDeviceInfoList,
    Open,
    SetTimeouts,
    GetStatus,
    GetQueueStatus,
    Read,
    Write,
    Close,
    SetEventNotification,
    WaitForArrival,
    CallKinds
};

// Back to a machine with no device attached: no failures, nothing queued, nothing recorded.
void reset();

// Devices attached, in list order. A serial of 16 bytes fills its field with no terminating zero.
// Each device keeps the number it gets here (its position) as its id for unplug() and isOpen(),
// and LocId id + 1, however devices come and go later.
void setSerialNumbers(const QList<QByteArray> &serials);

// The cable of device `id` is pulled: it leaves the listing, the bytes waiting in its receive
// queue are lost, and every call on its handle fails with FT_IO_ERROR until FT_Close, which
// succeeds. A handle of an unplugged device never works again, also after the device is back.
void unplug(int id);
// A device is plugged in: an unplugged one with this serial (and this LocId, unless 0) comes
// back under its old id and LocId; otherwise a new device is attached after all the others, with
// the LocId given or the next free one. Returns the device's id.
int plug(const QByteArray &serial, DWORD locId = 0);

// The next `times` calls of `call` return `status` (times < 0: every call until cleared). A
// failing call changes none of its out-arguments.
void failCall(Call call, FT_STATUS status, int times = -1);
// The same, after `after` more calls of `call` have gone through.
void failCallAfter(Call call, int after, FT_STATUS status, int times = 1);
void clearFailures();

// Bytes the H89 sends: they wait in the receive queue from now on.
void arrive(const QByteArray &bytes);
// Bytes that reach the receive queue `ms` milliseconds of the device's clock from now. Returns a
// ticket for cancelArrival.
int arriveAfterMs(int ms, const QByteArray &bytes);
// Bytes scheduled by arriveAfterMs that have not arrived yet never will (the H89 that has its
// answer does not send its command again). Returns whether they were still on their way.
bool cancelArrival(int ticket);
// Bytes that arrive once the program has made `queries` more queue or status queries.
void arriveAfterQueries(int queries, const QByteArray &bytes);
// Called with the bytes of every accepted FT_Write, after they are recorded; the H89's reply to
// what the program sent (for instance the sector data after a write acknowledgement).
void onWrite(std::function<void(const QByteArray &)> reaction);

// Whether FT_SetEventNotification is taken (off by default, and after reset: the driver then
// cannot notify, and the program has to keep polling). Taken, the eventfd it is given is signalled
// whenever bytes come into the empty receive queue (by arrive, or as the clock or the queries
// bring them) and when the device with the notifying handle is unplugged, until that handle is
// closed.
void offerEventNotification(bool offered);
// The eventfd the notice goes to; -1 when none is set.
int notifiedFd();

// A write accepts only this many more bytes in all, then fails short with FT_IO_ERROR.
void limitWrites(int bytes);

// FT_WaitForArrival is taken unless failCall says otherwise. A wait on the device's clock moves
// it, as an FT_Read that waits does, to the next bytes scheduled by arriveAfterMs or to the end
// of the wait, and the bytes due by then arrive. A wait returns at once when the count is not
// the one seen already, and when bytes scheduled by arriveAfterQueries are still on their way:
// those are counted in looks, not time, and only the next query can bring them.

// The device's clock, which is the link clock of everything linked with it (usb/link_clock.h).
// It starts at 0 on reset and moves only when told to: by advanceMs, by every queue or status
// query (setQueryTimeUs, none by default), and by an FT_Read that waits for bytes, which moves it
// to the arrival of the bytes it waits for or to the end of its read time-out. A read made before
// FT_SetTimeouts waits for nothing.
qint64 nowMs();
void advanceMs(int ms);
// Milliseconds from now until the next bytes scheduled by arriveAfterMs arrive; -1 when none are.
int msToNextArrival();
// How long one queue or status query takes on the device's clock, in microseconds.
void setQueryTimeUs(int microseconds);

int pending();
QList<QByteArray> writes();
QByteArray written();
void clearWrites();

int calls(Call call);
int totalCalls();
void clearCalls();

bool isOpen(int index = 0);
int openDevices();
ULONG readTimeout();
ULONG writeTimeout();

} // namespace ScriptedDevice
