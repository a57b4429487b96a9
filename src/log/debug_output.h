// The running account, line for line as Qt's own handler writes it: to stderr, or to a log file
// kept below a size bound; the full account, or in brief one line per exchange with the H89 and
// every line marked for every account (log/brief_lines.h).
//
// Outside a served command each line is written when it comes, so that nothing the operator needs
// to understand a crash is still waiting in memory when it happens. A served command logs about
// twenty lines, and a write(2) for each would cost several times what serving the command does:
// its lines are gathered and written in one piece when it ends. A fatal signal (SIGSEGV, SIGBUS,
// SIGABRT, SIGFPE, SIGILL) arriving in the middle of one writes what is gathered before the
// program dies; its handler runs on a stack of its own, so a stack overflow of the window's thread
// does so too.
#pragma once

#include <QString>
#include <QtGlobal>

#include "log/brief_lines.h"

// The most the lines of one served command may gather to; beyond it they are written at once.
constexpr int kDebugBufferLimit = 64 * 1024;
// The most a log file grows to: before it would grow past this, it becomes the one previous file
// (its name with ".1" added) and a new file is begun. The full account of an hour of serving is
// about 200 MB; two files of this size keep well over the last ten minutes of it.
constexpr qint64 kLogFileLimit = 16 * 1024 * 1024;

class DebugOutput
{
public:
    // Takes over Qt's debug lines, and the fatal signals above, until destroyed; warnings and
    // worse still go to the handler that was installed before, at once and after every debug line
    // gathered before them.
    DebugOutput();
    // Writes what is still gathered and gives the channel and the signals back.
    ~DebugOutput();
    DebugOutput(const DebugOutput &) = delete;
    DebugOutput &operator=(const DebugOutput &) = delete;

    // From now on the lines are appended to the file at `path` instead of stderr, and warnings
    // and worse are written there too. Makes the file's folder when it is missing; the making of
    // the file is its first line. A symbolic link at `path` is not followed: such a file cannot be
    // opened. False, with `error` saying why, when the file cannot be opened: the lines then keep
    // going to stderr.
    bool writeTo(const QString &path, QString *error = nullptr);

    // Opens the log file afresh at its path, for a log rotation that has moved it away: the lines
    // written so far stay in the moved file, and the one at the path begins with a line naming it.
    // False, with `error` saying why, when it cannot be opened; the lines then keep going to the
    // file as it was, and a line there says so. Without a log file there is nothing to do.
    static bool reopenLogFile(QString *error = nullptr);

    // In brief, only the lines of the brief categories pass (exchanges, failures, notices), and
    // the lines of fullAccountLines are turned off where they are written, never formatted.
    static void setBrief(bool brief);

    // A command of the H89 is being served: its lines are gathered until endCommand(), which
    // writes them in one piece. A log file due to move aside does so only between commands, so
    // that the move never delays an exchange.
    static void beginCommand();
    static void endCommand();

    // Writes whatever is gathered.
    static void flush();

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);
};
