// The program's own main() run as a child process: the installed program, or the scripted start
// (tests/app/scripted_start.cpp), which runs over the scripted device with an H89 played from its
// environment and reports what it saw to a file.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>

class QProcess;

namespace ProgramRun {

constexpr int kProcessTimeoutMs = 60000;

struct Run
{
    // -1 when the program crashed or did not finish.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    // The scripted start's report, one entry per line; empty for the installed program.
    QStringList report;
    // What the scripted start found once its window was gone ("end closed": no device open).
    QStringList end;
};

// Adds what the scripted start reads to `environment`: the report file at `reportPath` (the files
// an earlier run left there are removed), the serial numbers of the attached `devices`
// (comma-separated) and the `h89` commands it plays once a device is open.
void addScriptedStart(QProcessEnvironment &environment, const QString &reportPath,
                      const QString &devices, const QString &h89);

// Runs `program` in `folder`. `whileRunning`, when given, is called once the program runs, and
// may end it. A scripted start's report is read from the file its environment names.
Run run(const QString &program, const QStringList &arguments,
        const QProcessEnvironment &environment, const QString &folder,
        const std::function<void(QProcess &)> &whileRunning = {});

} // namespace ProgramRun
