#include "log/debug_output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/state_folder.h"

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr int kFatalSignalCount = int(sizeof(kFatalSignals) / sizeof(kFatalSignals[0]));

// The lines of the served command under way. A buffer of fixed place and an atomic length, so
// that the fatal-signal handler can write them with no lock and no heap: it writes the bytes the
// length counts, which a line being copied in at that moment has not yet joined.
char gathered[kDebugBufferLimit];
std::atomic<size_t> gatheredSize{0};
// The log file's descriptor, or -1 while the lines go to stderr; atomic for the same handler.
std::atomic<int> logFd{-1};

// Guards everything below, and every change of the two above, once the handler is installed:
// Qt calls the handler on whichever thread writes a line.
std::mutex outputLock;
bool inCommand = false;
// The thread serving the command under way: only its lines are gathered, so that one command's
// lines stay together when another thread (the window's, while the H89 is served off it) writes
// lines meanwhile; those go out at once, ahead of the command's.
std::thread::id commandThread;
QtMessageHandler previous = nullptr;
// Whether the message pattern in force prints a debug line of the default category as the bare
// message, as Qt's default pattern does; then the line needs no formatting of its own.
bool barePattern = true;
bool brief = false;
// With no message pattern of the user's, a log file's lines begin with the local time, as
// '%{time yyyy-MM-dd hh:mm:ss.zzz} %{message}' would write them: a file read later has no other
// clock. Lines to stderr stay as Qt writes them; whatever reads them keeps its own time.
bool stampFileLines = false;
// The log file's path, also while it could not be opened again; empty: there is no log file.
QString logPath;
qint64 logSize = 0;
struct sigaction previousActions[kFatalSignalCount];

// In brief, the category filter that turns the full account's lines off where they are written,
// and the filter it stands in front of. Changed only by setBrief, on the thread that makes the
// debug output; Qt calls the filter under its own lock of the categories.
QLoggingCategory::CategoryFilter filterBefore = nullptr;
bool briefFilterInstalled = false;

// The stack the fatal-signal handler runs on. A stack overflow leaves no room on the thread's own
// stack for the handler's frame, and the kernel would then end the program at once, the gathered
// lines unwritten. Set for the thread that makes the debug output, the window's: the one that
// serves the H89 and holds the transfer buffer. Static: a fault must not depend on the heap.
alignas(16) char alternateStack[64 * 1024];
stack_t previousStack = {};
bool alternateStackSet = false;

size_t writeAll(int fd, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += size_t(written);
    }
    return done;
}

// Writes what is gathered and gives the signal to the handler found before, or to the default
// action; nothing here takes a lock or touches the heap.
extern "C" void writeGatheredAndDie(int signal, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    const size_t size = gatheredSize.exchange(0);
    const int fd = logFd.load();
    writeAll(fd >= 0 ? fd : STDERR_FILENO, gathered, size);

    struct sigaction before = {};
    for (int i = 0; i < kFatalSignalCount; ++i) {
        if (kFatalSignals[i] == signal)
            before = previousActions[i];
    }
    // An ignored fault would run the faulting instruction again and again.
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN)
        before.sa_handler = SIG_DFL;
    ::sigaction(signal, &before, nullptr);
    errno = savedErrno;
    // A fault comes back by itself when the faulting instruction runs again, now with its own
    // address for the handler before; a signal that was sent (abort, raise, kill) is sent again.
    if (!info || info->si_code <= 0)
        ::raise(signal);
}

// The time in front of a log file's line, "yyyy-MM-dd hh:mm:ss.zzz ", into `out`; its length.
using TimeStamp = char[32];
int timeStamp(TimeStamp &out)
{
    // The local date and time change once a second; only the milliseconds are made every line.
    static time_t second = -1;
    static char dateAndTime[32];
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        tm local = {};
        ::localtime_r(&now.tv_sec, &local);
        std::strftime(dateAndTime, sizeof dateAndTime, "%Y-%m-%d %H:%M:%S", &local);
        second = now.tv_sec;
    }
    const int length =
        std::snprintf(out, sizeof out, "%s.%03d ", dateAndTime, int(now.tv_nsec / 1000000));
    return std::clamp(length, 0, int(sizeof out) - 1);
}

bool stamped()
{
    return logFd.load() >= 0 && stampFileLines;
}

// The line as Qt's handler would encode it, with its newline, and the time in front when it goes
// to a log file that carries it.
QByteArray lineBytes(const QString &text)
{
    QByteArray bytes;
    if (stamped()) {
        TimeStamp stamp;
        bytes.append(stamp, timeStamp(stamp));
    }
    bytes += text.toLocal8Bit();
    bytes += '\n';
    return bytes;
}

// A line of the output's own, as a debug line of the default category would read.
QByteArray ownLine(const QString &text)
{
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    return lineBytes(barePattern ? text : qFormatLogMessage(QtDebugMsg, context, text));
}

void writeOut(const char *data, size_t size);

// Opens the log file as itself: a symbolic link at its path is refused, not followed, so that a
// link planted in a shared folder cannot make the account overwrite a file the link points at.
// Opened without blocking, and taken only as a regular file of the operator's with no other name:
// a FIFO put in its place would hold the start (or the H89's service, at a reopen) in its open
// until some reader came, and a second name would be another file the account writes into.
int openLogFile(const QString &path, bool truncate, bool *made, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    *made = truncate || (::lstat(name.constData(), &status) != 0 && errno == ENOENT);
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                      (truncate ? O_TRUNC : 0);
    int fd = ::open(name.constData(), flags, 0644);
    const int why = errno;
    const QString notOwn = QStringLiteral("it is not a regular file of yours with one name");
    if (fd >= 0 && !takeOpenedFile(fd, OpenedFile::OwnRegular)) {
        ::close(fd);
        if (error)
            *error = notOwn;
        return -1;
    }
    if (fd < 0 && error) {
        const bool present = ::lstat(name.constData(), &status) == 0;
        if (present && S_ISLNK(status.st_mode))
            *error = QStringLiteral("it is a symbolic link, which is not followed");
        // A FIFO with no reader refuses a non-blocking open for writing (ENXIO).
        else if (present && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            *error = notOwn;
        else
            *error = QString::fromLocal8Bit(std::strerror(why));
    }
    return fd;
}

// The lines go to the file open at `fd` from now on.
void takeLogFile(int fd, const QString &path)
{
    const int before = logFd.exchange(fd);
    if (before >= 0)
        ::close(before);
    logPath = path;
    struct stat status = {};
    logSize = ::fstat(fd, &status) == 0 ? qint64(status.st_size) : 0;
    stampFileLines = !qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
}

// The file becomes the one previous file and a new one is begun.
void rotateLog()
{
    const QString previousPath = logPath + QStringLiteral(".1");
    ::close(logFd.exchange(-1));
    // Should the file not move aside, it is begun again all the same: the bound matters more
    // than the lines, on a disk that may be the operator's only one.
    const bool moved =
        ::rename(QFile::encodeName(logPath).constData(), QFile::encodeName(previousPath)) == 0;
    bool made = true;
    QString error;
    const int fd = openLogFile(logPath, true, &made, &error);
    if (fd < 0) {
        const QByteArray line =
            ownLine(QStringLiteral("Dorvane(): could not begin the log file %1 again (%2); the "
                                   "lines go to standard error")
                        .arg(logPath, error));
        writeAll(STDERR_FILENO, line.constData(), size_t(line.size()));
        return;
    }
    takeLogFile(fd, logPath);
    const QByteArray madeLine = ownLine(QStringLiteral("Dorvane(): log file %1 made").arg(logPath));
    writeOut(madeLine.constData(), size_t(madeLine.size()));
    if (moved) {
        const QByteArray line = ownLine(
            QStringLiteral("Dorvane(): the lines before these are in %1").arg(previousPath));
        writeOut(line.constData(), size_t(line.size()));
    }
}

// To the log file or stderr. Between commands a file that these bytes would take past its bound
// moves aside first; inside one it waits for the command's end, so that the move never stalls an
// exchange (a served command's lines are far fewer than the bound). What a full disk leaves of
// the bytes goes to stderr: a full disk must not silence the account.
void writeOut(const char *data, size_t size)
{
    if (!inCommand && logFd.load() >= 0 && logSize > 0 && logSize + qint64(size) > kLogFileLimit)
        rotateLog();
    const int fd = logFd.load();
    if (fd < 0) {
        writeAll(STDERR_FILENO, data, size);
        return;
    }
    const size_t written = writeAll(fd, data, size);
    logSize += qint64(written);
    if (written != size)
        writeAll(STDERR_FILENO, data + written, size - written);
}

void writeGathered()
{
    const size_t size = gatheredSize.load();
    if (size == 0)
        return;
    writeOut(gathered, size);
    gatheredSize.store(0);
}

// A debug line, gathered in a served command and written at once outside one. The program's own
// lines are plain ASCII, copied straight into the buffer: a served command writes about twenty,
// and a conversion and a heap copy of each would cost more than the rest of its account.
void putLine(const QString &text)
{
    if (inCommand && std::this_thread::get_id() != commandThread) {
        const QByteArray line = lineBytes(text);
        writeOut(line.constData(), size_t(line.size()));
        return;
    }
    const char16_t *chars = reinterpret_cast<const char16_t *>(text.utf16());
    const size_t length = size_t(text.size());
    char16_t all = 0;
    for (size_t i = 0; i < length; ++i)
        all |= chars[i];
    TimeStamp stamp;
    const size_t stampLength = stamped() ? size_t(timeStamp(stamp)) : 0;
    const size_t size = stampLength + length + 1;
    if (all >= 0x80 || size > sizeof gathered) {
        const QByteArray line = lineBytes(text);
        if (gatheredSize.load() + size_t(line.size()) > sizeof gathered)
            writeGathered();
        if (size_t(line.size()) > sizeof gathered) {
            writeOut(line.constData(), size_t(line.size()));
            return;
        }
        const size_t start = gatheredSize.load();
        std::memcpy(gathered + start, line.constData(), size_t(line.size()));
        gatheredSize.store(start + size_t(line.size()));
    } else {
        if (gatheredSize.load() + size > sizeof gathered)
            writeGathered();
        size_t at = gatheredSize.load();
        std::memcpy(gathered + at, stamp, stampLength);
        at += stampLength;
        for (size_t i = 0; i < length; ++i)
            gathered[at + i] = char(chars[i]);
        at += length;
        gathered[at++] = '\n';
        // Only now does the line count for the fatal-signal handler: it is whole.
        gatheredSize.store(at);
    }
    if (!inCommand)
        writeGathered();
}

// Every category as the rules in force have it, and the full account's lines turned off: by name,
// since the filter also runs while such a category is being made. The default category, which
// has that name too, is left as it is: a plain qDebug() line is formatted whether or not its
// category is on, and so still reaches the handler, which drops it in brief.
void briefCategoryFilter(QLoggingCategory *category)
{
    filterBefore(category);
    if (qstrcmp(category->categoryName(), "default") == 0 &&
        category != QLoggingCategory::defaultCategory())
        category->setEnabled(QtDebugMsg, false);
}

// Puts the filter in place, or takes it away; either way Qt applies it to every category at once.
void filterFullAccount(bool off)
{
    if (off == briefFilterInstalled)
        return;
    briefFilterInstalled = off;
    if (off) {
        // The filter runs on every category the moment it is installed: the one it calls must be
        // known before, and the default category it asks for made. Qt's own filter is in force
        // for that instant.
        QLoggingCategory::defaultCategory();
        filterBefore = QLoggingCategory::installFilter(nullptr);
        QLoggingCategory::installFilter(&briefCategoryFilter);
    } else {
        QLoggingCategory::installFilter(filterBefore);
    }
}

// The categories whose lines every account shows. They print as lines of the default category,
// so that the mark never shows in the text, under any message pattern.
bool briefCategory(const char *category)
{
    if (!category)
        return false;
    for (const QLoggingCategory *brief : {&exchangeAccount(), &failureLines(), &noticeLines()}) {
        if (qstrcmp(category, brief->categoryName()) == 0)
            return true;
    }
    return false;
}

} // namespace

DebugOutput::DebugOutput()
{
    const QMessageLogContext probe(nullptr, 0, nullptr, "default");
    barePattern = qFormatLogMessage(QtDebugMsg, probe, QStringLiteral("x")) == QLatin1String("x");
    previous = qInstallMessageHandler(&DebugOutput::handle);

    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    alternateStackSet = ::sigaltstack(&stack, &previousStack) == 0;

    struct sigaction fatal = {};
    fatal.sa_sigaction = &writeGatheredAndDie;
    // Without an alternate stack (it could not be set) the handler runs on the thread's stack.
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int i = 0; i < kFatalSignalCount; ++i)
        ::sigaction(kFatalSignals[i], &fatal, &previousActions[i]);
}

DebugOutput::~DebugOutput()
{
    for (int i = 0; i < kFatalSignalCount; ++i)
        ::sigaction(kFatalSignals[i], &previousActions[i], nullptr);
    if (alternateStackSet)
        ::sigaltstack(&previousStack, nullptr);
    alternateStackSet = false;
    qInstallMessageHandler(previous);
    std::lock_guard<std::mutex> hold(outputLock);
    inCommand = false;
    writeGathered();
    const int fd = logFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    logPath.clear();
    brief = false;
    filterFullAccount(false);
}

bool DebugOutput::writeTo(const QString &path, QString *error)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString folder = QFileInfo(absolute).absolutePath();
    // The desktop start logs into the state folder, which a first start has to make; made here,
    // it gets the state folder's owner-only rights.
    if (!QFileInfo::exists(folder)) {
        QString why;
        const bool made = QDir::cleanPath(folder) == stateFolderPath()
                              ? !ensureStateFolder(&why).isEmpty()
                              : QDir().mkpath(folder);
        if (!made) {
            if (error)
                *error = why.isEmpty() ? QStringLiteral("could not create %1").arg(folder) : why;
            return false;
        }
    }

    std::lock_guard<std::mutex> hold(outputLock);
    // The lines gathered so far belong where they were headed.
    writeGathered();
    bool made = false;
    const int fd = openLogFile(absolute, false, &made, error);
    if (fd < 0)
        return false;
    takeLogFile(fd, absolute);
    // A file left full by an earlier run is moved aside by the first write, like one that fills.
    if (made) {
        const QByteArray line =
            ownLine(QStringLiteral("Dorvane(): log file %1 made").arg(absolute));
        writeOut(line.constData(), size_t(line.size()));
    }
    return true;
}

bool DebugOutput::reopenLogFile(QString *error)
{
    std::lock_guard<std::mutex> hold(outputLock);
    if (logPath.isEmpty())
        return true;
    // The lines so far stay in the file they were headed for.
    writeGathered();
    bool made = false;
    QString why;
    const int fd = openLogFile(logPath, false, &made, &why);
    if (fd < 0) {
        const QByteArray line =
            ownLine(QStringLiteral("Dorvane(): could not reopen the log file %1 (%2); the lines "
                                   "go on where they went")
                        .arg(logPath, why));
        writeOut(line.constData(), size_t(line.size()));
        if (error)
            *error = why;
        return false;
    }
    takeLogFile(fd, logPath);
    const QByteArray line = ownLine(QStringLiteral("Dorvane(): log file %1 reopened").arg(logPath));
    writeOut(line.constData(), size_t(line.size()));
    return true;
}

void DebugOutput::setBrief(bool on)
{
    {
        std::lock_guard<std::mutex> hold(outputLock);
        brief = on;
    }
    filterFullAccount(on);
}

void DebugOutput::beginCommand()
{
    std::lock_guard<std::mutex> hold(outputLock);
    inCommand = true;
    commandThread = std::this_thread::get_id();
}

void DebugOutput::endCommand()
{
    std::lock_guard<std::mutex> hold(outputLock);
    inCommand = false;
    writeGathered();
}

void DebugOutput::flush()
{
    std::lock_guard<std::mutex> hold(outputLock);
    writeGathered();
}

void DebugOutput::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::unique_lock<std::mutex> hold(outputLock);
    if (type == QtDebugMsg) {
        const bool briefLine = briefCategory(context.category);
        if (brief && !briefLine)
            return;
        const bool defaultCategory =
            briefLine || !context.category || qstrcmp(context.category, "default") == 0;
        if (barePattern && defaultCategory) {
            putLine(message);
        } else if (briefLine) {
            // The same text Qt's handler would write for a line of the default category.
            const QMessageLogContext plain(context.file, context.line, context.function, "default");
            putLine(qFormatLogMessage(type, plain, message));
        } else {
            // The same text Qt's handler would write, QT_MESSAGE_PATTERN included.
            putLine(qFormatLogMessage(type, context, message));
        }
        return;
    }
    // A warning or worse may end the program: everything before it goes out first.
    writeGathered();
    if (logFd.load() >= 0) {
        const QByteArray line = lineBytes(qFormatLogMessage(type, context, message));
        writeOut(line.constData(), size_t(line.size()));
    }
    hold.unlock();
    previous(type, context, message);
}
