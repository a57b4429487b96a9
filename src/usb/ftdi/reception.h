// The chip's bytes as they arrive: one reader thread per open device reads the chip continuously
// and keeps what came in a receive buffer, from which the D2XX calls on the consumer's thread
// take their counts and their bytes.
//
// The reader uses the transport's blocking read, and its latency timer (see Latency), and nothing
// else, so there is exactly one thread besides the consumer, and one mutex with one condition
// variable between the two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/ftdi/usb_transport.h"

namespace ftdi {

// Above this many buffered bytes the reader stops reading until the consumer makes room: the
// chip's own flow control then holds the rest, and our memory stays bounded when nobody reads.
constexpr std::size_t kReceiveBufferLimit = 64 * 1024;

// The reader's USB reads wait this many latency periods at most. A chip with nothing to send
// answers each latency period with its status, so the bound is reached only by a chip that has
// stopped answering; it is also how long a stop may wait for the reader to notice.
constexpr int kReaderTransferLatencyPeriods = 4;

class Reception
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Health {
        Ok,
        // A USB read failed since the consumer last asked; said once, then reading goes on.
        Failed,
        // The device is gone: nothing will come any more.
        Gone,
    };

    struct Queue
    {
        std::size_t bytes = 0;
        Health health = Health::Ok;
    };

    // The chip's latency timer as the reader keeps it. A chip with nothing to send still answers
    // every latency period, and each answer wakes the reader: at 2 ms that is 500 wake-ups a
    // second for nothing. So once no data byte has come for `quietAfter` the reader sets the
    // timer to `quietMs`, and back to `activeMs` as soon as bytes come again: only the first
    // command after a quiet spell waits the longer period, the rest of a burst as before.
    struct Latency
    {
        // What open set on the chip.
        int activeMs;
        // Not above activeMs: the timer is never changed.
        int quietMs;
        Clock::duration quietAfter;
    };
    // Where the reader takes the time for the quiet spell from; the tests move their own.
    using Now = std::function<Clock::time_point()>;

    // Starts reading `transport`, whose chip is ready to be read with its latency timer at
    // latency.activeMs.
    Reception(UsbTransport &transport, Latency latency, Now now = Clock::now);
    // Stops the reader and waits for it: afterwards no read of the transport is in flight.
    ~Reception();
    Reception(const Reception &) = delete;
    Reception &operator=(const Reception &) = delete;

    // Waits until at least `bytes` are buffered, the device is gone, a read has failed or
    // `deadline` passes, whichever is first, and says how things stand then.
    Queue waitFor(std::size_t bytes, Clock::time_point deadline);
    Queue status() { return waitFor(0, Clock::now()); }
    // Waits until the buffer holds other than `seen` bytes, a read has failed, the device is gone
    // or `deadline` passes, whichever is first; takes no news, so status() still reports it.
    void waitForChange(std::size_t seen, Clock::time_point deadline);

    // Moves up to `max` buffered bytes, oldest first, to `dest`; returns the count moved.
    std::size_t take(unsigned char *dest, std::size_t max);

    // From now on the reader adds 1 to the eventfd `fd` (-1: to none) whenever what status()
    // would report stops being an empty buffer with nothing wrong: bytes come into an empty
    // buffer, a read fails, the device goes. Once this returns, the fd given before is never
    // written again, so its owner may close it.
    void notifyArrivals(int fd);

    // From now on the reader thread calls `serve` after each of its USB reads, with nothing of
    // the reception locked, so that what came is served where it arrived, with no other thread
    // woken for it. The waits of waitFor and waitForChange called from inside it read the chip
    // themselves, since the reader cannot read while it serves; such a wait may end up to one
    // latency period after its deadline, when the chip's next packet comes. Empty: no more
    // calls; once this returns, the call in flight has ended. Never from inside `serve`.
    void serveOnReader(std::function<void()> serve);

    // The latency period the chip may be holding bytes for now: the quiet one while it is set,
    // and for one quiet period after it was set back (the chip's timer that began under it runs
    // out first); the active one otherwise.
    int latencyPeriodMs();

    // The consumer's own transfer found the device gone.
    void deviceGone();
    // Without taking the news of a failed read, which the next query reports.
    bool deviceIsGone();

private:
    void readContinuously();
    // With queueMutex held through `lock`, which is let go for the USB read: one read of the chip,
    // its bytes handed over, and the latency timer set for what comes next. The reader thread's.
    TransferStatus readOnce(std::unique_lock<std::mutex> &lock);
    // The caller is the reader thread, serving from inside its `serve`.
    bool onReader() const;
    // With queueMutex held: adds the bytes of one read to the buffer, takes its failure or the
    // device's going, and wakes the consumer and the eventfd when there is news for them.
    void handOver(const std::vector<unsigned char> &incoming, TransferStatus status);
    // With queueMutex held through `lock`, which is let go for the control transfer: sets the
    // chip's latency timer back to the active period; true when the chip took it.
    bool setActivePeriodAgain(std::unique_lock<std::mutex> &lock);
    // The bound of one USB read at a latency timer of `latencyMs`.
    static int readBoundMs(int latencyMs);

    UsbTransport &transport;
    const Latency latency;
    const Now now;

    // Guards received, failed, gone, stopping, noticeFd and the quiet period's two fields below,
    // which the reader thread and the consumer share. `changed` is notified when bytes arrive
    // (also behind bytes, which a consumer in waitForChange waits for), a read fails, the device
    // goes, the consumer takes bytes (room for the reader) or a stop is asked for.
    std::mutex queueMutex;
    std::condition_variable changed;
    std::vector<unsigned char> received;
    bool failed = false;
    bool gone = false;
    bool stopping = false;
    // The reader writes to it only with the lock held, so a descriptor replaced here is written
    // no more once notifyArrivals returns.
    int noticeFd = -1;
    // The quiet period is asked of the chip (set before the chip has it, so a reader errs long),
    // and when it was last set back to the active one.
    bool quietPeriodAsked = false;
    bool quietPeriodEnded = false;
    Clock::time_point quietPeriodEndedAt;

    // The reader thread's alone: the bytes of its last read, the last time a data byte came, and
    // whether it set the quiet period on the chip.
    std::vector<unsigned char> readBytes;
    Clock::time_point lastData;
    bool raised = false;

    // Held by the reader thread while it calls `serving`, and by serveOnReader to change it.
    std::mutex serveMutex;
    std::function<void()> serving;

    // Last member: it starts when everything it uses exists.
    std::thread reader;
};

} // namespace ftdi
