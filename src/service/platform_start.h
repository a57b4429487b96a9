// Starting Qt's platform (the display connection) so that its failure is a line, not an abort.
//
// When the platform plugin cannot start (no server at DISPLAY, a plugin that is missing, a
// compositor that refuses) Qt writes its reasons as warnings and then ends the program with a
// fatal message, which aborts: a core dump and exit code 134 where a service manager or a shell
// script expects a reason and a plain failure.
#pragma once

#include <QApplication>

#include <memory>

// The application object, made with the platform started. On a platform failure the program ends
// here, with "dorvane: no display: " and Qt's reason on one line of stderr and exit code
// `failureExitCode`. Whatever else Qt says while the platform starts is passed on once it has.
std::unique_ptr<QApplication> startApplication(int &argc, char **argv, int failureExitCode);

// The one line printed for a platform failure, made from what Qt said while it tried: its
// warnings, or the first line of its fatal message when it gave none.
QString platformFailureLine(const QStringList &warnings, const QString &fatalMessage);
