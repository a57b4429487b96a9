#include "usb/ftdi/reception.h"

#include <sys/eventfd.h>

#include <algorithm>

namespace ftdi {

Reception::Reception(UsbTransport &transport, int transferTimeoutMs)
    : transport(transport), transferTimeoutMs(transferTimeoutMs),
      reader(&Reception::readContinuously, this)
{
}

Reception::~Reception()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stopping = true;
    }
    changed.notify_all();
    // A read in flight ends within its transfer time-out; the transport may go only after it.
    reader.join();
}

void Reception::readContinuously()
{
    // Filled outside the lock, so the consumer never waits for a USB read to end.
    std::vector<unsigned char> incoming;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        changed.wait(lock,
                     [this] { return stopping || gone || received.size() < kReceiveBufferLimit; });
        if (stopping || gone)
            return;

        lock.unlock();
        incoming.clear();
        const TransferResult result = transport.read(incoming, transferTimeoutMs);
        lock.lock();

        // Bytes that came with an error are kept: they arrived and they are in order.
        const bool wasEmpty = received.empty();
        received.insert(received.end(), incoming.begin(), incoming.end());
        bool news = !incoming.empty();
        // Bytes behind bytes change nothing for a consumer that sleeps until the buffer is no
        // longer empty: it is awake already, or will be for the first ones.
        bool notice = news && wasEmpty;
        switch (result.status) {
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
        // A read that fails at once would fail again at once: the pause keeps a broken
        // endpoint from turning this thread into a spin.
        if (result.status == TransferStatus::Failed)
            changed.wait_for(lock, std::chrono::milliseconds(transferTimeoutMs),
                             [this] { return stopping || gone; });
    }
}

Reception::Queue Reception::waitFor(std::size_t bytes, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    changed.wait_until(lock, deadline, [&] { return received.size() >= bytes || failed || gone; });
    Queue queue{received.size(), Health::Ok};
    if (gone) {
        queue.health = Health::Gone;
    } else if (failed) {
        queue.health = Health::Failed;
        failed = false;
    }
    return queue;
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
