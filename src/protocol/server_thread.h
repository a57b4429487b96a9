// The H89 served off the window's thread, so that nothing the window's thread does (a lock wait,
// a save to a slow disk, a file dialog) holds up an exchange in flight: on the driver's reader
// thread, where the chip's bytes arrive, or where the driver has none, on a thread of its own.
#pragma once

#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

class DiskServer;

class ServerThread
{
public:
    // Serves through `server`, whose device must be open, from start() to stop().
    explicit ServerThread(DiskServer &server);
    // Stops the thread (joined).
    ~ServerThread();
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    // On the window's thread: the link serves off the window from now on, and the thread starts.
    void start();
    // On the window's thread: the thread ends and is joined; afterwards nothing of the server,
    // the link or the drives is touched by it, and the link's poll timer serves again.
    // True if the thread ran.
    bool stop();
    bool running() const { return onReader || thread.joinable(); }

private:
    // Called by the driver on its reader thread after each read of the chip.
    static void serveOnReader(void *serverThread);
    // Every command that has come, served, and the window told when due; how it ended.
    enum class Served { Idle, Failed, Stopped };
    Served serveWhatCame();
    // The thread of its own, where the driver does not serve on its reader.
    void serve();
    // Sleeps until the driver signals bytes in the empty receive queue, or a stop is asked for;
    // with a notice waiting, at most until it is due.
    void waitForArrival();
    // Posts what the server keeps for the window's thread, when anything is pending, no notice
    // is on its way and the last went at least 50 ms ago: while the H89 keeps the thread busy
    // the window is woken twenty times a second at most, not once per command.
    void postNotice();

    // On the window's thread, when a failed status query was told of: the thread stops, the
    // lost-device check runs, and a device still there is served again.
    void checkFailure();
    // On the serving thread: wakes the window's thread, which then runs takeNotice().
    void tellWindow();
    // On the window's thread: what the serving thread told of, the notice and the check.
    void takeNotice();

    DiskServer &server;
    // Written by the serving thread, watched by noticeWatch on the window's thread.
    int noticeFd = -1;
    std::unique_ptr<QSocketNotifier> noticeWatch;
    // A check is told of and has not run yet.
    std::atomic<bool> checkPosted{false};
    // The serving thread's alone: when it last posted a notice.
    std::chrono::steady_clock::time_point lastNotice;
    // Signalled by stop(); the thread sleeps on it beside the arrival notice.
    int stopFd = -1;
    std::atomic<bool> stopping{false};
    // The window's thread's alone: the driver's reader thread serves, from start() to stop().
    bool onReader = false;
    std::thread thread;
};
