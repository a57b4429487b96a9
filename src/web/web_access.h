// Who may use the web server, and which requests may change anything: the access token, the
// Host and Origin checks, all decided from a request's headers alone.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include "web/http_binding.h"

namespace WebAccess {

// The name of the token's file in the state folder.
inline const QString kTokenFileName = QStringLiteral("http-token");
// The cookie the page keeps the token in.
inline const QByteArray kCookieName = "dorvane_token";

// The token file's path in the state folder.
QString tokenPath();
// The token, as 64 hexadecimal digits, made (32 random bytes, mode 0600) and named in the debug
// output when there is none yet. Empty with `error` set when it can be neither read nor made.
QByteArray ensureToken(QString *error);
// The token kept, or empty when none was made (or it cannot be read, `error` saying why).
QByteArray readToken(QString *error);

// Whether a server on `address` is reached only from this machine, with no token: the usual
// loopback addresses 127.0.0.1 and ::1. Any other address, the rest of 127/8 included, stands for
// a network the owner does not alone reach, so a test may use 127.0.0.2 for the LAN.
bool tokenFree(const QHostAddress &address);

// The names a request's Host may give for a server on `address`:`port`.
QStringList ownHosts(const QHostAddress &address, quint16 port);
// Whether `host` (a Host header) is one of `own`.
bool hostIsOwn(const QByteArray &host, const QStringList &own);

// The token the request carries: Authorization: Bearer, or the page's cookie. Empty: none.
QByteArray tokenOf(const HttpRequest &request);
// Compared in a time that does not depend on where they differ.
bool sameToken(const QByteArray &given, const QByteArray &token);

} // namespace WebAccess
