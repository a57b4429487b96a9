// The link at the chip's pace: the real window, its event loop running, serving a simulated H89
// through the program's D2XX layer over a simulated FT232 (tests/usb/simulated_ft232.h), with
// the chip's latency timer at 2 ms and at 16 ms.
//
// Measured per latency:
//  - a read exchange of one 256-byte sector, from the command's arrival at the chip to the last
//    byte of the answer leaving the PC; a write exchange likewise, to the second status reply;
//    the first read after the idle stretch apart, since the chip is at its quiet latency then;
//  - the CPU the whole process uses per served read and per served write (getrusage over each
//    kind's run of exchanges, divided by the exchanges served), and the window's thread's share
//    of it (its schedstat);
//  - the longest one status query (FT_GetStatus, FT_GetQueueStatus) held the window's thread;
//  - the CPU the whole process uses while a device is open and nothing comes (getrusage), and
//    how often its threads went to sleep and were woken meanwhile (voluntary context switches),
//    over the whole idle stretch and over its part after the first two seconds;
//  - the wake-ups per served read: the voluntary context switches of all the process's threads
//    over the run of reads, divided by the reads served;
//  - the worst exchange while the window's thread is blocked for a second (as a slow save, a
//    file dialog or a lock wait would block it), reads and writes alternating throughout;
//  - with DORVANE_BENCH_LINK_THREAD=1, all of it with the H89 served off the window's thread, as
//    the program serves it (ServerThread: on the driver's reader thread).
// The H89 waits a varying time between exchanges, so its commands meet the chip's latency
// timer at every phase.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dorvane.h"
#include "bench_disk.h"
#include "h89_packets.h"
#include "image/h8dimage.h"
#include "own_state_folder.h"
#include "protocol/server_thread.h"
#include "simulated_ft232.h"
#include "simulated_link_backend.h"
#include "usb/ftdi/d2xx_over_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace H89Packets;

constexpr int kImageSectors = 400;
constexpr int kSector = 9;
// Long enough for any exchange that still works; one that takes longer failed.
constexpr int kReplyBoundMs = 2000;
// The start of the idle stretch, measured apart: the link counts as quiet only after a second.
constexpr int kIdleSettlingMs = 2000;
// How long the window's thread is held for the blocked figure.
constexpr int kWindowBlockMs = 1000;

// Per thread of the process, by name (the program names its own: "dorvane usb" reads the chip,
// "dorvane h89" serves the H89, "dorvane journal" syncs the journals; "h89 far end" is the
// simulated H89): the CPU it has run and its voluntary context switches, that is how often it
// slept and was woken. Threads of one name are added up.
struct ThreadUse
{
    double cpuSeconds = 0;
    long wakeups = 0;
};
using ThreadUses = std::map<std::string, ThreadUse>;

std::string firstLine(const std::string &path)
{
    char line[256] = {};
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return {};
    if (!std::fgets(line, sizeof line, file))
        line[0] = 0;
    std::fclose(file);
    std::string text(line);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

ThreadUses threadUses()
{
    ThreadUses uses;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return uses;
    const int windowTid = int(getpid());
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name = std::atoi(entry->d_name) == windowTid ? std::string("window")
                                                                 : firstLine(task + "/comm");
        ThreadUse &use = uses[name];
        use.cpuSeconds += std::atof(firstLine(task + "/schedstat").c_str()) / 1e9;
        if (FILE *status = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            long switches = 0;
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1)
                    use.wakeups += switches;
            std::fclose(status);
        }
    }
    closedir(tasks);
    return uses;
}

// What each thread used between two looks; a thread that ended meanwhile is missing.
ThreadUses operator-(const ThreadUses &after, const ThreadUses &before)
{
    ThreadUses used;
    for (const auto &[name, use] : after) {
        const auto was = before.find(name);
        const ThreadUse start = was == before.end() ? ThreadUse{} : was->second;
        used[name] = {use.cpuSeconds - start.cpuSeconds, use.wakeups - start.wakeups};
    }
    return used;
}

struct Idle
{
    double seconds = 0;
    double cpuSeconds = 0;
    long wakeups = 0;
};

Idle operator+(const Idle &a, const Idle &b)
{
    return {a.seconds + b.seconds, a.cpuSeconds + b.cpuSeconds, a.wakeups + b.wakeups};
}

struct Figures
{
    std::vector<double> readMs;
    std::vector<double> writeMs;
    double firstReadMs = 0;
    // Whole-process CPU over the run of reads and over the run of writes.
    double readsCpuSeconds = 0;
    double writesCpuSeconds = 0;
    double readsWindowSeconds = 0;
    double writesWindowSeconds = 0;
    long readsWakeups = 0;
    ThreadUses readsByThread;
    ThreadUses writesByThread;
    // The longest exchange that overlapped the block of the window's thread, and how many
    // exchanges did; failed: how many got no whole answer within kReplyBoundMs.
    double blockedWorstMs = 0;
    int blockedExchanges = 0;
    int blockedFailed = 0;
    simulatedlink::QueryTimes queries;
    Idle idleSettling;
    Idle idleSettled;
    int failures = 0;
};

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The time the window's thread (the process's first) has run, from its schedstat, which any
// thread may read; 0 where there is none.
double windowThreadSeconds()
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(getpid()));
    FILE *file = std::fopen(path, "r");
    if (!file)
        return 0;
    unsigned long long ns = 0;
    const bool read = std::fscanf(file, "%llu", &ns) == 1;
    std::fclose(file);
    return read ? double(ns) / 1e9 : 0;
}

// Every thread of the process that blocks and is woken again counts one: the wake-ups an idle
// link costs, the reader's and the window's together.
long voluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

QByteArray imageBytes()
{
    return benchDiskBytes(kImageSectors);
}

// The H89's side: `exchanges` reads, then as many writes, each checked.
void playH89(SimulatedFt232 &chip, int latencyMs, int exchanges, const QByteArray &sector,
             Figures &figures)
{
    std::mt19937 random(latencyMs);
    std::uniform_int_distribution<int> gapUs(500, 1500 + 1000 * latencyMs);
    const QByteArray readAnswer = statusOk() + readDataPacket(256, sector);
    const double cpuAtStart = cpuSeconds();
    const double windowAtStart = windowThreadSeconds();
    const long switchesAtStart = voluntarySwitches();
    const ThreadUses threadsAtStart = threadUses();
    ThreadUses threadsAtWrites;
    double cpuAtWrites = 0;
    double windowAtWrites = 0;
    for (int i = 0; i < 2 * exchanges; ++i) {
        if (i == exchanges) {
            cpuAtWrites = cpuSeconds();
            windowAtWrites = windowThreadSeconds();
            figures.readsCpuSeconds = cpuAtWrites - cpuAtStart;
            figures.readsWindowSeconds = windowAtWrites - windowAtStart;
            figures.readsWakeups = voluntarySwitches() - switchesAtStart;
            threadsAtWrites = threadUses();
            figures.readsByThread = threadsAtWrites - threadsAtStart;
        }
        // The first command comes straight after the idle stretch.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        const bool reading = i < exchanges;
        const Clock::time_point sent = chip.farEndSend(command(reading ? 3 : 2, kSector, 256, 0));
        Clock::time_point answered;
        if (reading) {
            if (chip.farEndReceive(readAnswer.size(), kReplyBoundMs, &answered) != readAnswer) {
                ++figures.failures;
                continue;
            }
            if (i == 0)
                figures.firstReadMs = msBetween(sent, answered);
            else
                figures.readMs.push_back(msBetween(sent, answered));
        } else {
            if (chip.farEndReceive(12, kReplyBoundMs) != statusOk()) {
                ++figures.failures;
                continue;
            }
            // The same sector again, so the image stays as the reads expect it.
            chip.farEndSend(sectorDataPacket(sector));
            if (chip.farEndReceive(12, kReplyBoundMs, &answered) != statusOk()) {
                ++figures.failures;
                continue;
            }
            figures.writeMs.push_back(msBetween(sent, answered));
        }
    }
    figures.writesCpuSeconds = cpuSeconds() - cpuAtWrites;
    figures.writesWindowSeconds = windowThreadSeconds() - windowAtWrites;
    figures.writesByThread = threadUses() - threadsAtWrites;
}

// One exchange of the H89, a read or a write of the same sector; false when its answer did not
// come whole within kReplyBoundMs.
bool exchange(SimulatedFt232 &chip, bool reading, const QByteArray &sector, Clock::time_point &sent,
              Clock::time_point &answered)
{
    sent = chip.farEndSend(command(reading ? 3 : 2, kSector, 256, 0));
    if (reading) {
        const QByteArray readAnswer = statusOk() + readDataPacket(256, sector);
        return chip.farEndReceive(readAnswer.size(), kReplyBoundMs, &answered) == readAnswer;
    }
    if (chip.farEndReceive(12, kReplyBoundMs) != statusOk())
        return false;
    chip.farEndSend(sectorDataPacket(sector));
    return chip.farEndReceive(12, kReplyBoundMs, &answered) == statusOk();
}

// The H89 reads and writes, alternating, from the moment the window's thread is blocked until a
// few exchanges after it is free again; the worst exchange among those that overlapped the block.
void playThroughBlock(SimulatedFt232 &chip, const QByteArray &sector,
                      const std::atomic<bool> &blockStarted, const std::atomic<bool> &blockOver,
                      Figures &figures)
{
    while (!blockStarted)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    int after = 0;
    for (int i = 0; after < 5; ++i) {
        // Read before the exchange starts: an exchange that began inside the block counts.
        const bool overlapped = !blockOver;
        Clock::time_point sent;
        Clock::time_point answered;
        if (!exchange(chip, i % 2 == 0, sector, sent, answered)) {
            ++figures.blockedFailed;
            // What is left of it arrives later and must not be read as the next answer.
            chip.farEndReceive(1 << 20, 50);
        } else if (overlapped) {
            figures.blockedWorstMs = std::max(figures.blockedWorstMs, msBetween(sent, answered));
        }
        if (overlapped)
            ++figures.blockedExchanges;
        else
            ++after;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
}

Figures measure(QApplication &app, const QString &imagePath, int latencyMs, int exchanges,
                int idleMs, bool ownThread)
{
    Figures figures;
    SimulatedFt232 chip;
    auto driver = std::make_unique<ftdi::D2xxOverTransport>(chip.bus(), latencyMs);
    simulatedlink::install(driver.get());
    {
        Dorvane window;
        window.show();
        window.selectDevice(0);
        auto *image = new H8DImage;
        image->allocate(kImageCapacity);
        window.drives.images[0] = image;
        if (!window.link.deviceOpen || image->loadFile(imagePath) != 0) {
            figures.failures = 1;
            return figures;
        }
        const QByteArray sector = imageBytes().mid(kSector * kImageSectorSize, kImageSectorSize);
        // Gone before the window, whose server it drives.
        std::unique_ptr<ServerThread> serving;
        if (ownThread) {
            serving = std::make_unique<ServerThread>(window.server);
            serving->start();
        }

        // Idle with the device open, nothing coming: the whole stretch, and apart the part after
        // its first two seconds, by when the link counts as quiet.
        const auto idleFor = [&](int ms, Idle &idle) {
            const double cpuBefore = cpuSeconds();
            const long switchesBefore = voluntarySwitches();
            const Clock::time_point start = Clock::now();
            QTimer::singleShot(ms, &app, &QCoreApplication::quit);
            app.exec();
            idle.seconds = msBetween(start, Clock::now()) / 1000;
            idle.cpuSeconds = cpuSeconds() - cpuBefore;
            idle.wakeups = voluntarySwitches() - switchesBefore;
        };
        const int settlingMs = std::min(idleMs, kIdleSettlingMs);
        idleFor(settlingMs, figures.idleSettling);
        idleFor(idleMs - settlingMs, figures.idleSettled);

        simulatedlink::takeQueryTimes(latencyMs);
        std::thread h89([&] {
            pthread_setname_np(pthread_self(), "h89 far end");
            playH89(chip, latencyMs, exchanges, sector, figures);
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        app.exec();
        h89.join();
        figures.queries = simulatedlink::takeQueryTimes();

        // The window's thread held for a second while the H89 goes on reading and writing.
        std::atomic<bool> blockStarted{false};
        std::atomic<bool> blockOver{false};
        QTimer::singleShot(0, &app, [&] {
            blockStarted = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWindowBlockMs));
            blockOver = true;
        });
        std::thread blocked([&] {
            playThroughBlock(chip, sector, blockStarted, blockOver, figures);
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        app.exec();
        blocked.join();
    }
    simulatedlink::install(nullptr);
    return figures;
}

struct Spread
{
    double median = 0, p10 = 0, p90 = 0, p99 = 0, min = 0, max = 0;
};

Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::size_t(q * double(values.size() - 1))]; };
    s.median = at(0.5);
    s.p10 = at(0.1);
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    s.min = values.front();
    s.max = values.back();
    return s;
}

void report(const char *what, const std::vector<double> &values, double targetMs)
{
    const Spread s = spreadOf(values);
    std::printf("  %-16s median %6.2f ms   p10..p90 %6.2f..%6.2f ms   p99 %6.2f ms"
                "   min..max %6.2f..%6.2f ms   target <= %5.2f ms: %s\n",
                what, s.median, s.p10, s.p90, s.p99, s.min, s.max, targetMs,
                s.median <= targetMs ? "met" : "MISSED");
}

void discardDebug(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    const OwnStateFolder stateFolder;
    if (!stateFolder.isValid()) {
        std::fprintf(stderr, "dorvane_bench_link: no temporary state folder\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The debug channel's own cost is the disk-server benchmark's subject; here it would only
    // fill the terminal.
    qInstallMessageHandler(discardDebug);

    const int exchanges =
        std::max(1, qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_EXCHANGES")
                        ? qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_EXCHANGES")
                        : 300);
    const int idleMs = qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_IDLE_MS")
                           ? qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_IDLE_MS")
                           : 5000;

    QTemporaryDir dir;
    const QString imagePath = dir.filePath(QStringLiteral("link.h8d"));
    QFile file(imagePath);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(imageBytes()) < 0)
        return 1;
    file.close();

    std::printf("%d exchanges of each kind per latency, %d ms idle, nproc %u\n", exchanges, idleMs,
                std::thread::hardware_concurrency());
    // DORVANE_BENCH_LINK_LATENCY: one latency timer only.
    std::vector<int> latencies{2, 16};
    if (const int only = qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_LATENCY"))
        latencies = {only};
    // DORVANE_BENCH_LINK_THREAD=1: the H89 served off the window's thread (ServerThread) rather
    // than by the window's poll.
    const bool ownThread = qEnvironmentVariableIntValue("DORVANE_BENCH_LINK_THREAD") != 0;
    std::printf("served %s\n",
                ownThread ? "off the window's thread (ServerThread)" : "on the window's thread");
    int failures = 0;
    for (const int latencyMs : latencies) {
        const Figures f = measure(app, imagePath, latencyMs, exchanges, idleMs, ownThread);
        failures += f.failures;
        std::printf("latency timer %d ms\n", latencyMs);
        report("read exchange", f.readMs, latencyMs + 1.0);
        report("write exchange", f.writeMs, 2.0 * latencyMs + 1.0);
        // Per exchange served, failed ones not counted.
        const auto perServedUs = [](double seconds, std::size_t served) {
            return served ? 1e6 * seconds / double(served) : 0.0;
        };
        const std::size_t reads = f.readMs.size() + (f.firstReadMs > 0 ? 1 : 0);
        std::printf("  CPU of the whole process per served read %.1f us (the window's thread %.1f "
                    "us), per served write %.1f us (the window's thread %.1f us)\n",
                    perServedUs(f.readsCpuSeconds, reads), perServedUs(f.readsWindowSeconds, reads),
                    perServedUs(f.writesCpuSeconds, f.writeMs.size()),
                    perServedUs(f.writesWindowSeconds, f.writeMs.size()));
        std::printf(
            "  wake-ups per served read (voluntary context switches of all threads): %.1f\n",
            reads ? double(f.readsWakeups) / double(reads) : 0.0);
        const auto byThread = [&](const char *what, const ThreadUses &uses, std::size_t served) {
            std::printf("  per served %s, by thread (CPU, wake-ups):", what);
            for (const auto &[name, use] : uses)
                if (use.cpuSeconds > 0 || use.wakeups > 0)
                    std::printf(" %s %.1f us, %.1f;", name.c_str(),
                                perServedUs(use.cpuSeconds, served),
                                served ? double(use.wakeups) / double(served) : 0.0);
            std::printf("\n");
        };
        byThread("read", f.readsByThread, reads);
        byThread("write", f.writesByThread, f.writeMs.size());
        std::printf("  first read after the idle stretch: %.2f ms\n", f.firstReadMs);
        // Under 10 ms, and at a latency whose writes take longer, no longer than a write's target.
        const double blockedTargetMs = std::max(10.0, 2.0 * latencyMs + 1.0);
        std::printf("  window's thread blocked for %d ms: worst of %d exchanges overlapping it "
                    "%.2f ms (target < %.0f ms: %s), %d without a whole answer within %d ms\n",
                    kWindowBlockMs, f.blockedExchanges, f.blockedWorstMs, blockedTargetMs,
                    f.blockedWorstMs < blockedTargetMs && f.blockedFailed == 0 ? "met" : "MISSED",
                    f.blockedFailed, kReplyBoundMs);
        std::printf("  status queries %ld, longest %.2f ms; longer than %d ms: %ld, longer than "
                    "%d ms + 1 ms: %ld (target: none longer than %d ms)\n",
                    f.queries.queries, f.queries.longestMs, latencyMs, f.queries.longerThanBound,
                    latencyMs, f.queries.longerThanBoundAndMs, latencyMs);
        const auto idleLine = [](const char *what, const Idle &idle) {
            if (idle.seconds <= 0)
                return;
            std::printf("  idle, device open, %s (%.1f s): %.2f%% of a core, %.0f wake-ups a "
                        "second\n",
                        what, idle.seconds, 100 * idle.cpuSeconds / idle.seconds,
                        double(idle.wakeups) / idle.seconds);
        };
        idleLine("whole stretch, target < 1%", f.idleSettling + f.idleSettled);
        idleLine("after its first 2 s", f.idleSettled);
        if (f.failures)
            std::printf("  %d exchanges FAILED\n", f.failures);
    }
    return failures ? 1 : 0;
}
