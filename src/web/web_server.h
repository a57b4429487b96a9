// The web page's server (--http): the page, and a JSON API under /api/ that carries out the
// control socket's commands through the same ControlCommands, with the same rules and refusal
// texts, on the disks of the library folder (--images). Events go to the page on a WebSocket.
//
// Everything runs on the window's thread, from its event loop, so a request is served between
// two commands of the H89, as the operator's clicks are. Who may ask is settled per request by
// web_access.h; how much a request may hold, by request_limits.h.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "protocol/packets.h"
#include "web/disk_library.h"
#include "web/http_binding.h"

class ControlCommands;
class QTcpServer;
class QTcpSocket;
class QTimer;

// Where --http listens.
struct HttpListen
{
    QHostAddress address;
    quint16 port = 0;
};

// Reads --http's value, "[ADDRESS:]PORT" (an IPv6 address in brackets); the address is 127.0.0.1
// when none is given. Empty with `error` set when the value is none.
std::optional<HttpListen> parseHttpListen(const QString &text, QString *error);

class WebServer : public QObject
{
    Q_OBJECT

public:
    // How often at most the page is told each drive's reads and writes.
    static constexpr int kActivityIntervalMs = 200;
    // How long a client waits after a wrong token before its next request is looked at.
    static constexpr int kWrongTokenWaitMs = 1000;

    // `library`: the --images folder; empty for none.
    WebServer(ControlCommands &commands, const QString &library, QObject *parent = nullptr);
    ~WebServer() override;

    // Listens, and names the address and port in the debug output; false with a failure line
    // when it cannot (the token or the library cannot be made, the port is taken).
    bool listen(const HttpListen &where);

    struct Response
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        QList<QByteArray> headers;
        bool close = false;
    };

private:
    void serve(const HttpRequest &request, QTcpSocket *socket);
    bool acceptUpgrade(const HttpRequest &request, QTcpSocket *socket);
    // Why the request may not be served at all (its Host, its token); empty when it may.
    std::optional<Response> refusal(const HttpRequest &request, bool *wrongToken) const;
    Response answer(const HttpRequest &request);
    Response answerGet(const HttpRequest &request);
    // /api/drive/NUMBER/WHAT: a drive's listing, one file of its disk, or its whole image.
    Response answerDriveGet(const HttpRequest &request, const QString &number, const QString &what);
    // /api/library...: the library's disks, a disk's listing or one of its files, or a disk.
    Response answerLibraryGet(const HttpRequest &request);
    Response libraryDiskFiles(const HttpRequest &request);
    Response answerPost(const HttpRequest &request);
    Response command(const QString &name, QJsonObject arguments);
    Response upload(const HttpRequest &request);
    Response login(const QJsonObject &arguments, const HttpRequest &request, bool *wrongToken);
    void send(QTcpSocket *socket, const Response &response);
    QStringList driveFiles();
    void tellActivity();
    // After a wrong token: the client's next request waits kWrongTokenWaitMs.
    void holdBack(const QHostAddress &client);

    ControlCommands &commands;
    std::optional<DiskLibrary> library;
    std::unique_ptr<HttpBinding> binding;
    QTcpServer *tcp = nullptr;
    QTimer *activity = nullptr;
    QJsonObject lastActivity;
    HttpListen where;
    QStringList ownHosts;
    // Empty when none is needed.
    QByteArray token;
    // Per client, when its next request may be looked at, on `clock`.
    QHash<QHostAddress, qint64> waitUntil;
    QElapsedTimer clock;
};
