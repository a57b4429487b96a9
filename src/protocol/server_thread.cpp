// The serving thread: one look for a command, the command served, and sleep until the next
// bytes come.
#include "protocol/server_thread.h"

#include <QMetaObject>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "protocol/disk_server.h"
#include "usb/device_link.h"

namespace {

// Without the driver's arrival notice the thread looks again after this long.
constexpr DWORD kArrivalWaitMs = 20;
// A failing status query is asked again after this long while the window's thread checks for
// the device, rather than as fast as it fails.
constexpr int kFailureRetryMs = 10;

} // namespace

ServerThread::ServerThread(DiskServer &server) : server(server)
{
    stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ServerThread::~ServerThread()
{
    stop();
    server.link.stopServing = nullptr;
    if (stopFd >= 0)
        ::close(stopFd);
}

void ServerThread::start()
{
    if (running() || !server.link.deviceOpen)
        return;
    stopping = false;
    checkPosted = false;
    server.link.failedOffWindow = false;
    server.link.stopServing = [this] { stop(); };
    server.link.serveOffWindow(true);
    // The serving thread. It owns, while it runs, the disk server (its buffers, counters and
    // exchange state) and the link's driver-call state and handle: the window's thread touches
    // neither until stop() has joined it, and every open, close or loss of the device goes
    // through stop() first. It shares with the window's thread the drives (guarded by
    // Drives::stateMutex; the write protection is atomic), the debug output (its own mutex),
    // failedOffWindow and stopping (atomic), and the server's signals, which Qt queues to the
    // window's thread since their receivers live there.
    thread = std::thread(&ServerThread::serve, this);
}

void ServerThread::stop()
{
    if (!running())
        return;
    stopping = true;
    if (stopFd >= 0)
        eventfd_write(stopFd, 1);
    thread.join();
    if (stopFd >= 0) {
        eventfd_t drained = 0;
        eventfd_read(stopFd, &drained);
    }
    server.link.serveOffWindow(false);
}

void ServerThread::serve()
{
    DeviceLink &link = server.link;
    while (!stopping && link.deviceOpen) {
        server.getCommand();
        if (link.failedOffWindow) {
            if (!checkPosted.exchange(true))
                QMetaObject::invokeMethod(
                    &notices, [this] { checkFailure(); }, Qt::QueuedConnection);
            pollfd stop = {stopFd, POLLIN, 0};
            ::poll(&stop, 1, kFailureRetryMs);
            continue;
        }
        // A status query found nothing waiting: sleep until the notice says bytes came.
        if (link.ftStatus == FT_OK && link.RxBytes == 0)
            waitForArrival();
    }
}

void ServerThread::checkFailure()
{
    if (!running())
        return;
    stop();
    DeviceLink &link = server.link;
    link.failedOffWindow = false;
    if (link.openDeviceGone())
        link.loseOpenDevice();
    else
        start();
}

void ServerThread::waitForArrival()
{
    DeviceLink &link = server.link;
    const int arrival = link.arrivalFd();
    if (arrival < 0 || stopFd < 0) {
        FT_WaitForArrival(link.ftHandle, 0, kArrivalWaitMs);
        return;
    }
    pollfd fds[2] = {{arrival, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
        eventfd_t signalled = 0;
        eventfd_read(arrival, &signalled);
    }
}
