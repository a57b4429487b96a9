// The running account, line for line as Qt's own handler writes it, but gathered and written in
// one piece every few milliseconds: to stderr, or to a log file kept below a size bound; the full
// account, or in brief one line per exchange with the H89 and every line that reports a failure.
//
// Qt writes each line with a write(2) of its own. A served command logs about twenty lines, so
// with the output going to a file or a terminal those writes cost several times what serving the
// command does. Gathering them leaves the text unchanged and makes one write out of many.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include "log/brief_lines.h"

// How late a line may reach stderr: short enough that the account reads as live.
constexpr int kDebugFlushIntervalMs = 50;
// Above this many gathered bytes the lines are written at once, whatever the time.
constexpr int kDebugBufferLimit = 64 * 1024;
// The most a log file grows to: before it would grow past this, it becomes the one previous file
// (its name with ".1" added) and a new file is begun. The full account of an hour of serving is
// about 200 MB; two files of this size keep well over the last ten minutes of it.
constexpr qint64 kLogFileLimit = 16 * 1024 * 1024;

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

    // From now on the lines are appended to the file at `path` instead of stderr, and warnings
    // and worse are written there too. Makes the file's folder when it is missing; the making of
    // the file is its first line. False, with `error` saying why, when the file cannot be opened:
    // the lines then keep going to stderr.
    bool writeTo(const QString &path, QString *error = nullptr);

    // In brief, only the lines of the brief categories pass (exchanges, failures, notices).
    static void setBrief(bool brief);

    static void flush();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QTimer flushTimer;
};
