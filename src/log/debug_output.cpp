#include "log/debug_output.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "state/state_folder.h"

namespace {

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

std::mutex gatheredLock;
// Everything below is guarded by gatheredLock once the handler is installed.
std::string gathered;
QtMessageHandler previous = nullptr;
// Whether the message pattern in force prints a debug line of the default category as the bare
// message, as Qt's default pattern does; then the line needs no formatting of its own.
bool barePattern = true;
bool brief = false;
// The log file, when there is one; else the lines go to stderr.
std::unique_ptr<QFile> logFile;
qint64 logSize = 0;

// The line as Qt's handler would encode it (UTF-8 on every platform Qt 6 runs on), with a fast
// path for the plain ASCII that the program's own lines are made of.
void append(const QString &text)
{
    const char16_t *chars = reinterpret_cast<const char16_t *>(text.utf16());
    const size_t size = size_t(text.size());
    char16_t all = 0;
    for (size_t i = 0; i < size; ++i)
        all |= chars[i];
    if (all >= 0x80) {
        const QByteArray encoded = text.toLocal8Bit();
        gathered.append(encoded.constData(), size_t(encoded.size()));
        return;
    }
    const size_t start = gathered.size();
    gathered.resize(start + size);
    char *out = &gathered[start];
    for (size_t i = 0; i < size; ++i)
        out[i] = char(chars[i]);
}

// A line of the output's own, as a debug line of the default category would read.
QByteArray ownLine(const QString &text)
{
    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    return (barePattern ? text : qFormatLogMessage(QtDebugMsg, context, text)).toLocal8Bit() + '\n';
}

void writeToLog(const QByteArray &bytes)
{
    const qint64 written = logFile->write(bytes);
    if (written > 0)
        logSize += written;
    // A full disk must not silence the account: what the file does not take goes to stderr.
    if (written != bytes.size()) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fflush(stderr);
    }
}

bool openLog(const QString &path, QIODevice::OpenMode mode, QString *error)
{
    auto file = std::make_unique<QFile>(path);
    const bool made = !file->exists() || (mode & QIODevice::Truncate);
    if (!file->open(mode | QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file->errorString();
        return false;
    }
    logFile = std::move(file);
    logSize = logFile->size();
    if (made)
        writeToLog(ownLine(QStringLiteral("Dorvane(): log file %1 made").arg(path)));
    return true;
}

// The file becomes the one previous file and a new one is begun.
void rotateLog()
{
    const QString path = logFile->fileName();
    const QString previousPath = path + QStringLiteral(".1");
    logFile->close();
    QFile::remove(previousPath);
    // Should the file not move aside, it is begun again all the same: the bound matters more
    // than the lines, on a disk that may be the operator's only one.
    const bool moved = QFile::rename(path, previousPath);
    QString error;
    if (!openLog(path, QIODevice::Truncate, &error)) {
        logFile.reset();
        const QByteArray line =
            ownLine(QStringLiteral("Dorvane(): could not begin the log file %1 again (%2); the "
                                   "lines go to standard error")
                        .arg(path, error));
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        return;
    }
    if (moved)
        writeToLog(ownLine(
            QStringLiteral("Dorvane(): the lines before these are in %1").arg(previousPath)));
}

void writeGathered()
{
    if (gathered.empty())
        return;
    if (logFile) {
        if (logSize > 0 && logSize + qint64(gathered.size()) > kLogFileLimit)
            rotateLog();
    }
    if (logFile) {
        writeToLog(QByteArray::fromRawData(gathered.data(), qsizetype(gathered.size())));
    } else {
        std::fwrite(gathered.data(), 1, gathered.size(), stderr);
        std::fflush(stderr);
    }
    gathered.clear();
}

} // namespace

DebugOutput::DebugOutput()
{
    gathered.reserve(kDebugBufferLimit);
    const QMessageLogContext probe(nullptr, 0, nullptr, "default");
    barePattern = qFormatLogMessage(QtDebugMsg, probe, QStringLiteral("x")) == QLatin1String("x");
    previous = qInstallMessageHandler(&DebugOutput::handle);
    QObject::connect(&flushTimer, &QTimer::timeout, &DebugOutput::flush);
    flushTimer.start(kDebugFlushIntervalMs);
}

DebugOutput::~DebugOutput()
{
    flushTimer.stop();
    qInstallMessageHandler(previous);
    flush();
    std::lock_guard<std::mutex> hold(gatheredLock);
    logFile.reset();
    brief = false;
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

    std::lock_guard<std::mutex> hold(gatheredLock);
    // The lines gathered so far belong where they were headed.
    writeGathered();
    // A file left full by an earlier run is moved aside by the first write, like one that fills.
    return openLog(absolute, QIODevice::Append, error);
}

void DebugOutput::setBrief(bool on)
{
    std::lock_guard<std::mutex> hold(gatheredLock);
    brief = on;
}

void DebugOutput::flush()
{
    std::lock_guard<std::mutex> hold(gatheredLock);
    writeGathered();
}

void DebugOutput::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    std::unique_lock<std::mutex> hold(gatheredLock);
    if (type == QtDebugMsg) {
        const bool briefLine = briefCategory(context.category);
        if (brief && !briefLine)
            return;
        const bool defaultCategory =
            briefLine || !context.category || qstrcmp(context.category, "default") == 0;
        if (barePattern && defaultCategory) {
            append(message);
        } else if (briefLine) {
            // The same text Qt's handler would write for a line of the default category.
            const QMessageLogContext plain(context.file, context.line, context.function, "default");
            append(qFormatLogMessage(type, plain, message));
        } else {
            // The same text Qt's handler would write, QT_MESSAGE_PATTERN included.
            append(qFormatLogMessage(type, context, message));
        }
        gathered += '\n';
        if (gathered.size() >= size_t(kDebugBufferLimit))
            writeGathered();
        return;
    }
    // A warning or worse may end the program: everything before it goes out first.
    writeGathered();
    if (logFile)
        writeToLog(qFormatLogMessage(type, context, message).toLocal8Bit() + '\n');
    hold.unlock();
    previous(type, context, message);
}
