/*
 * Keeps the access token in a file of the state folder, and judges request headers against that
 * token and against the server's own names. At start, ensureToken reads the kept token and makes
 * one when the file is absent, and ownHosts lists the Host values to accept. For a request,
 * hostIsOwn checks the Host, then tokenOf and sameToken find and compare the token. Nothing is
 * cached here, so the caller holds on to both the token and the list.
 */
#include "web/web_access.h"

#include <QDebug>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "state/state_folder.h"

namespace WebAccess {

namespace {

constexpr int kTokenBytes = 32;

} // namespace

QString tokenPath()
{
    return stateFolderPath() + QLatin1Char('/') + kTokenFileName;
}

QByteArray readToken(QString *error)
{
    const int fd = openOwnFile(tokenPath(), O_RDONLY);
    if (fd < 0) {
        // A missing file is no error: `error` stays as it was, which is how ensureToken tells "no
        // token yet" from "token unreadable".
        if (errno != ENOENT)
            *error = QStringLiteral("cannot read %1: %2")
                         .arg(tokenPath(), QString::fromLocal8Bit(std::strerror(errno)));
        return QByteArray();
    }
    // Room for 64 digits, a newline and one byte more: a file of 70 digits fills all 66 bytes and
    // fails the size check below, instead of passing as its first 64.
    char text[2 * kTokenBytes + 2] = {};
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    const QByteArray token = QByteArray(text, got > 0 ? int(got) : 0).trimmed();
    if (token.size() != 2 * kTokenBytes) {
        *error = QStringLiteral("%1 holds no token").arg(tokenPath());
        return QByteArray();
    }
    return token;
}

QByteArray ensureToken(QString *error)
{
    // `error` must be empty on entry, since text already in it would count here as a failed read.
    const QByteArray kept = readToken(error);
    if (!kept.isEmpty() || !error->isEmpty())
        return kept;
    if (ensureStateFolder(error).isEmpty())
        return QByteArray();
    quint32 words[kTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray token = QByteArray(reinterpret_cast<const char *>(words), kTokenBytes).toHex();
    // O_EXCL makes the open fail if the file has appeared since the read above, so an existing
    // token is not overwritten.
    const int fd = openOwnFile(tokenPath(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const QByteArray line = token + '\n';
    if (fd < 0 || ::write(fd, line.constData(), size_t(line.size())) != line.size()) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(tokenPath(), QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return QByteArray();
    }
    ::close(fd);
    qDebug("Web access token %s created", qPrintable(tokenPath()));
    return token;
}

bool tokenFree(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::LocalHost) ||
           address == QHostAddress(QHostAddress::LocalHostIPv6);
}

QStringList ownHosts(const QHostAddress &address, quint16 port)
{
    QStringList names;
    const auto add = [&names](const QHostAddress &each) {
        names << (each.protocol() == QAbstractSocket::IPv6Protocol
                      ? QStringLiteral("[%1]").arg(each.toString())
                      : each.toString());
    };
    if (address == QHostAddress(QHostAddress::Any) ||
        address == QHostAddress(QHostAddress::AnyIPv4) ||
        address == QHostAddress(QHostAddress::AnyIPv6)) {
        for (const QHostAddress &each : QNetworkInterface::allAddresses())
            add(each);
    } else {
        add(address);
    }
    if (address.isLoopback() || !tokenFree(address)) {
        names << QStringLiteral("localhost");
        const QString host = QHostInfo::localHostName().toLower();
        if (!host.isEmpty() && !address.isLoopback())
            names << host << host + QStringLiteral(".local");
    }
    QStringList withPorts;
    for (const QString &name : names) {
        // On port 8080 the list gets "localhost:8080" alone; on port 80 plain "localhost" goes in
        // too, because clients leave out the default port.
        withPorts << name.toLower() + QLatin1Char(':') + QString::number(port);
        if (port == 80)
            withPorts << name.toLower();
    }
    return withPorts;
}

bool hostIsOwn(const QByteArray &host, const QStringList &own)
{
    return own.contains(QString::fromLatin1(host.trimmed()).toLower());
}

QByteArray tokenOf(const HttpRequest &request)
{
    const QByteArray authorization = request.header("authorization").trimmed();
    if (authorization.startsWith("Bearer "))
        return authorization.mid(7).trimmed();
    for (const QByteArray &cookie : request.header("cookie").split(';')) {
        const QByteArray pair = cookie.trimmed();
        // With the `=` in the comparison, a cookie whose name merely begins with kCookieName does
        // not match.
        if (pair.startsWith(kCookieName + '='))
            return pair.mid(kCookieName.size() + 1);
    }
    return QByteArray();
}

bool sameToken(const QByteArray &given, const QByteArray &token)
{
    // Every byte of the token is looked at whatever the given one holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    // Differences gather in `differ` with no early exit. A shorter `given` counts as padded with
    // zeros, its length having already set `differ` to 1.
    for (qsizetype i = 0; i < token.size(); ++i)
        differ |= (i < given.size() ? given[i] : 0) ^ token[i];
    return differ == 0 && !token.isEmpty();
}

} // namespace WebAccess
