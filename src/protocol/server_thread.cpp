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
// The window's thread hears of what was served at most this often while the H89 keeps it busy.
constexpr auto kNoticeInterval = std::chrono::milliseconds(50);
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
    server.link.resumeServing = nullptr;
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
    server.link.stopServing = [this] { return stop(); };
    server.link.resumeServing = [this] { start(); };
    server.link.serveOffWindow(true);
    server.noticesBatched = true;
    // The serving thread. It owns, while it runs, the disk server (its buffers, counters and
    // exchange state) and the link's driver-call state and handle: the window's thread touches
    // neither until stop() has joined it, and every open, close or loss of the device goes
    // through stop() first. It shares with the window's thread the drives (guarded by
    // Drives::stateMutex; the write protection is atomic), the debug output (its own mutex),
    // failedOffWindow and stopping (atomic), and the server's signals, which Qt queues to the
    // window's thread since their receivers live there.
    thread = std::thread(&ServerThread::serve, this);
}

bool ServerThread::stop()
{
    if (!running())
        return false;
    stopping = true;
    if (stopFd >= 0)
        eventfd_write(stopFd, 1);
    thread.join();
    server.noticesBatched = false;
    // What the last commands left pending goes out now; nothing is posted any more.
    server.sendNotice();
    if (stopFd >= 0) {
        eventfd_t drained = 0;
        eventfd_read(stopFd, &drained);
    }
    server.link.serveOffWindow(false);
    return true;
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
        // A status query found nothing waiting: the window hears what was served, and the
        // thread sleeps until the notice says bytes came.
        const bool idle = link.ftStatus == FT_OK && link.RxBytes == 0;
        postNotice(idle);
        if (idle)
            waitForArrival();
    }
}

void ServerThread::postNotice(bool idle)
{
    const auto now = std::chrono::steady_clock::now();
    if (!idle && now - lastNotice < kNoticeInterval)
        return;
    {
        std::lock_guard<std::mutex> hold(server.noticeMutex);
        if (server.noticePosted || (!server.fieldPending && !server.drivesPending))
            return;
        server.noticePosted = true;
    }
    lastNotice = now;
    QMetaObject::invokeMethod(
        &notices, [this] { server.sendNotice(); }, Qt::QueuedConnection);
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
