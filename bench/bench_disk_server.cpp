// The disk server's own cost on the paths the H89 uses, measured through the real window and its
// real command poll, with the scripted device in place of the USB link (so no USB latency).
//
// Every case runs twice: with the debug channel written line by line to a file, as an operator who
// redirected the program's output would have it, and with a message handler that throws every
// line away, so the price of the running account shows on its own. The H89's exchanges also run a
// third time with the brief account (--brief) going to the file.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/dorvane.h"
#include "bench_disk.h"
#include "form/line_edit_text.h"
#include "h89_packets.h"
#include "log/debug_output.h"
#include "own_state_folder.h"
#include "scripted_device.h"

namespace {

// The size of the largest image a load reads; its label says so too, so a save writes it all.
constexpr int kBenchImageBytes = kMaxImageFileBytes;
constexpr int kBenchImageSectors = kBenchImageBytes / kImageSectorSize;
constexpr int kBenchSector = 3;

enum DebugSink { ToFile, Discarded, BriefToFile };

int debugFile = -1;
int realStderr = -1;

void debugDiscarded(QtMsgType, const QMessageLogContext &, const QString &) {}

std::unique_ptr<DebugOutput> debugOutput;

// The one window, its device and a loaded image in unit 0; built once for every case.
struct Bench
{
    QTemporaryDir dir;
    QString imagePath;
    QString savePath;
    std::unique_ptr<Dorvane> window;
    QByteArray sectorDataPacket;
    bool deliverSectorData = false;
};

Bench *bench = nullptr;

// To a file: the program's own debug output with stderr redirected, exactly what an operator who
// runs "dorvane 2>debug.log" gets, or "dorvane --brief 2>debug.log" for the brief account.
void useDebugSink(DebugSink sink)
{
    debugOutput.reset();
    // Each run starts with an empty file so that a long run does not fill the disk.
    if (::ftruncate(debugFile, 0) != 0)
        std::perror("debug file");
    std::fflush(stderr);
    bench->window->server.briefAccount = sink == BriefToFile;
    if (sink == ToFile || sink == BriefToFile) {
        ::dup2(debugFile, STDERR_FILENO);
        qInstallMessageHandler(nullptr);
        debugOutput = std::make_unique<DebugOutput>();
        DebugOutput::setBrief(sink == BriefToFile);
    } else {
        ::dup2(realStderr, STDERR_FILENO);
        qInstallMessageHandler(debugDiscarded);
    }
}

// A run whose lines never reached the file measured nothing of what it claims to.
void checkDebugSink(benchmark::State &state, DebugSink sink)
{
    DebugOutput::flush();
    std::fflush(stderr);
    const off_t size = ::lseek(debugFile, 0, SEEK_END);
    if (sink != Discarded && size <= 0)
        state.SkipWithError("no debug line reached the file");
    if (sink == Discarded && size > 0)
        state.SkipWithError("debug lines reached the file although discarded");
}

QByteArray imageFileBytes()
{
    return benchDiskBytes(kBenchImageSectors);
}

void failIf(benchmark::State &state, bool failed, const char *why)
{
    if (failed)
        state.SkipWithError(why);
}

void serveRead(benchmark::State &state, DebugSink sink, int bytes)
{
    useDebugSink(sink);
    const QByteArray packet = H89Packets::command(kCommandReadSector, 0, bytes, 0);
    Dorvane &window = *bench->window;
    ScriptedDevice::clearWrites();
    for (auto _ : state) {
        ScriptedDevice::arrive(packet);
        window.getCommand();
        // The recorded copy of each write is the scripted device's own work; dropping it keeps
        // the record from growing and is part of the measured loop.
        ScriptedDevice::clearWrites();
    }
    // The last exchange is checked once so a broken server cannot pass for a fast one.
    ScriptedDevice::arrive(packet);
    window.getCommand();
    const QList<QByteArray> replies = ScriptedDevice::writes();
    failIf(state,
           replies.size() != 2 || replies.value(0).size() != kStatusReplySize ||
               replies.value(1).size() != bytes + kReadDataHeaderSize,
           "the read was not answered with statusOk and the data packet");
    ScriptedDevice::clearWrites();
    state.SetBytesProcessed(state.iterations() * bytes);
    checkDebugSink(state, sink);
}

void sectorRead(benchmark::State &state, DebugSink sink)
{
    serveRead(state, sink, kImageSectorSize);
}

void largestRead(benchmark::State &state, DebugSink sink)
{
    serveRead(state, sink, kMaxBytesRequested);
}

void sectorWrite(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    const QByteArray packet = H89Packets::command(kCommandWriteSector, kBenchSector, 0, 0);
    Dorvane &window = *bench->window;
    ScriptedDevice::clearWrites();
    for (auto _ : state) {
        ScriptedDevice::arrive(packet);
        bench->deliverSectorData = true;
        window.getCommand();
        ScriptedDevice::clearWrites();
    }
    ScriptedDevice::arrive(packet);
    bench->deliverSectorData = true;
    window.getCommand();
    const QList<QByteArray> replies = ScriptedDevice::writes();
    const QByteArray ok(reinterpret_cast<const char *>(window.server.statusOk), kStatusReplySize);
    const unsigned char *stored = window.drives.images[0]->readData(kBenchSector);
    failIf(state,
           replies.size() != 2 || replies.value(0) != ok || replies.value(1) != ok || !stored ||
               QByteArray(reinterpret_cast<const char *>(stored), kImageSectorSize) !=
                   bench->sectorDataPacket.mid(kSectorDataOffset, kImageSectorSize),
           "the write was not acknowledged, stored and confirmed");
    ScriptedDevice::clearWrites();
    checkDebugSink(state, sink);
}

// Ends the journal of a repetition that wrote one sector over and over; a journal that did not
// take those writes would make the figure that of no journal.
void endJournal(benchmark::State &state, Dorvane &window)
{
    const ImageJournal &journal = window.drives.journals[0];
    failIf(state, !journal.file || journal.failed || journal.file->sectors() != 1,
           "the writes did not reach the journal");
    window.drives.endImageJournal(0);
}

// The same exchange with the write journal on: each write also goes into its sector's slot of the
// image's journal in the state folder before the final statusOk, and is synced on the journal's
// own thread. Each repetition starts a journal of its own (allocated whole at its first write).
void journaledSectorWrite(benchmark::State &state, DebugSink sink)
{
    Dorvane &window = *bench->window;
    window.drives.startImageJournal(0);
    sectorWrite(state, sink);
    endJournal(state, window);
}

// What the journal adds to a write exchange, alone: the write of one sector (its slot with its
// checksum, one pwrite into the journal file, the note for the sync thread), as getSector makes
// it.
void journalAppend(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    Dorvane &window = *bench->window;
    window.drives.startImageJournal(0);
    const auto *sector =
        reinterpret_cast<const unsigned char *>(bench->sectorDataPacket.constData()) +
        kSectorDataOffset;
    for (auto _ : state)
        window.drives.journalSectorWrite(0, kBenchSector, sector, kImageSectorSize);
    endJournal(state, window);
}

void idlePoll(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    Dorvane &window = *bench->window;
    ScriptedDevice::clearCalls();
    for (auto _ : state)
        window.getCommand();
    failIf(state,
           ScriptedDevice::calls(ScriptedDevice::GetStatus) != int(state.iterations()) ||
               ScriptedDevice::calls(ScriptedDevice::Read) != 0 ||
               !ScriptedDevice::writes().isEmpty(),
           "an idle poll did more than one status query");
    // An idle poll has nothing to say, wherever its lines would go.
    DebugOutput::flush();
    std::fflush(stderr);
    if (::lseek(debugFile, 0, SEEK_END) > 0)
        state.SkipWithError("an idle poll wrote debug lines");
}

void imageLoad(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    H8DImage image;
    if (image.allocate(kImageCapacity) != 0) {
        state.SkipWithError("no memory for the image");
        return;
    }
    int result = 0;
    for (auto _ : state)
        result |= image.loadFile(bench->imagePath);
    failIf(state, result != 0 || image.getDiskSize() != kBenchImageSectors, "the load failed");
    state.SetBytesProcessed(state.iterations() * kBenchImageBytes);
    checkDebugSink(state, sink);
}

void imageSave(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    H8DImage *image = bench->window->drives.images[0];
    int result = 0;
    for (auto _ : state)
        result |= image->saveFile(bench->savePath);
    failIf(state, result != 0 || QFile(bench->savePath).size() != kBenchImageBytes,
           "the save failed");
    state.SetBytesProcessed(state.iterations() * kBenchImageBytes);
    checkDebugSink(state, sink);
}

// Not a path of its own: the two status-line updates that every served command makes ("Command Off"
// and "Command On"), measured alone to show their share of a command's cost.
void commandEditPair(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    QLineEdit *edit = bench->window->form->commandEdit;
    for (auto _ : state) {
        replaceText(edit, QStringLiteral("Command Off"));
        replaceText(edit, QStringLiteral("Command On"));
    }
    failIf(state, edit->text() != QLatin1String("Command On"), "the status line was not set");
}

// A served sector read as the running program has it: the window's own poll timer in a running
// event loop, so the repaints that a command causes, and the debug output's own timer, are paid
// as they are in the program. Each operation queues one read command and runs the event loop
// until its answer is out; the time is the whole process's CPU time, not the wall clock's.
void servedInEventLoop(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    const QByteArray packet = H89Packets::command(kCommandReadSector, 0, kImageSectorSize, 0);
    Dorvane &window = *bench->window;
    ScriptedDevice::clearWrites();
    // As the device's open left it: interval 0, firing whenever the loop is idle.
    window.link.pollTimer->start(0);
    bool answered = true;
    for (auto _ : state) {
        ScriptedDevice::arrive(packet);
        // A bound, so that a server that stopped answering fails the case instead of hanging it.
        for (int turn = 0; ScriptedDevice::writes().size() < 2 && turn < 100000; ++turn)
            QCoreApplication::processEvents();
        answered = answered && ScriptedDevice::writes().size() == 2;
        ScriptedDevice::clearWrites();
    }
    window.link.pollTimer->stop();
    failIf(state, !answered || window.form->commandEdit->text() != QLatin1String("Command On"),
           "a read was not answered in the event loop");
    checkDebugSink(state, sink);
}

// The share of one core that the window takes with no device open: the event loop runs for a
// while with nothing to serve. A single operation; its result is in the "cpu_share" counter.
void idleWithoutDevice(benchmark::State &state, DebugSink sink)
{
    useDebugSink(sink);
    const int runMs = qEnvironmentVariableIntValue("DORVANE_BENCH_ITERATIONS") > 0 ? 100 : 2000;
    double cpu = 0;
    double wall = 0;
    bool polled = false;
    for (auto _ : state) {
        Dorvane idle;
        idle.show();
        ScriptedDevice::clearCalls();
        QEventLoop loop;
        QTimer::singleShot(runMs, &loop, &QEventLoop::quit);
        timespec cpuStart, cpuEnd, wallStart, wallEnd;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
        clock_gettime(CLOCK_MONOTONIC, &wallStart);
        loop.exec();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
        clock_gettime(CLOCK_MONOTONIC, &wallEnd);
        const auto seconds = [](const timespec &a, const timespec &b) {
            return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
        };
        cpu += seconds(cpuStart, cpuEnd);
        wall += seconds(wallStart, wallEnd);
        polled = polled || ScriptedDevice::totalCalls() > 0 || idle.link.pollTimer->isActive();
    }
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
    failIf(state, polled, "the window without a device polled");
}

bool setUp(Bench &b)
{
    if (!b.dir.isValid())
        return false;
    // "logfile.dat" and every other relative path land in the temporary folder.
    QDir::setCurrent(b.dir.path());
    // The journals go to a state folder in the temporary folder, never into the home of whoever
    // runs the benchmark.
    qputenv("XDG_STATE_HOME", QFile::encodeName(b.dir.filePath(QStringLiteral("state"))));
    b.imagePath = b.dir.filePath(QStringLiteral("bench.h8d"));
    b.savePath = b.dir.filePath(QStringLiteral("saved.h8d"));
    QFile file(b.imagePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(imageFileBytes()) != kBenchImageBytes)
        return false;
    file.close();

    const QByteArray debugPath = b.dir.filePath(QStringLiteral("debug.log")).toLocal8Bit();
    debugFile = ::open(debugPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
    realStderr = ::dup(STDERR_FILENO);
    if (debugFile < 0 || realStderr < 0)
        return false;

    b.sectorDataPacket = QByteArray(kSectorDataPacketSize, '\0');
    for (int i = 0; i < b.sectorDataPacket.size(); ++i)
        b.sectorDataPacket[i] = char(0xa5 ^ i);

    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({QByteArrayLiteral("DORVANEBENCH")});
    // The H89's side of a write: once the acknowledgement is out, the sector data is waiting.
    ScriptedDevice::onWrite([&b](const QByteArray &) {
        if (b.deliverSectorData) {
            b.deliverSectorData = false;
            ScriptedDevice::arrive(b.sectorDataPacket);
        }
    });

    qInstallMessageHandler(debugDiscarded);
    b.window = std::make_unique<Dorvane>();
    b.window->show();
    b.window->selectDevice(0);
    // The benchmark makes every poll itself, except where it runs the event loop on purpose.
    b.window->link.pollTimer->stop();
    auto *image = new H8DImage;
    if (image->allocate(kImageCapacity) != 0)
        return false;
    b.window->drives.images[0] = image;
    return b.window->link.deviceOpen && image->loadFile(b.imagePath) == 0;
}

// The short table: median time per operation, the spread of the repetitions around it, and the
// operations per second that the median gives.
class TableReporter : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context &context) override
    {
        std::printf("%d CPUs at %.0f MHz\n\n", context.cpu_info.num_cpus,
                    context.cpu_info.cycles_per_second / 1e6);
        std::printf("%-34s %14s %22s %14s\n", "case", "time/op", "spread (min..max)", "ops/s");
        return true;
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                std::printf("%-34s FAILED: %s\n", run.run_name.function_name.c_str(),
                            run.error_message.c_str());
                failed = true;
                continue;
            }
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string &runName = run.run_name.function_name;
            if (run.counters.count("cpu_share")) {
                shares.emplace_back(runName, double(run.counters.at("cpu_share")));
                continue;
            }
            // The event-loop cases measure the process's CPU time; the others the wall clock.
            const double measured = runName.find("event_loop") != std::string::npos
                                        ? run.GetAdjustedCPUTime()
                                        : run.GetAdjustedRealTime();
            const double ns = measured * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string &name = run.run_name.function_name;
            if (!times.count(name))
                order.push_back(name);
            times[name].push_back(ns);
        }
    }

    void Finalize() override
    {
        for (const std::string &name : order) {
            std::vector<double> &samples = times[name];
            std::sort(samples.begin(), samples.end());
            const size_t n = samples.size();
            const double median =
                n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
            const std::string spread = format(samples.front()) + " .. " + format(samples.back());
            std::printf("%-34s %14s %22s %14.0f\n", name.c_str(), format(median).c_str(),
                        spread.c_str(), 1e9 / median);
        }
        for (const auto &share : shares)
            std::printf("%-34s %13.2f%% of one core\n", share.first.c_str(), 100 * share.second);
        std::fflush(stdout);
    }

    bool failed = false;

private:
    static std::string format(double ns)
    {
        char text[32];
        if (ns >= 1e6)
            std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
        else if (ns >= 1e3)
            std::snprintf(text, sizeof text, "%.3f us", ns / 1e3);
        else
            std::snprintf(text, sizeof text, "%.1f ns", ns);
        return text;
    }

    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> times;
    std::vector<std::pair<std::string, double>> shares;
};

} // namespace

int main(int argc, char **argv)
{
    const OwnStateFolder stateFolder;
    if (!stateFolder.isValid()) {
        std::fprintf(stderr, "dorvane_bench: no temporary state folder\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Bench b;
    bench = &b;
    if (!setUp(b)) {
        std::fprintf(stderr, "dorvane_bench: could not set up the window, device and image\n");
        return 1;
    }

    struct Case
    {
        const char *name;
        void (*run)(benchmark::State &, DebugSink);
    };
    const int fixedIterations = qEnvironmentVariableIntValue("DORVANE_BENCH_ITERATIONS");
    const Case cases[] = {
        {"sector_read", sectorRead},
        {"read_65535", largestRead},
        {"sector_write", sectorWrite},
        {"sector_write_journal", journaledSectorWrite},
        {"journal_append", journalAppend},
        {"idle_poll", idlePoll},
        {"image_load", imageLoad},
        {"image_save", imageSave},
        {"command_edit_pair", commandEditPair},
        {"event_loop_sector_read", servedInEventLoop},
        {"idle_without_device", idleWithoutDevice},
    };
    for (const Case &c : cases) {
        for (DebugSink sink : {ToFile, Discarded, BriefToFile}) {
            // The brief account differs from the full one only in what a served command logs.
            if (sink == BriefToFile && c.run != sectorRead && c.run != largestRead &&
                c.run != sectorWrite && c.run != journaledSectorWrite && c.run != servedInEventLoop)
                continue;
            // The status line and the journal's append write no debug line: one variant says all.
            if ((c.run == commandEditPair || c.run == journalAppend) && sink == ToFile)
                continue;
            // Without a device nothing is logged, wherever the lines would go.
            if (c.run == idleWithoutDevice && sink == Discarded)
                continue;
            const char *const sinkNames[] = {"/debug_file", "/debug_discarded", "/brief_file"};
            const std::string name = std::string(c.name) + sinkNames[sink];
            benchmark::internal::Benchmark *b =
                benchmark::RegisterBenchmark(name.c_str(), c.run, sink);
            // A fixed count of operations, for counting instructions under callgrind
            // (scripts/bench-instructions); otherwise as many as fill the repetitions' time.
            if (c.run == idleWithoutDevice)
                b->Iterations(1)->Repetitions(1);
            else if (fixedIterations > 0)
                b->Iterations(fixedIterations)->Repetitions(1);
            else if (c.run == servedInEventLoop)
                b->Repetitions(15)->ReportAggregatesOnly(false)->MeasureProcessCPUTime()->MinTime(
                    0.1);
            else
                b->Repetitions(15)->ReportAggregatesOnly(false)->UseRealTime()->MinTime(0.1);
        }
    }

    TableReporter table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();

    useDebugSink(Discarded);
    qInstallMessageHandler(nullptr);
    ::close(debugFile);
    return table.failed ? 1 : 0;
}
