/*
 * Starts the running binary again with a part's name as first argument, and in the child matches
 * that command line to a part.
 */
#include "child_run.h"

#include <QCoreApplication>

#include <cstring>

namespace ChildRun {

void start(QProcess &child, const char *name, const QStringList &arguments)
{
    child.start(QCoreApplication::applicationFilePath(),
                QStringList(QString::fromLatin1(name)) + arguments);
}

std::optional<int> runPart(int argc, char **argv, std::initializer_list<Part> parts)
{
    for (const Part &part : parts) {
        // Path and name make two, so a part with one argument needs argc 3; otherwise it is passed
        // over.
        if (argc != 2 + part.argumentCount || std::strcmp(argv[1], part.name) != 0)
            continue;
        QStringList arguments;
        for (int i = 2; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return part.run(arguments);
    }
    return std::nullopt;
}

} // namespace ChildRun
