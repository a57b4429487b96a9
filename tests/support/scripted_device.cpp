/*
 * Implements the D2XX driver calls over one in-memory state, which the ScriptedDevice functions
 * set up and inspect. A driver call that can be scripted to fail first counts itself and takes its
 * failure; a call on a handle then checks that handle before it acts. Incoming bytes either enter
 * the receive queue directly or wait in one of two schedules, one counted in queries and one in
 * microseconds of a simulated clock. FT_Read takes them from the queue. The queue, the time-outs
 * and the write records are shared by the devices, not kept for each.
 */
#include "scripted_device.h"

#include "usb/link_clock.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// Bytes that wait for a number of queries. The count is relative and goes down with each query,
// and the deque is kept sorted by it, so query() need only look at the front.
struct Scheduled
{
    int queries;
    QByteArray bytes;
};

// Bytes that wait for a moment on the simulated clock. Unlike the countdown of Scheduled, atUs is
// an absolute time, so entries need no update as the clock moves.
struct Timed
{
    qint64 atUs;
    QByteArray bytes;
    int ticket;
};

struct Failure
{
    FT_STATUS status = FT_OK;
    int times = 0;
    int after = 0; // calls that still go through before the failures start
};

// Dead is a handle whose device was unplugged while open. Only FT_Close leads out of it, to
// Closed, so a device that is plugged in again cannot be opened until its old handle has been
// closed.
enum class HandleState { Closed, Open, Dead };

struct Device
{
    QByteArray serial;
    DWORD locId = 0;
    bool attached = true;
    HandleState handle = HandleState::Closed;
};

struct State
{
    // By device id, which never changes; the listing holds the ids of the attached ones.
    std::vector<Device> devices;
    // Device ids in the order of the latest FT_CreateDeviceInfoList. While listed is false, the
    // callers use the devices attached at that moment instead.
    std::vector<int> listing;
    bool listed = false;
    Failure failures[ScriptedDevice::CallKinds];
    int calls[ScriptedDevice::CallKinds] = {};
    QByteArray queue;
    std::deque<Scheduled> scheduled;
    std::deque<Timed> timed;
    qint64 clockUs = 0;
    int queryTimeUs = 0;
    int tickets = 0;
    std::function<void(const QByteArray &)> reaction;
    // Bytes that writes may still accept in all; a negative value means no limit.
    int writeAllowance = -1;
    QList<QByteArray> writes;
    ULONG readTimeout = 0;
    ULONG writeTimeout = 0;
    bool noticeOffered = false;
    int noticeFd = -1;
    int noticeDevice = -1;
};

State &state()
{
    static State s;
    return s;
}

// Guards the state (the devices, the queues, the failures, the records, the clock): the program
// serves the H89 on a thread of its own, whose driver calls come beside the window's listings
// and the test's script. Every call in and out of this file takes it; it is recursive since
// the reaction to a write, called under it, scripts the next bytes.
using Guard = std::lock_guard<std::recursive_mutex>;
std::recursive_mutex &guardMutex()
{
    static std::recursive_mutex m;
    return m;
}

// One token per device; a handle is the address of its token.
char tokens[64];

// The device id of a handle that is open or dead, else -1.
int deviceOf(FT_HANDLE handle)
{
    const auto *token = static_cast<const char *>(handle);
    // An address outside the tokens of the known devices is turned away before it becomes an
    // index. After a reset no device is known, so a handle from before it is invalid.
    if (token < tokens || token >= tokens + int(state().devices.size()))
        return -1;
    const int id = int(token - tokens);
    return state().devices[size_t(id)].handle == HandleState::Closed ? -1 : id;
}

// What a call on `handle` gets before it does anything: FT_OK on a working handle.
FT_STATUS handleStatus(FT_HANDLE handle)
{
    const int id = deviceOf(handle);
    if (id < 0)
        return FT_INVALID_HANDLE;
    return state().devices[size_t(id)].handle == HandleState::Dead ? FT_IO_ERROR : FT_OK;
}

std::vector<int> attachedIds()
{
    std::vector<int> ids;
    for (size_t id = 0; id < state().devices.size(); ++id) {
        if (state().devices[id].attached)
            ids.push_back(int(id));
    }
    return ids;
}

// Counts the call and says whether it is to fail, and how.
FT_STATUS enter(ScriptedDevice::Call call)
{
    State &s = state();
    ++s.calls[call];
    Failure &failure = s.failures[call];
    if (failure.times == 0)
        return FT_OK;
    // The calls let through are used up before the failures. With after = 2 and times = 1, the
    // first two calls pass, the third fails and the fourth passes again.
    if (failure.after > 0) {
        --failure.after;
        return FT_OK;
    }
    // A negative count is not decremented, so it keeps failing until the entry is replaced or
    // cleared.
    if (failure.times > 0)
        --failure.times;
    return failure.status;
}

// A call on a handle: fails as scripted first, then as the handle's own state has it.
FT_STATUS enterOnHandle(ScriptedDevice::Call call, FT_HANDLE handle)
{
    // FT_OK is 0, so the condition holds only for a failure. The scripted failure comes first and
    // therefore hides the state of the handle, even that of a dead one.
    if (FT_STATUS failed = enter(call))
        return failed;
    return handleStatus(handle);
}

void signalNotice()
{
    if (state().noticeFd >= 0)
        eventfd_write(state().noticeFd, 1);
}

// Every byte that reaches the receive queue comes through here.
void enqueue(const QByteArray &bytes)
{
    State &s = state();
    // Notice is given only when the queue goes from empty to filled. A listener that leaves bytes
    // unread is not signalled for the next ones, so it has to drain the queue before it waits
    // again.
    const bool wasEmpty = s.queue.isEmpty();
    s.queue.append(bytes);
    if (wasEmpty && !bytes.isEmpty())
        signalNotice();
}

// Moves the clock to `us` and queues what has arrived by then.
void passTo(qint64 us)
{
    State &s = state();
    // The clock never runs backwards: an earlier time leaves it where it is, and only delivers
    // what is already due.
    s.clockUs = std::max(s.clockUs, us);
    while (!s.timed.empty() && s.timed.front().atUs <= s.clockUs) {
        enqueue(s.timed.front().bytes);
        s.timed.pop_front();
    }
}

void query()
{
    State &s = state();
    // Time passes before the countdown, so timed bytes that fall due during this query enter the
    // queue ahead of those counted in queries.
    passTo(s.clockUs + s.queryTimeUs);
    for (Scheduled &item : s.scheduled)
        --item.queries;
    // Counts of 0 and 1 both arrive on the next query, since the countdown has just brought them
    // to -1 and 0. Lowering every entry by one keeps the deque sorted.
    while (!s.scheduled.empty() && s.scheduled.front().queries <= 0) {
        enqueue(s.scheduled.front().bytes);
        s.scheduled.pop_front();
    }
}

} // namespace

namespace ScriptedDevice {

void reset()
{
    const Guard guard(guardMutex());
    // This also drops the reaction to writes and the registered eventfd, and puts the clock and
    // the call counts back to zero.
    state() = State();
}

void setSerialNumbers(const QList<QByteArray> &serials)
{
    const Guard guard(guardMutex());
    // Handles are addresses within tokens, so a device without a token there could not be given a
    // handle of its own.
    Q_ASSERT(serials.size() <= int(sizeof tokens));
    State &s = state();
    s.devices.clear();
    for (const QByteArray &serial : serials)
        s.devices.push_back(Device{serial, DWORD(s.devices.size() + 1)});
    // The old ids would point into the replaced devices. Until the program makes a new listing,
    // the devices attached at the time are used.
    s.listing.clear();
    s.listed = false;
}

void unplug(int id)
{
    const Guard guard(guardMutex());
    State &s = state();
    Q_ASSERT(id >= 0 && id < int(s.devices.size()));
    Device &device = s.devices[size_t(id)];
    device.attached = false;
    // A closed device has no handle to break, so it stays Closed and can be opened normally once
    // it is back.
    if (device.handle == HandleState::Open)
        device.handle = HandleState::Dead;
    s.queue.clear();
    // Wakes a program that is waiting on the eventfd, so that its next driver call can find the
    // handle dead.
    if (id == s.noticeDevice)
        signalNotice();
}

int plug(const QByteArray &serial, DWORD locId)
{
    const Guard guard(guardMutex());
    State &s = state();
    for (size_t id = 0; id < s.devices.size(); ++id) {
        Device &device = s.devices[id];
        // Only an unplugged device can come back. If one with the same serial is still attached,
        // it does not match, and a second device with that serial is added under a new id.
        if (!device.attached && device.serial == serial && (locId == 0 || device.locId == locId)) {
            device.attached = true;
            return int(id);
        }
    }
    Q_ASSERT(s.devices.size() < sizeof tokens);
    // One above the highest LocId in use, unplugged devices included, so that a returning device
    // finds its own still unshared: with 1, 2 and 7 known, the new device gets 8.
    DWORD freeLocId = 1;
    for (const Device &device : s.devices)
        freeLocId = std::max(freeLocId, device.locId + 1);
    s.devices.push_back(Device{serial, locId ? locId : freeLocId});
    return int(s.devices.size() - 1);
}

void failCall(Call call, FT_STATUS status, int times)
{
    const Guard guard(guardMutex());
    // Replaces whatever was scripted for this call before, including calls that were still to be
    // let through.
    state().failures[call] = Failure{status, times};
}

void failCallAfter(Call call, int after, FT_STATUS status, int times)
{
    const Guard guard(guardMutex());
    state().failures[call] = Failure{status, times, after};
}

void clearFailures()
{
    const Guard guard(guardMutex());
    for (Failure &failure : state().failures)
        failure = Failure();
}

void arrive(const QByteArray &bytes)
{
    const Guard guard(guardMutex());
    enqueue(bytes);
}

void arriveAfterQueries(int queries, const QByteArray &bytes)
{
    const Guard guard(guardMutex());
    // Each schedule counts from now, independently of the others.
    State &s = state();
    // Inserting before the first larger count keeps the deque sorted and lets entries with equal
    // counts arrive in the order they were scheduled.
    auto at = std::find_if(s.scheduled.begin(), s.scheduled.end(),
                           [queries](const Scheduled &item) { return item.queries > queries; });
    s.scheduled.insert(at, Scheduled{queries, bytes});
}

int arriveAfterMs(int ms, const QByteArray &bytes)
{
    const Guard guard(guardMutex());
    State &s = state();
    const qint64 at = s.clockUs + qint64(ms) * 1000;
    // Bytes due at the same moment arrive in the order they were scheduled.
    auto later = std::find_if(s.timed.begin(), s.timed.end(),
                              [at](const Timed &item) { return item.atUs > at; });
    const int ticket = ++s.tickets;
    s.timed.insert(later, Timed{at, bytes, ticket});
    // With a delay of 0 the bytes are due already and enter the queue here. Their ticket is then
    // spent, and cancelArrival returns false for it.
    passTo(s.clockUs);
    return ticket;
}

bool cancelArrival(int ticket)
{
    const Guard guard(guardMutex());
    State &s = state();
    auto item = std::find_if(s.timed.begin(), s.timed.end(),
                             [ticket](const Timed &timed) { return timed.ticket == ticket; });
    if (item == s.timed.end())
        return false;
    s.timed.erase(item);
    return true;
}

qint64 nowMs()
{
    const Guard guard(guardMutex());
    // Rounds down: at 1999 microseconds the clock still reads 1.
    return state().clockUs / 1000;
}

void advanceMs(int ms)
{
    const Guard guard(guardMutex());
    passTo(state().clockUs + qint64(ms) * 1000);
}

int msToNextArrival()
{
    const Guard guard(guardMutex());
    const State &s = state();
    if (s.timed.empty())
        return -1;
    // Rounds up, so that advancing the clock by the result is enough to bring the bytes in: 1500
    // microseconds away gives 2 ms, where 1 ms would fall short.
    return int((s.timed.front().atUs - s.clockUs + 999) / 1000);
}

void setQueryTimeUs(int microseconds)
{
    const Guard guard(guardMutex());
    state().queryTimeUs = microseconds;
}

void onWrite(std::function<void(const QByteArray &)> reaction)
{
    const Guard guard(guardMutex());
    state().reaction = std::move(reaction);
}

void offerEventNotification(bool offered)
{
    const Guard guard(guardMutex());
    // Turning the offer off affects later registrations only; an eventfd already set goes on being
    // signalled.
    state().noticeOffered = offered;
}

int notifiedFd()
{
    const Guard guard(guardMutex());
    return state().noticeFd;
}

void limitWrites(int bytes)
{
    const Guard guard(guardMutex());
    state().writeAllowance = bytes;
}

int pending()
{
    const Guard guard(guardMutex());
    return int(state().queue.size());
}

QList<QByteArray> writes()
{
    const Guard guard(guardMutex());
    return state().writes;
}

QByteArray written()
{
    const Guard guard(guardMutex());
    QByteArray all;
    for (const QByteArray &chunk : state().writes)
        all.append(chunk);
    return all;
}

void clearWrites()
{
    const Guard guard(guardMutex());
    state().writes.clear();
}

int calls(Call call)
{
    const Guard guard(guardMutex());
    return state().calls[call];
}

int totalCalls()
{
    const Guard guard(guardMutex());
    int total = 0;
    for (int count : state().calls)
        total += count;
    return total;
}

void clearCalls()
{
    const Guard guard(guardMutex());
    std::fill(std::begin(state().calls), std::end(state().calls), 0);
}

bool isOpen(int index)
{
    const Guard guard(guardMutex());
    // The index is a device id, not a position in the listing, and a dead handle does not count as
    // open.
    return index >= 0 && index < int(state().devices.size()) &&
           state().devices[size_t(index)].handle == HandleState::Open;
}

int openDevices()
{
    const Guard guard(guardMutex());
    return int(
        std::count_if(state().devices.begin(), state().devices.end(),
                      [](const Device &device) { return device.handle == HandleState::Open; }));
}

ULONG readTimeout()
{
    const Guard guard(guardMutex());
    return state().readTimeout;
}

ULONG writeTimeout()
{
    const Guard guard(guardMutex());
    return state().writeTimeout;
}

} // namespace ScriptedDevice

using namespace ScriptedDevice;

// Supplies the simulated clock as the link clock, so time measured with it passes only when a test
// or a driver call moves it, however long the test really takes.
qint64 linkClockMs()
{
    const Guard guard(guardMutex());
    return ScriptedDevice::nowMs();
}

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enter(CreateDeviceInfoList))
        return failed;
    // Like the real driver, each listing is fresh, and FT_Open's index counts in the latest one.
    State &s = state();
    s.listing = attachedIds();
    s.listed = true;
    *lpdwNumDevs = DWORD(s.listing.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enter(GetDeviceInfoList))
        return failed;
    State &s = state();
    // A program that skips FT_CreateDeviceInfoList still gets an answer, made from the devices
    // attached now.
    const std::vector<int> listing = s.listed ? s.listing : attachedIds();
    // The count is read first as the room in pDest and overwritten below with the number of
    // entries filled in.
    const int count = std::min(int(*lpdwNumDevs), int(listing.size()));
    for (int i = 0; i < count; ++i) {
        FT_DEVICE_LIST_INFO_NODE &node = pDest[i];
        // Clearing the node ends a serial shorter than its field with a zero and leaves Flags at 0
        // for the test below.
        std::memset(&node, 0, sizeof node);
        const Device &device = s.devices[size_t(listing[size_t(i)])];
        std::memcpy(node.SerialNumber, device.serial.constData(),
                    std::min<size_t>(size_t(device.serial.size()), sizeof node.SerialNumber));
        std::strcpy(node.Description, "Scripted H89 link");
        node.ID = 0x04036001;
        node.LocId = device.locId;
        // A dead handle counts as opened too, because the program has not closed it yet.
        if (device.handle != HandleState::Closed)
            node.Flags |= FT_FLAGS_OPENED;
    }
    *lpdwNumDevs = DWORD(count);
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enter(Open))
        return failed;
    State &s = state();
    const std::vector<int> listing = s.listed ? s.listing : attachedIds();
    if (deviceNumber < 0 || deviceNumber >= int(listing.size()))
        return FT_DEVICE_NOT_FOUND;
    // The number is a position in the listing, not an id: with device 0 of three unplugged, the
    // listing holds 1 and 2, and number 0 opens device 1.
    const int id = listing[size_t(deviceNumber)];
    Device &device = s.devices[size_t(id)];
    // Gone since the listing was made.
    if (!device.attached)
        return FT_DEVICE_NOT_FOUND;
    // Like the real driver, a device that is already open cannot be opened a second time.
    if (device.handle != HandleState::Closed)
        return FT_DEVICE_NOT_OPENED;
    device.handle = HandleState::Open;
    *pHandle = tokens + id;
    return FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(SetTimeouts, ftHandle))
        return failed;
    state().readTimeout = ReadTimeout;
    state().writeTimeout = WriteTimeout;
    return FT_OK;
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes, DWORD *dwEventDWord)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(GetStatus, ftHandle))
        return failed;
    // Runs before the size is taken, so bytes that this very query brings in are already part of
    // its answer.
    query();
    *dwRxBytes = DWORD(state().queue.size());
    *dwTxBytes = 0;
    *dwEventDWord = 0;
    return FT_OK;
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(GetQueueStatus, ftHandle))
        return failed;
    query();
    *dwRxBytes = DWORD(state().queue.size());
    return FT_OK;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(Read, ftHandle))
        return failed;
    // The read waits, on the device's clock, for the bytes still on their way, and returns with
    // what it has when its time-out is up.
    State &s = state();
    passTo(s.clockUs);
    // Say 10 bytes are asked for, 4 are queued and the time-out is 100 ms. If 6 more are due in 30
    // ms, the clock moves on by 30 ms and the read returns 10; if they are due in 150 ms, it moves
    // by 100 ms and the read returns 4. Bytes scheduled by queries do not arrive during a read.
    const qint64 deadline = s.clockUs + qint64(s.readTimeout) * 1000;
    while (s.queue.size() < qsizetype(dwBytesToRead) && !s.timed.empty() &&
           s.timed.front().atUs <= deadline)
        passTo(s.timed.front().atUs);
    if (s.queue.size() < qsizetype(dwBytesToRead))
        passTo(deadline);
    QByteArray &queue = s.queue;
    const int count = std::min(int(dwBytesToRead), int(queue.size()));
    std::memcpy(lpBuffer, queue.constData(), size_t(count));
    queue.remove(0, count);
    *lpBytesReturned = DWORD(count);
    // A short read is still FT_OK, so the caller has to compare the returned count with what it
    // asked for.
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(Write, ftHandle))
        return failed;
    State &s = state();
    int accepted = int(dwBytesToWrite);
    // The allowance runs across writes. With 10 bytes allowed, a write of 6 goes through and
    // leaves 4; another write of 6 then has 4 accepted and returns FT_IO_ERROR.
    if (s.writeAllowance >= 0) {
        accepted = std::min(accepted, s.writeAllowance);
        s.writeAllowance -= accepted;
    }
    const QByteArray bytes(static_cast<const char *>(lpBuffer), accepted);
    // Recorded even when nothing was accepted, so a write that finds the allowance used up adds an
    // empty entry and still calls the reaction.
    s.writes.append(bytes);
    *lpBytesWritten = DWORD(accepted);
    if (s.reaction)
        s.reaction(bytes);
    return accepted == int(dwBytesToWrite) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    const Guard guard(guardMutex());
    // A scripted failure returns before the handle is touched, so the device stays open and has to
    // be closed again.
    if (FT_STATUS failed = enter(Close))
        return failed;
    // Looks up the device without handleStatus, which would refuse a dead handle and leave its
    // device impossible to reopen.
    const int id = deviceOf(ftHandle);
    if (id < 0)
        return FT_INVALID_HANDLE;
    state().devices[size_t(id)].handle = HandleState::Closed;
    // Only the registration is dropped. The eventfd belongs to the caller and is not closed here.
    if (id == state().noticeDevice) {
        state().noticeFd = -1;
        state().noticeDevice = -1;
    }
    return FT_OK;
}

FT_STATUS FT_SetEventNotification(FT_HANDLE ftHandle, DWORD dwEventMask, LPVOID pvArg)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(SetEventNotification, ftHandle))
        return failed;
    State &s = state();
    if (!s.noticeOffered)
        return FT_NOT_SUPPORTED;
    if (dwEventMask == 0) {
        s.noticeFd = -1;
        s.noticeDevice = -1;
        return FT_OK;
    }
    if (dwEventMask != FT_EVENT_RXCHAR || !pvArg)
        return FT_INVALID_PARAMETER;
    // The descriptor number is copied, so the caller's int need not outlive the call, but the
    // eventfd must stay open while registered. There is one registration in all, and a new one
    // replaces it. Bytes already waiting in the queue give no notice.
    s.noticeFd = *static_cast<const int *>(pvArg);
    s.noticeDevice = deviceOf(ftHandle);
    return FT_OK;
}

FT_STATUS FT_WaitForArrival(FT_HANDLE ftHandle, DWORD dwRxBytesSeen, DWORD dwMilliseconds)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = enterOnHandle(WaitForArrival, ftHandle))
        return failed;
    State &s = state();
    if (s.queue.size() != qsizetype(dwRxBytesSeen) || !s.scheduled.empty())
        return FT_OK;
    const qint64 deadline = s.clockUs + qint64(dwMilliseconds) * 1000;
    // No real time is spent. A wait of 50 ms with bytes due in 20 ms moves the clock by 20 ms and
    // returns; with nothing scheduled it moves the full 50 ms.
    passTo(s.timed.empty() ? deadline : std::min(deadline, s.timed.front().atUs));
    return FT_OK;
}

// No reader thread reads the scripted chip: the server waits on a thread of its own.
FT_STATUS FT_ServeOnReader(FT_HANDLE ftHandle, void (*)(void *), void *)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = handleStatus(ftHandle))
        return failed;
    return FT_NOT_SUPPORTED;
}

// The scripted bytes reach the queue when the script says: no chip holds them on the way.
FT_STATUS FT_GetLatencyTimer(FT_HANDLE ftHandle, PUCHAR pucTimer)
{
    const Guard guard(guardMutex());
    if (FT_STATUS failed = handleStatus(ftHandle))
        return failed;
    *pucTimer = 0;
    return FT_OK;
}
}
