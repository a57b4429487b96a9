#include "unwritten_fifo.h"

#include <QFile>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Far longer than any load that refuses the FIFO takes.
constexpr time_t kReleaseAfterSeconds = 3;
constexpr long kReleaseIntervalNs = 100 * 1000 * 1000;
} // namespace

UnwrittenFifo::UnwrittenFifo(const QString &path, Opener waiting) : path(path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkfifo(name.constData(), 0600) != 0)
        return;
    releaser = ::fork();
    if (releaser != 0)
        return;
    // The child of a threaded process: only calls that are safe there until it is killed.
    timespec wait{kReleaseAfterSeconds, 0};
    ::nanosleep(&wait, nullptr);
    if (waiting == Opener::Writer) {
        // Never closed: a writer's later writes find a reader until this process is killed.
        const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
        char drained[4096];
        for (;;) {
            while (fd >= 0 && ::read(fd, drained, sizeof drained) > 0) {
            }
            wait = {0, kReleaseIntervalNs};
            ::nanosleep(&wait, nullptr);
        }
    }
    for (;;) {
        // Non-blocking: without a reader the open fails at once, with one it lets the reader go.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        wait = {0, kReleaseIntervalNs};
        ::nanosleep(&wait, nullptr);
    }
}

UnwrittenFifo::~UnwrittenFifo()
{
    if (releaser > 0) {
        ::kill(releaser, SIGKILL);
        ::waitpid(releaser, nullptr, 0);
    }
    QFile::remove(path);
}
