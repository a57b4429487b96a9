// The one place that knows Qt HTTP Server's and Qt WebSockets' own API, which later Qt versions
// change: it parses requests off the connections of a QTcpServer it is given and hands each to
// the web server as a plain HttpRequest, upgrades the WebSocket requests the web server accepts,
// and sends text to the WebSockets so made. Every response is written by the web server itself,
// as bytes on the request's connection.
//
// Runs on the window's thread, from its event loop, as Qt's server does: no thread of its own.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    // The URL's path, percent-decoded.
    QString path;
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QHostAddress remote;
    // The request asks to become a WebSocket.
    bool upgrade = false;

    // The first header of that name (compared without case), or an empty value.
    QByteArray header(const QByteArray &name) const;
};

class HttpBinding : public QObject
{
    Q_OBJECT

public:
    // `serve` answers a request on its connection (at once or later); `upgrade` is asked about
    // a WebSocket request and either accepts it (true, nothing written) or has written its
    // refusal (false). `greeting` is the first text an accepted WebSocket gets.
    HttpBinding(std::function<void(const HttpRequest &, QTcpSocket *)> serve,
                std::function<bool(const HttpRequest &, QTcpSocket *)> upgrade,
                std::function<QByteArray()> greeting, QObject *parent = nullptr);
    ~HttpBinding() override;

    // Takes the requests of `server`'s connections; `server` listens already.
    void bind(QTcpServer *server);
    // Sends `text` to every WebSocket open.
    void broadcast(const QByteArray &text);
    int openWebSockets() const;

private:
    class Server;
    std::unique_ptr<Server> server;
};
