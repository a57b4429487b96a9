// The serving thread: one look for a command, the command served, and sleep until the next
// bytes come.
#include "protocol/server_thread.h"

#include <QSocketNotifier>

#include <algorithm>

#include <poll.h>
#include <pthread.h>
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
    noticeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (noticeFd >= 0) {
        noticeWatch = std::make_unique<QSocketNotifier>(noticeFd, QSocketNotifier::Read);
        QObject::connect(noticeWatch.get(), &QSocketNotifier::activated, noticeWatch.get(),
                         [this] { takeNotice(); });
    }
}

ServerThread::~ServerThread()
{
    stop();
    server.link.stopServing = nullptr;
    server.link.resumeServing = nullptr;
    if (stopFd >= 0)
        ::close(stopFd);
    noticeWatch.reset();
    if (noticeFd >= 0)
        ::close(noticeFd);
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
    // Without the eventfd the window could not be told, and hears of each command as it did.
    server.noticesBatched = noticeFd >= 0;
    // The serving thread: the driver's reader thread where the driver serves on it (no thread is
    // woken for what the chip sends, it is served where it arrives), else a thread of its own.
    // It owns, while it serves, the disk server (its buffers, counters and exchange state) and
    // the link's driver-call state and handle: the window's thread touches neither until stop()
    // has ended it, and every open, close or loss of the device goes through stop() first. It
    // shares with the window's thread the drives (guarded by Drives::stateMutex; the write
    // protection is atomic), the debug output (its own mutex), failedOffWindow, stopping and
    // checkPosted (atomic), and what the window's thread is to hear of (DiskServer::noticeMutex).
    // It tells the window's thread through noticeFd, an eventfd the window's thread watches, and
    // never through Qt's event queue, so no object of Qt's is made on one thread and used on the
    // other. The drives' own signals that a write can raise (a journal that stopped) are queued by
    // Qt, since their receivers live there.
    if (FT_ServeOnReader(server.link.ftHandle, &ServerThread::serveOnReader, this) == FT_OK) {
        onReader = true;
        return;
    }
    thread = std::thread(&ServerThread::serve, this);
}

bool ServerThread::stop()
{
    if (!running())
        return false;
    stopping = true;
    if (onReader) {
        // Returns once the reader's call in flight, and with it the command it serves, is over.
        FT_ServeOnReader(server.link.ftHandle, nullptr, nullptr);
        onReader = false;
    } else {
        if (stopFd >= 0)
            eventfd_write(stopFd, 1);
        thread.join();
    }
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

void ServerThread::serveOnReader(void *serverThread)
{
    // The reader calls again after its next read, whatever this one found.
    static_cast<ServerThread *>(serverThread)->serveWhatCame();
}

ServerThread::Served ServerThread::serveWhatCame()
{
    DeviceLink &link = server.link;
    while (!stopping && link.deviceOpen) {
        server.getCommand();
        if (link.failedOffWindow) {
            // Asked again after a while, until the window's thread has checked.
            if (!checkPosted.exchange(true))
                tellWindow();
            return Served::Failed;
        }
        postNotice();
        // A status query found nothing waiting.
        if (link.ftStatus == FT_OK && link.RxBytes == 0)
            return Served::Idle;
    }
    return Served::Stopped;
}

void ServerThread::serve()
{
    pthread_setname_np(pthread_self(), "dorvane h89");
    for (;;) {
        switch (serveWhatCame()) {
        case Served::Stopped:
            return;
        case Served::Failed: {
            pollfd stop = {stopFd, POLLIN, 0};
            ::poll(&stop, 1, kFailureRetryMs);
            break;
        }
        case Served::Idle:
            // Until the notice says bytes came, waking meanwhile only to tell the window what
            // was served once that is due.
            waitForArrival();
            break;
        }
    }
}

void ServerThread::postNotice()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastNotice < kNoticeInterval || !server.postNotice())
        return;
    lastNotice = now;
    tellWindow();
}

void ServerThread::tellWindow()
{
    if (noticeFd >= 0)
        eventfd_write(noticeFd, 1);
}

void ServerThread::takeNotice()
{
    eventfd_t told = 0;
    eventfd_read(noticeFd, &told);
    server.sendNotice();
    if (checkPosted)
        checkFailure();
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
    // With a notice still to go, no longer than until it is due: the look for a command after
    // this posts it.
    int timeoutMs = -1;
    if (server.noticeWaiting()) {
        const auto due = lastNotice + kNoticeInterval - std::chrono::steady_clock::now();
        timeoutMs = int(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
    }
    const int arrival = link.arrivalFd();
    if (arrival < 0 || stopFd < 0) {
        FT_WaitForArrival(link.ftHandle, 0,
                          timeoutMs < 0 ? kArrivalWaitMs
                                        : std::min<DWORD>(kArrivalWaitMs, DWORD(timeoutMs)));
        return;
    }
    pollfd fds[2] = {{arrival, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
        eventfd_t signalled = 0;
        eventfd_read(arrival, &signalled);
    }
}
