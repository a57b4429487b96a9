#include "app/debug_output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex gatheredLock;
std::string gathered;
QtMessageHandler previous = nullptr;
// Whether the message pattern in force prints a debug line of the default category as the bare
// message, as Qt's default pattern does; then the line needs no formatting of its own.
bool barePattern = true;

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

void writeGathered()
{
    if (gathered.empty())
        return;
    std::fwrite(gathered.data(), 1, gathered.size(), stderr);
    std::fflush(stderr);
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
        // The same text Qt's handler would write, QT_MESSAGE_PATTERN included.
        const bool bare =
            barePattern && (!context.category || qstrcmp(context.category, "default") == 0);
        append(bare ? message : qFormatLogMessage(type, context, message));
        gathered += '\n';
        if (gathered.size() >= size_t(kDebugBufferLimit))
            writeGathered();
        return;
    }
    // A warning or worse may end the program: everything before it goes out first.
    writeGathered();
    hold.unlock();
    previous(type, context, message);
}
