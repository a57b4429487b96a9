/*
 * Joins Qt's HTTP server to the web server's callbacks. Qt calls handleRequest for a parsed
 * request, which is copied into a plain HttpRequest and goes to `serve`, or to `upgrade` when it
 * asks for a WebSocket. An accepted upgrade comes back later as a pending WebSocket, which
 * takeWebSockets adds to the list that broadcast sends to. A refused one comes back through
 * missingHandler, and refusedUpgrade carries that fact from the one call to the other.
 */
#include "web/http_binding.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>

#include <vector>

QByteArray HttpRequest::header(const QByteArray &name) const
{
    // Headers are kept as a list, so a name may occur more than once; the first in the list wins.
    // An absent header and one with an empty value look the same to the caller.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

namespace {

constexpr quint64 kMaxIncomingBytes = 4096;

HttpRequest plainRequest(const QHttpServerRequest &request)
{
    HttpRequest plain;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get:
        plain.method = "GET";
        break;
    case QHttpServerRequest::Method::Post:
        plain.method = "POST";
        break;
    case QHttpServerRequest::Method::Head:
        plain.method = "HEAD";
        break;
    default:
        plain.method = "OTHER";
        break;
    }
    // Full decoding turns %2F into a slash, so the path can hold more slashes than the URL showed,
    // and it must not be decoded a second time.
    plain.path = request.url().path(QUrl::FullyDecoded);
    plain.query = request.query();
    plain.headers = request.headers();
    plain.body = request.body();
    plain.remote = request.remoteAddress();
    // This searches plain.headers, so it must come after they are filled in. The whole value must
    // be "websocket", in upper or lower case.
    plain.upgrade = plain.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    return plain;
}

} // namespace

class HttpBinding::Server : public QAbstractHttpServer
{
public:
    Server(HttpBinding &binding, std::function<void(const HttpRequest &, QTcpSocket *)> serve,
           std::function<bool(const HttpRequest &, QTcpSocket *)> upgrade,
           std::function<QByteArray()> greeting)
        : serve(std::move(serve)), upgrade(std::move(upgrade)), greeting(std::move(greeting))
    {
        // Qt upgrades a connection only while this signal has a receiver.
        connect(this, &QAbstractHttpServer::newWebSocketConnection, &binding,
                [this] { takeWebSockets(); });
    }

    void broadcast(const QByteArray &text)
    {
        for (const auto &socket : webSockets)
            socket->sendTextMessage(QString::fromUtf8(text));
    }
    int openWebSockets() const { return int(webSockets.size()); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        const HttpRequest plain = plainRequest(request);
        if (plain.upgrade) {
            // Refused: the refusal is written, and the connection is not handed over.
            if (!upgrade(plain, socket)) {
                // Returning false makes Qt call missingHandler for the same request. The socket is
                // remembered so that no second response is written after the refusal.
                refusedUpgrade = socket;
                return false;
            }
            return true;
        }
        serve(plain, socket);
        // True tells Qt that the request is taken care of, even when `serve` will write its answer
        // later.
        return true;
    }

    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        // An upgrade whose refusal is written already.
        if (socket == refusedUpgrade) {
            // The mark is good for one call. It is cleared so that a later request on this
            // connection, or on a new socket at the same address, is not swallowed.
            refusedUpgrade = nullptr;
            return;
        }
        serve(plainRequest(request), socket);
    }

private:
    void takeWebSockets()
    {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (hasPendingWebSocketConnections()) {
            std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
            if (!socket)
                break;
            QWebSocket *const open = socket.release();
            // From here the server object owns the socket as its parent, and the list holds plain
            // pointers. The disconnected handler must therefore take the pointer out of the list
            // before the socket goes.
            open->setParent(this);
            connect(open, &QWebSocket::disconnected, this, [this, open] {
                webSockets.erase(std::remove(webSockets.begin(), webSockets.end(), open),
                                 webSockets.end());
                // The socket is still emitting its signal here, so it is deleted later from the
                // event loop and not at once.
                open->deleteLater();
            });
            // What the page sends is not read: the events go one way, and a client that sends
            // more than a little is closed by Qt WebSockets.
            open->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
            open->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
            connect(open, &QWebSocket::textMessageReceived, this, [] {});
            webSockets.push_back(open);
            // The greeting is sent in the same step that adds the socket to the list, so on this
            // one thread a later broadcast follows it.
            open->sendTextMessage(QString::fromUtf8(greeting()));
        }
    }

    std::function<void(const HttpRequest &, QTcpSocket *)> serve;
    std::function<bool(const HttpRequest &, QTcpSocket *)> upgrade;
    std::function<QByteArray()> greeting;
    std::vector<QWebSocket *> webSockets;
    QTcpSocket *refusedUpgrade = nullptr;
};

HttpBinding::HttpBinding(std::function<void(const HttpRequest &, QTcpSocket *)> serve,
                         std::function<bool(const HttpRequest &, QTcpSocket *)> upgrade,
                         std::function<QByteArray()> greeting, QObject *parent)
    : QObject(parent), server(std::make_unique<Server>(*this, std::move(serve), std::move(upgrade),
                                                       std::move(greeting)))
{
}

// Defined here because Server is only declared in the header, and unique_ptr needs the complete
// type to delete it.
HttpBinding::~HttpBinding() = default;

void HttpBinding::bind(QTcpServer *tcpServer)
{
    server->bind(tcpServer);
}

void HttpBinding::broadcast(const QByteArray &text)
{
    server->broadcast(text);
}

int HttpBinding::openWebSockets() const
{
    return server->openWebSockets();
}
