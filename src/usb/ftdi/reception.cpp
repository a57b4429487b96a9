#include "usb/ftdi/reception.h"

#include <pthread.h>
#include <sys/eventfd.h>

#include <algorithm>

namespace ftdi {

namespace {

// On a reader thread, its reception: a wait called from inside what it serves reads the chip
// itself.
thread_local const Reception *currentReader = nullptr;

} // namespace

Reception::Reception(UsbTransport &transport, Latency latency, Now now)
    : transport(transport), latency(latency), now(std::move(now)),
      reader(&Reception::readContinuously, this)
{
}

int Reception::readBoundMs(int latencyMs)
{
    return kReaderTransferLatencyPeriods * std::max(latencyMs, 1);
}

Reception::~Reception()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
    }
    changed.notify_all();
    // A read in flight ends within its bound; the transport may go only after it.
    reader.join();
}

void Reception::readContinuously()
{
    // Named for what `top -H` and a debugger show of it.
    pthread_setname_np(pthread_self(), "dorvane usb");
    currentReader = this;
    lastData = now();
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        changed.wait(lock,
                     [this] { return stopping || gone || received.size() < kReceiveBufferLimit; });
        if (stopping || gone)
            return;
        const TransferStatus status = readOnce(lock);
        // What came, a failed read or the device's going included, is served here.
        lock.unlock();
        {
            std::lock_guard<std::mutex> hold(serveMutex);
            if (serving)
                serving();
        }
        lock.lock();
        // A read that fails at once would fail again at once: the pause keeps a broken
        // endpoint from turning this thread into a spin.
        if (status == TransferStatus::Failed)
            changed.wait_for(
                lock,
                std::chrono::milliseconds(readBoundMs(raised ? latency.quietMs : latency.activeMs)),
                [this] { return stopping || gone; });
    }
}

TransferStatus Reception::readOnce(std::unique_lock<std::mutex> &lock)
{
    const bool mayRaise = latency.quietMs > latency.activeMs;
    const bool raise = mayRaise && !raised && now() - lastData >= latency.quietAfter;
    if (raise)
        quietPeriodAsked = true;
    lock.unlock();
    // Counted as raised even when the chip refused: then the next bytes try to set the
    // active period again, which costs one control transfer and can only make it right.
    if (raise) {
        transport.setLatencyTimer((unsigned char)latency.quietMs);
        raised = true;
    }
    const int boundMs = readBoundMs(raised ? latency.quietMs : latency.activeMs);
    // Filled outside the lock, so the consumer never waits for a USB read to end.
    readBytes.clear();
    const TransferResult result = transport.read(readBytes, boundMs);
    if (!readBytes.empty())
        lastData = now();
    lock.lock();

    handOver(readBytes, result.status);
    // The H89 has started talking: the bytes are handed over first, and the rest of what it
    // sends gets the short period.
    if (raised && !readBytes.empty() && !gone)
        raised = !setActivePeriodAgain(lock);
    return result.status;
}

void Reception::handOver(const std::vector<unsigned char> &incoming, TransferStatus status)
{
    // Bytes that came with an error are kept: they arrived and they are in order.
    const bool wasEmpty = received.empty();
    received.insert(received.end(), incoming.begin(), incoming.end());
    bool news = !incoming.empty();
    // Bytes behind bytes change nothing for a consumer that sleeps until the buffer is no
    // longer empty: it is awake already, or will be for the first ones.
    bool notice = news && wasEmpty;
    switch (status) {
    case TransferStatus::Ok:
    case TransferStatus::TimedOut:
        break;
    case TransferStatus::Failed:
        failed = true;
        news = notice = true;
        break;
    case TransferStatus::Unplugged:
        gone = true;
        news = notice = true;
        break;
    }
    if (news)
        changed.notify_all();
    if (notice && noticeFd >= 0)
        eventfd_write(noticeFd, 1);
}

bool Reception::onReader() const
{
    return currentReader == this;
}

bool Reception::setActivePeriodAgain(std::unique_lock<std::mutex> &lock)
{
    // Should the chip refuse, the next bytes try again; a chip that is gone is asked nothing
    // more.
    lock.unlock();
    const bool set = transport.setLatencyTimer((unsigned char)latency.activeMs);
    lock.lock();
    if (set) {
        quietPeriodAsked = false;
        quietPeriodEnded = true;
        quietPeriodEndedAt = now();
    }
    return set;
}

Reception::Queue Reception::waitFor(std::size_t bytes, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    const auto ready = [&] { return received.size() >= bytes || failed || gone; };
    if (onReader()) {
        while (!ready() && !stopping && Clock::now() < deadline)
            readOnce(lock);
    } else {
        changed.wait_until(lock, deadline, ready);
    }
    Queue queue{received.size(), Health::Ok};
    if (gone) {
        queue.health = Health::Gone;
    } else if (failed) {
        queue.health = Health::Failed;
        failed = false;
    }
    return queue;
}

void Reception::waitForChange(std::size_t seen, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    const auto ready = [&] { return received.size() != seen || failed || gone || stopping; };
    if (onReader()) {
        while (!ready() && Clock::now() < deadline)
            readOnce(lock);
    } else {
        changed.wait_until(lock, deadline, ready);
    }
}

void Reception::serveOnReader(std::function<void()> serve)
{
    std::lock_guard<std::mutex> hold(serveMutex);
    serving = std::move(serve);
}

std::size_t Reception::take(unsigned char *dest, std::size_t max)
{
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        count = std::min(max, received.size());
        std::copy_n(received.begin(), count, dest);
        received.erase(received.begin(), received.begin() + std::ptrdiff_t(count));
    }
    if (count > 0)
        changed.notify_all();
    return count;
}

void Reception::notifyArrivals(int fd)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    noticeFd = fd;
}

int Reception::latencyPeriodMs()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (quietPeriodAsked || (quietPeriodEnded && now() - quietPeriodEndedAt <
                                                     std::chrono::milliseconds(latency.quietMs)))
        return std::max(latency.quietMs, latency.activeMs);
    return latency.activeMs;
}

void Reception::deviceGone()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        gone = true;
    }
    changed.notify_all();
}

bool Reception::deviceIsGone()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return gone;
}

} // namespace ftdi
