// A part of a test that must run in a process of its own (to be killed, to crash, or to live
// under a limit set on the whole process) runs in this test binary started again, with the part's
// name as its first argument and the part's own arguments after it.
#pragma once

#include <QProcess>
#include <QStringList>

#include <initializer_list>
#include <optional>

namespace ChildRun {

struct Part
{
    const char *name;
    int argumentCount;
    // Takes the arguments after the name; returns the child's exit code.
    int (*run)(const QStringList &arguments);
};

// Starts the part `name` in `child`, with `arguments`.
void start(QProcess &child, const char *name, const QStringList &arguments);

// For main(), once the application object is made: when this binary was started for one of
// `parts`, runs it and returns its exit code; otherwise nothing, and the tests run.
std::optional<int> runPart(int argc, char **argv, std::initializer_list<Part> parts);

} // namespace ChildRun
