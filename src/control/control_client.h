// `dorvane ctl`: the same program as a client of a running Dorvane's control socket. Runs with no
// display and no window: it connects, sends one request, prints the reply as lines a person reads
// (or the JSON lines themselves with --json), and ends.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The exit codes of `dorvane ctl`.
constexpr int kCtlDone = 0;
constexpr int kCtlRefused = 1;
constexpr int kCtlUsage = 2;
constexpr int kCtlNotRunning = 3;

// The usage of `dorvane ctl`, for its --help and the program's.
QString controlUsage();

// What the words after "ctl" ask: the request, or the usage error in `error` (empty request).
// Relative file names are made absolute against the working folder here: the server's is another.
// `json` is set by --json.
QJsonObject controlRequest(const QStringList &words, bool *json, QString *error);

// The reply (or a watch's event) as the lines a person reads; empty for nothing to say.
QString readableReply(const QString &command, const QJsonObject &reply);

// Runs `dorvane ctl` with the words after "ctl"; returns its exit code.
int runControlClient(const QStringList &words);
