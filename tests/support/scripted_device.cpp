#include "scripted_device.h"

#include "usb/link_clock.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct Scheduled
{
    int queries;
    QByteArray bytes;
};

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

struct State
{
    QList<QByteArray> serials;
    std::vector<bool> open;
    Failure failures[ScriptedDevice::CallKinds];
    int calls[ScriptedDevice::CallKinds] = {};
    QByteArray queue;
    std::deque<Scheduled> scheduled;
    std::deque<Timed> timed;
    qint64 clockUs = 0;
    int queryTimeUs = 0;
    int tickets = 0;
    std::function<void(const QByteArray &)> reaction;
    int writeAllowance = -1;
    QList<QByteArray> writes;
    ULONG readTimeout = 0;
    ULONG writeTimeout = 0;
};

State &state()
{
    static State s;
    return s;
}

// One token per listed device; a handle is the address of its token.
char tokens[64];

int indexOf(FT_HANDLE handle)
{
    const auto *token = static_cast<const char *>(handle);
    if (token < tokens || token >= tokens + int(state().open.size()))
        return -1;
    const int index = int(token - tokens);
    return state().open[size_t(index)] ? index : -1;
}

// Counts the call and says whether it is to fail, and how.
FT_STATUS enter(ScriptedDevice::Call call)
{
    State &s = state();
    ++s.calls[call];
    Failure &failure = s.failures[call];
    if (failure.times == 0)
        return FT_OK;
    if (failure.after > 0) {
        --failure.after;
        return FT_OK;
    }
    if (failure.times > 0)
        --failure.times;
    return failure.status;
}

// Moves the clock to `us` and queues what has arrived by then.
void passTo(qint64 us)
{
    State &s = state();
    s.clockUs = std::max(s.clockUs, us);
    while (!s.timed.empty() && s.timed.front().atUs <= s.clockUs) {
        s.queue.append(s.timed.front().bytes);
        s.timed.pop_front();
    }
}

void query()
{
    State &s = state();
    passTo(s.clockUs + s.queryTimeUs);
    for (Scheduled &item : s.scheduled)
        --item.queries;
    while (!s.scheduled.empty() && s.scheduled.front().queries <= 0) {
        s.queue.append(s.scheduled.front().bytes);
        s.scheduled.pop_front();
    }
}

} // namespace

namespace ScriptedDevice {

void reset()
{
    state() = State();
}

void setSerialNumbers(const QList<QByteArray> &serials)
{
    Q_ASSERT(serials.size() <= int(sizeof tokens));
    state().serials = serials;
    state().open.assign(size_t(serials.size()), false);
}

void failCall(Call call, FT_STATUS status, int times)
{
    state().failures[call] = Failure{status, times};
}

void failCallAfter(Call call, int after, FT_STATUS status, int times)
{
    state().failures[call] = Failure{status, times, after};
}

void clearFailures()
{
    for (Failure &failure : state().failures)
        failure = Failure();
}

void arrive(const QByteArray &bytes)
{
    state().queue.append(bytes);
}

void arriveAfterQueries(int queries, const QByteArray &bytes)
{
    // Each schedule counts from now, independently of the others.
    State &s = state();
    auto at = std::find_if(s.scheduled.begin(), s.scheduled.end(),
                           [queries](const Scheduled &item) { return item.queries > queries; });
    s.scheduled.insert(at, Scheduled{queries, bytes});
}

int arriveAfterMs(int ms, const QByteArray &bytes)
{
    State &s = state();
    const qint64 at = s.clockUs + qint64(ms) * 1000;
    // Bytes due at the same moment arrive in the order they were scheduled.
    auto later = std::find_if(s.timed.begin(), s.timed.end(),
                              [at](const Timed &item) { return item.atUs > at; });
    const int ticket = ++s.tickets;
    s.timed.insert(later, Timed{at, bytes, ticket});
    passTo(s.clockUs);
    return ticket;
}

bool cancelArrival(int ticket)
{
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
    return state().clockUs / 1000;
}

void advanceMs(int ms)
{
    passTo(state().clockUs + qint64(ms) * 1000);
}

int msToNextArrival()
{
    const State &s = state();
    if (s.timed.empty())
        return -1;
    return int((s.timed.front().atUs - s.clockUs + 999) / 1000);
}

void setQueryTimeUs(int microseconds)
{
    state().queryTimeUs = microseconds;
}

void onWrite(std::function<void(const QByteArray &)> reaction)
{
    state().reaction = std::move(reaction);
}

void limitWrites(int bytes)
{
    state().writeAllowance = bytes;
}

int pending()
{
    return int(state().queue.size());
}

QList<QByteArray> writes()
{
    return state().writes;
}

QByteArray written()
{
    QByteArray all;
    for (const QByteArray &chunk : state().writes)
        all.append(chunk);
    return all;
}

void clearWrites()
{
    state().writes.clear();
}

int calls(Call call)
{
    return state().calls[call];
}

int totalCalls()
{
    int total = 0;
    for (int count : state().calls)
        total += count;
    return total;
}

void clearCalls()
{
    std::fill(std::begin(state().calls), std::end(state().calls), 0);
}

bool isOpen(int index)
{
    return index >= 0 && index < int(state().open.size()) && state().open[size_t(index)];
}

int openDevices()
{
    return int(std::count(state().open.begin(), state().open.end(), true));
}

ULONG readTimeout()
{
    return state().readTimeout;
}

ULONG writeTimeout()
{
    return state().writeTimeout;
}

} // namespace ScriptedDevice

using namespace ScriptedDevice;

qint64 linkClockMs()
{
    return ScriptedDevice::nowMs();
}

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs)
{
    if (FT_STATUS failed = enter(CreateDeviceInfoList))
        return failed;
    *lpdwNumDevs = DWORD(state().serials.size());
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE *pDest, LPDWORD lpdwNumDevs)
{
    if (FT_STATUS failed = enter(GetDeviceInfoList))
        return failed;
    const int count = std::min(int(*lpdwNumDevs), int(state().serials.size()));
    for (int i = 0; i < count; ++i) {
        FT_DEVICE_LIST_INFO_NODE &node = pDest[i];
        std::memset(&node, 0, sizeof node);
        const QByteArray &serial = state().serials[i];
        std::memcpy(node.SerialNumber, serial.constData(),
                    std::min<size_t>(size_t(serial.size()), sizeof node.SerialNumber));
        std::strcpy(node.Description, "Scripted H89 link");
        node.ID = 0x04036001;
        node.LocId = DWORD(i + 1);
    }
    *lpdwNumDevs = DWORD(count);
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE *pHandle)
{
    if (FT_STATUS failed = enter(Open))
        return failed;
    if (deviceNumber < 0 || deviceNumber >= int(state().open.size()))
        return FT_DEVICE_NOT_FOUND;
    // Like the real driver, a device that is already open cannot be opened a second time.
    if (state().open[size_t(deviceNumber)])
        return FT_DEVICE_NOT_OPENED;
    state().open[size_t(deviceNumber)] = true;
    *pHandle = tokens + deviceNumber;
    return FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG ReadTimeout, ULONG WriteTimeout)
{
    if (FT_STATUS failed = enter(SetTimeouts))
        return failed;
    if (indexOf(ftHandle) < 0)
        return FT_INVALID_HANDLE;
    state().readTimeout = ReadTimeout;
    state().writeTimeout = WriteTimeout;
    return FT_OK;
}

FT_STATUS FT_GetStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes, DWORD *dwTxBytes, DWORD *dwEventDWord)
{
    if (FT_STATUS failed = enter(GetStatus))
        return failed;
    if (indexOf(ftHandle) < 0)
        return FT_INVALID_HANDLE;
    query();
    *dwRxBytes = DWORD(state().queue.size());
    *dwTxBytes = 0;
    *dwEventDWord = 0;
    return FT_OK;
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD *dwRxBytes)
{
    if (FT_STATUS failed = enter(GetQueueStatus))
        return failed;
    if (indexOf(ftHandle) < 0)
        return FT_INVALID_HANDLE;
    query();
    *dwRxBytes = DWORD(state().queue.size());
    return FT_OK;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpBytesReturned)
{
    if (FT_STATUS failed = enter(Read))
        return failed;
    if (indexOf(ftHandle) < 0)
        return FT_INVALID_HANDLE;
    // The read waits, on the device's clock, for the bytes still on their way, and returns with
    // what it has when its time-out is up.
    State &s = state();
    passTo(s.clockUs);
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
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, LPVOID lpBuffer, DWORD dwBytesToWrite,
                   LPDWORD lpBytesWritten)
{
    if (FT_STATUS failed = enter(Write))
        return failed;
    if (indexOf(ftHandle) < 0)
        return FT_INVALID_HANDLE;
    State &s = state();
    int accepted = int(dwBytesToWrite);
    if (s.writeAllowance >= 0) {
        accepted = std::min(accepted, s.writeAllowance);
        s.writeAllowance -= accepted;
    }
    const QByteArray bytes(static_cast<const char *>(lpBuffer), accepted);
    s.writes.append(bytes);
    *lpBytesWritten = DWORD(accepted);
    if (s.reaction)
        s.reaction(bytes);
    return accepted == int(dwBytesToWrite) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    if (FT_STATUS failed = enter(Close))
        return failed;
    const int index = indexOf(ftHandle);
    if (index < 0)
        return FT_INVALID_HANDLE;
    state().open[size_t(index)] = false;
    return FT_OK;
}
}
