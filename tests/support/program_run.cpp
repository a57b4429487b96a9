/*
 * Runs a program as a child process and gathers its exit code, its output and the report files a
 * scripted start leaves behind. addScriptedStart puts the report path into the environment and run
 * looks it up there afterwards, so the environment filled by the first has to be the one handed to
 * the second.
 */
#include "program_run.h"

#include <QFile>
#include <QProcess>

namespace ProgramRun {

namespace {

const QString kReportVariable = QStringLiteral("DORVANE_TEST_REPORT");

// The scripted start writes what it found at the end beside its report.
QString endPath(const QString &reportPath)
{
    return reportPath + QStringLiteral(".end");
}

QStringList readLines(const QString &path)
{
    // A file that cannot be opened gives an empty list, just as an empty file does.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

void addScriptedStart(QProcessEnvironment &environment, const QString &reportPath,
                      const QString &devices, const QString &h89)
{
    QFile::remove(reportPath);
    QFile::remove(endPath(reportPath));
    environment.insert(kReportVariable, reportPath);
    environment.insert(QStringLiteral("DORVANE_TEST_DEVICES"), devices);
    environment.insert(QStringLiteral("DORVANE_TEST_H89"), h89);
}

Run run(const QString &program, const QStringList &arguments,
        const QProcessEnvironment &environment, const QString &folder,
        const std::function<void(QProcess &)> &whileRunning)
{
    Run result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // If the program cannot be started, the callback is skipped, the wait below fails too, and the
    // result keeps its exit code of -1.
    if (whileRunning && process.waitForStarted(kProcessTimeoutMs))
        whileRunning(process);
    if (!process.waitForFinished(kProcessTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        qWarning("%s did not finish", qPrintable(program));
        // Output and reports are left unread here, so they stay empty after a time-out.
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    const QString reportPath = environment.value(kReportVariable);
    if (!reportPath.isEmpty()) {
        result.report = readLines(reportPath);
        result.end = readLines(endPath(reportPath));
    }
    return result;
}

} // namespace ProgramRun
