#include "service/service_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, read by the handler on whatever thread the signal lands on; an atomic
// that is lock-free is safe to read there. -1 while no handler is installed.
std::atomic<int> writeEnd{-1};
// Set and read on the main thread only.
int readEnd = -1;
QString pipeFailure;

extern "C" void noteSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    const int fd = writeEnd.load();
    // A full pipe holds enough signals already: this one would ask for nothing new.
    if (fd >= 0) {
        const ssize_t written = ::write(fd, &number, 1);
        static_cast<void>(written);
    }
    errno = savedErrno;
}

} // namespace

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the pipe's end");

void catchServiceSignals()
{
    if (readEnd >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFailure = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    pipeFailure.clear();
    readEnd = ends[0];
    writeEnd.store(ends[1]);

    struct sigaction action = {};
    action.sa_handler = &noteSignal;
    sigemptyset(&action.sa_mask);
    // The program's system calls carry on after a signal instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kWatchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

ServiceSignals::ServiceSignals(QObject *parent) : QObject(parent)
{
    catchServiceSignals();
    if (readEnd < 0) {
        failure = pipeFailure;
        return;
    }
    notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ServiceSignals::readSignals);
}

ServiceSignals::~ServiceSignals()
{
    if (!notifier)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kWatchedSignals)
        ::sigaction(signalNumber, &action, nullptr);
    delete notifier;
    notifier = nullptr;
    const int fd = writeEnd.exchange(-1);
    ::close(fd);
    ::close(readEnd);
    readEnd = -1;
}

void ServiceSignals::readSignals()
{
    unsigned char numbers[64];
    ssize_t count;
    while ((count = ::read(readEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (numbers[i] == SIGHUP)
                emit reopenAsked();
            else
                emit stopAsked(numbers[i]);
        }
    }
}
