// The control socket: a Unix socket in a folder of the user's own under $XDG_RUNTIME_DIR, on
// which a Dorvane (window or --headless) takes requests of the same user's clients, `dorvane
// ctl` first among them, and answers them by the line protocol (control_protocol.h).
//
// Everything here runs on the window's thread, from its event loop, so a request is served
// between two commands of the H89, never inside an exchange. No client can hold that thread: a
// request is read only once its line is whole, a line is at most 64 KiB, and a client that does
// not read its replies is dropped once a bounded amount of them waits for it.
#pragma once

#include <QObject>
#include <QString>

class ControlCommands;
class QLocalServer;
class QLocalSocket;

class ControlServer : public QObject
{
    Q_OBJECT

public:
    // Replies not yet taken by a client, beyond which it is disconnected.
    static constexpr qint64 kMaxWaitingOutput = 256 * 1024;

    explicit ControlServer(ControlCommands &commands, QObject *parent = nullptr);
    ~ControlServer() override;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // $XDG_RUNTIME_DIR/dorvane/control.sock; empty when XDG_RUNTIME_DIR is not set (or not
    // absolute).
    static QString socketPath();

    // Makes the socket, taking over one that a Dorvane no longer running left behind. When that
    // cannot be done, or another Dorvane holds it, says why in one line and returns false: this
    // Dorvane then runs without one.
    bool listen();
    bool isListening() const;

private:
    void takeConnections();
    void readRequests(QLocalSocket *socket);
    void send(QLocalSocket *socket, const QByteArray &line);
    void tellWatchers(const QJsonObject &event);

    ControlCommands &commands;
    QLocalServer *server = nullptr;
    // Held (flock) while this Dorvane owns the socket: a second one finds it locked, while the
    // lock of a killed one is gone with its process, so its socket may be taken over.
    int lockFd = -1;
};
