// The running account on stderr, line for line as Qt's own handler writes it, but gathered and
// written in one piece every few milliseconds.
//
// Qt writes each line with a write(2) of its own. A served command logs about twenty lines, so
// with the output going to a file or a terminal those writes cost several times what serving the
// command does. Gathering them leaves the text unchanged and makes one write out of many.
#pragma once

#include <QTimer>
#include <QtGlobal>

// How late a line may reach stderr: short enough that the account reads as live.
constexpr int kDebugFlushIntervalMs = 50;
// Above this many gathered bytes the lines are written at once, whatever the time.
constexpr int kDebugBufferLimit = 64 * 1024;

class DebugOutput
{
public:
    // Takes over Qt's debug lines until destroyed; warnings and worse still go to the handler
    // that was installed before, at once and after every debug line gathered before them.
    DebugOutput();
    // Writes what is still gathered and gives the channel back.
    ~DebugOutput();
    DebugOutput(const DebugOutput &) = delete;
    DebugOutput &operator=(const DebugOutput &) = delete;

    static void flush();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QTimer flushTimer;
};
