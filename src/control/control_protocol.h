// The control socket's protocol: one JSON object per line each way, in UTF-8.
//
// A request names its command and its arguments:
//   {"command": "load", "drive": 1, "file": "/abs/disk.h8d", "journal": "restore"}
// Its reply says ok with the result, or why not:
//   {"ok": true, "result": ...}
//   {"ok": false, "refused": "TEXT"}   the command was refused, with the window's text (and, for
//                                      a load with a journal waiting, "waiting": {"writes": N,
//                                      "disk": "NAME"})
//   {"ok": false, "error": "TEXT"}     the request was not one to carry out
// After {"command": "watch"} and its reply, the server sends one line per change, as status()
// has it with "event": "drive" or "device", until the client goes.
#pragma once

#include <QByteArray>
#include <QJsonObject>

class ControlCommands;

namespace ControlProtocol {

// The longest request line taken, without its newline; a longer one is answered with an error
// and the connection closed, since where its next line begins is unknown.
constexpr qsizetype kMaxLineBytes = 64 * 1024;

// The reply to one request line (its newline taken off). `watch` is set when the request was a
// watch that succeeded.
QJsonObject answer(ControlCommands &commands, const QByteArray &line, bool *watch);

QJsonObject errorReply(const QString &text);

// The object as one line, newline included.
QByteArray encode(const QJsonObject &object);

} // namespace ControlProtocol
