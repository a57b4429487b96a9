// The chip's bytes as they arrive: one reader thread per open device reads the chip continuously
// and keeps what came in a receive buffer, from which the D2XX calls on the consumer's thread
// take their counts and their bytes.
//
// The reader uses the transport's blocking read and nothing else, so there is exactly one thread
// besides the consumer, and one mutex with one condition variable between the two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/ftdi/usb_transport.h"

namespace ftdi {

// Above this many buffered bytes the reader stops reading until the consumer makes room: the
// chip's own flow control then holds the rest, and our memory stays bounded when nobody reads.
constexpr std::size_t kReceiveBufferLimit = 64 * 1024;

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

    // Starts reading `transport`, whose chip is ready to be read. Each USB read waits at most
    // `transferTimeoutMs`, which bounds how long a stop waits for the reader.
    Reception(UsbTransport &transport, int transferTimeoutMs);
    // Stops the reader and waits for it: afterwards no read of the transport is in flight.
    ~Reception();
    Reception(const Reception &) = delete;
    Reception &operator=(const Reception &) = delete;

    // Waits until at least `bytes` are buffered, the device is gone, a read has failed or
    // `deadline` passes, whichever is first, and says how things stand then.
    Queue waitFor(std::size_t bytes, Clock::time_point deadline);
    Queue status() { return waitFor(0, Clock::now()); }

    // Moves up to `max` buffered bytes, oldest first, to `dest`; returns the count moved.
    std::size_t take(unsigned char *dest, std::size_t max);

    // From now on the reader adds 1 to the eventfd `fd` (-1: to none) whenever what status()
    // would report stops being an empty buffer with nothing wrong: bytes come into an empty
    // buffer, a read fails, the device goes. Once this returns, the fd given before is never
    // written again, so its owner may close it.
    void notifyArrivals(int fd);

    // The consumer's own transfer found the device gone.
    void deviceGone();
    // Without taking the news of a failed read, which the next query reports.
    bool deviceIsGone();

private:
    void readContinuously();

    UsbTransport &transport;
    const int transferTimeoutMs;

    // Guards received, failed, gone, stopping and noticeFd, which the reader thread and the
    // consumer share. `changed` is notified when bytes arrive, a read fails, the device goes, the
    // consumer takes bytes (room for the reader) or a stop is asked for.
    std::mutex queueMutex;
    std::condition_variable changed;
    std::vector<unsigned char> received;
    bool failed = false;
    bool gone = false;
    bool stopping = false;
    // The reader writes to it only with the lock held, so a descriptor replaced here is written
    // no more once notifyArrivals returns.
    int noticeFd = -1;

    // Last member: it starts when everything it uses exists.
    std::thread reader;
};

} // namespace ftdi
