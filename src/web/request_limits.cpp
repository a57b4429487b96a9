/*
 * Bounds the headers and bodies of HTTP requests before Qt's server takes them in. For a new
 * connection, incomingConnection makes the socket and ties a RequestGuard to it, which peeks at
 * arriving bytes and leaves them for Qt. The guard gathers a request's head up to the blank line,
 * lets headEnded check it for the body's length, then counts the body off and starts on the next
 * head. A breach ends in refuse, which answers, empties the socket and closes the connection.
 */
#include "web/request_limits.h"

#include <QDebug>
#include <QTcpSocket>

#include "log/brief_lines.h"

namespace {

// Follows the requests of one connection through their bytes as they arrive. Connected to the
// socket's readyRead before Qt's server is, it sees each byte before Qt reads it.
class RequestGuard : public QObject
{
public:
    // The socket is the guard's parent, so the guard lives exactly as long as its connection needs
    // it and nobody else has to delete it.
    explicit RequestGuard(QTcpSocket *socket) : QObject(socket), socket(socket)
    {
        connect(socket, &QTcpSocket::readyRead, this, &RequestGuard::look);
    }

private:
    void look()
    {
        if (refused) {
            // Bytes that come after a refusal are thrown away here, before Qt's own slot for the
            // same signal runs.
            socket->readAll();
            return;
        }
        // A WebSocket's frames are Qt WebSockets' to bound.
        if (upgraded)
            return;
        const QByteArray fresh = socket->peek(socket->bytesAvailable());
        qsizetype at = 0;
        while (at < fresh.size()) {
            if (bodyLeft > 0) {
                // Body bytes are counted, not kept. With 1000 still to come and 300 at hand, 300
                // are skipped and 700 stay in bodyLeft for the next signal.
                const qint64 taken = std::min<qint64>(bodyLeft, fresh.size() - at);
                bodyLeft -= taken;
                at += qsizetype(taken);
                continue;
            }
            // Going byte by byte finds the exact end of the head, so what follows it in the same
            // packet counts as body or as the next request. The head stays in a member because it
            // may arrive in pieces.
            head.append(fresh[at++]);
            if (head.size() > WebLimits::kMaxHeaderBytes) {
                refuse("431 Request Header Fields Too Large",
                       QStringLiteral("the request's headers are longer than %1 bytes")
                           .arg(WebLimits::kMaxHeaderBytes));
                return;
            }
            if (!head.endsWith("\r\n\r\n"))
                continue;
            if (!headEnded())
                return;
            head.clear();
            if (upgraded)
                return;
        }
    }

    // The headers of a request are whole: its body comes next. False when it was refused.
    bool headEnded()
    {
        bool hasLength = false;
        qint64 length = 0;
        // Splitting at the line feed leaves a carriage return at the end of each line, which
        // trimmed() takes off the value. Lines without a colon, such as the closing blank one, are
        // passed over.
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // A chunked body does not tell its length in advance, so the guard could not know
            // where the next request begins.
            if (name == "transfer-encoding") {
                refuse("400 Bad Request",
                       QStringLiteral("a body must come with its Content-Length"));
                return false;
            }
            if (name == "upgrade")
                upgraded = true;
            if (name == "content-length") {
                bool number = false;
                length = value.toLongLong(&number);
                // On a second Content-Length, bodyLeft still holds the first: 10 and 10 pass, 10
                // and 20 are refused. A number too large for 64 bits fails the conversion and is
                // refused too.
                if (!number || length < 0 || (hasLength && length != bodyLeft)) {
                    refuse("400 Bad Request", QStringLiteral("the Content-Length is not one "
                                                             "number of bytes"));
                    return false;
                }
                hasLength = true;
                bodyLeft = length;
            }
        }
        // The declared length decides, before the body has to arrive. Without a Content-Length it
        // is 0, and the next byte begins a new head.
        if (length > WebLimits::kMaxBodyBytes) {
            refuse("413 Content Too Large", QStringLiteral("the request's body of %1 bytes is "
                                                           "longer than %2 bytes")
                                                .arg(length)
                                                .arg(WebLimits::kMaxBodyBytes));
            return false;
        }
        return true;
    }

    // The reason goes into the JSON body unescaped, so its text must hold no quotation mark,
    // backslash or control character.
    void refuse(const QByteArray &status, const QString &why)
    {
        qCDebug(failureLines, "Web request from %s refused and its connection closed: %s",
                qPrintable(socket->peerAddress().toString()), qPrintable(why));
        refused = true;
        const QByteArray body = "{\"error\":\"" + why.toUtf8() + "\"}";
        // Taken off the socket before Qt's server reads it: Qt gets nothing more of this
        // connection.
        socket->readAll();
        socket->write("HTTP/1.1 " + status +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        // Qt closes the connection only after the bytes waiting to be written have gone out, so
        // the answer is still sent.
        socket->disconnectFromHost();
    }

    QTcpSocket *socket;
    QByteArray head;
    qint64 bodyLeft = 0;
    bool refused = false;
    bool upgraded = false;
};

} // namespace

void LimitedTcpServer::incomingConnection(qintptr descriptor)
{
    auto *const socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // The guard must be made before the connection is queued. Qt runs slots in the order they were
    // connected, and its server can connect to readyRead only once it has been given the socket.
    new RequestGuard(socket);
    addPendingConnection(socket);
}
