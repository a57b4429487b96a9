#include "control/control_server.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/control_commands.h"
#include "control/control_protocol.h"
#include "log/brief_lines.h"
#include "state/state_folder.h"

namespace {

// Per connection, kept on its socket: whether the client watches the changes.
const char kWatchingProperty[] = "dorvaneWatching";
// The connection has had its last reply; whatever else it sends is not read.
const char kClosingProperty[] = "dorvaneClosing";

// Requests served in one turn of the event loop: a client that sends many at once lets the H89's
// poll and the window have their turns in between.
constexpr int kRequestsPerTurn = 16;
// What is read of a client ahead of the lines being served.
constexpr qint64 kReadBufferBytes = 2 * ControlProtocol::kMaxLineBytes;

// The folder of the socket: made with mode 0700 if missing, and then taken only when it is a
// folder of this user's with mode 0700 that is no link, as the state folder is. Empty with
// `problem` set otherwise.
QString socketFolder(const QString &socket, QString *problem)
{
    const QString folder = QFileInfo(socket).path();
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        *problem = QStringLiteral("could not create %1: %2")
                       .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    *problem = stateFolderProblem(folder);
    return problem->isEmpty() ? folder : QString();
}

bool sameUser(QLocalSocket *socket, uid_t *peer)
{
    struct ucred credentials
    {
    };
    socklen_t length = sizeof credentials;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        *peer = uid_t(-1);
        return false;
    }
    *peer = credentials.uid;
    return credentials.uid == ::geteuid();
}

} // namespace

ControlServer::ControlServer(ControlCommands &commands, QObject *parent)
    : QObject(parent), commands(commands)
{
    connect(&commands, &ControlCommands::changed, this, &ControlServer::tellWatchers);
}

ControlServer::~ControlServer()
{
    if (server) {
        server->close();
        delete server;
        server = nullptr;
    }
    if (lockFd >= 0)
        ::close(lockFd);
}

QString ControlServer::socketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime))
        return QString();
    return QDir::cleanPath(runtime + QStringLiteral("/dorvane/control.sock"));
}

bool ControlServer::isListening() const
{
    return server && server->isListening();
}

bool ControlServer::listen()
{
    const QString path = socketPath();
    if (path.isEmpty()) {
        qDebug("No control socket: XDG_RUNTIME_DIR is not set");
        return false;
    }
    QString problem;
    const QString folder = socketFolder(path, &problem);
    if (folder.isEmpty()) {
        qCDebug(failureLines, "No control socket: %s", qPrintable(problem));
        return false;
    }

    const QString lockPath = folder + QStringLiteral("/control.lock");
    const bool lockExisted = QFileInfo::exists(lockPath);
    lockFd = openOwnFile(lockPath, O_RDWR | O_CREAT, 0600);
    if (lockFd < 0) {
        qCDebug(failureLines, "No control socket: cannot open %s: %s", qPrintable(lockPath),
                std::strerror(errno));
        return false;
    }
    if (!lockExisted)
        qDebug("Control socket lock %s created", qPrintable(lockPath));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd);
        lockFd = -1;
        if (error == EWOULDBLOCK)
            qCDebug(noticeLines,
                    "Another Dorvane is listening on %s; this one runs without a control socket",
                    qPrintable(path));
        else
            qCDebug(failureLines, "No control socket: cannot lock %s: %s", qPrintable(lockPath),
                    std::strerror(error));
        return false;
    }

    // The lock is ours, so a socket file there is a killed Dorvane's.
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        QLocalServer::removeServer(path);
        qCDebug(noticeLines,
                "Control socket %s was left by a Dorvane no longer running; taken over",
                qPrintable(path));
    }
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCDebug(failureLines, "No control socket: cannot listen on %s: %s", qPrintable(path),
                qPrintable(server->errorString()));
        delete server;
        server = nullptr;
        ::close(lockFd);
        lockFd = -1;
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, &ControlServer::takeConnections);
    qDebug("Control socket %s listening", qPrintable(path));
    return true;
}

void ControlServer::takeConnections()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        uid_t peer = 0;
        if (!sameUser(socket, &peer)) {
            qCDebug(failureLines,
                    "Control connection of user %ld refused: only user %ld's are taken", long(peer),
                    long(::geteuid()));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(kReadBufferBytes);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequests(socket); });
        // Lines that came with the connection.
        readRequests(socket);
    }
}

void ControlServer::readRequests(QLocalSocket *socket)
{
    if (socket->property(kClosingProperty).toBool()) {
        socket->readAll();
        return;
    }
    // Lines are taken off the socket only as they are served: what waits beyond them stays in
    // the socket's bounded buffer and then in the kernel's, and the client's sends wait.
    for (int served = 0; served < kRequestsPerTurn; ++served) {
        QByteArray line;
        if (socket->canReadLine())
            line = socket->readLine(ControlProtocol::kMaxLineBytes + 2);
        else if (socket->bytesAvailable() <= ControlProtocol::kMaxLineBytes)
            return;
        if (!line.endsWith('\n')) {
            qCDebug(failureLines,
                    "Control connection closed: a request line is longer than %lld bytes",
                    qlonglong(ControlProtocol::kMaxLineBytes));
            send(socket, ControlProtocol::encode(ControlProtocol::errorReply(
                             QStringLiteral("a request line is longer than %1 bytes")
                                 .arg(ControlProtocol::kMaxLineBytes))));
            socket->setProperty(kClosingProperty, true);
            socket->readAll();
            socket->disconnectFromServer();
            return;
        }
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        bool watch = false;
        const QJsonObject reply = ControlProtocol::answer(commands, line, &watch);
        if (watch)
            socket->setProperty(kWatchingProperty, true);
        send(socket, ControlProtocol::encode(reply));
        if (socket->state() != QLocalSocket::ConnectedState ||
            socket->property(kClosingProperty).toBool())
            return;
    }
    if (socket->canReadLine() || socket->bytesAvailable() > ControlProtocol::kMaxLineBytes)
        QTimer::singleShot(0, socket, [this, socket] { readRequests(socket); });
}

void ControlServer::send(QLocalSocket *socket, const QByteArray &line)
{
    socket->write(line);
    socket->flush();
    if (socket->bytesToWrite() > kMaxWaitingOutput) {
        qCDebug(failureLines,
                "Control connection dropped: %lld bytes of replies wait for it to read them",
                qlonglong(socket->bytesToWrite()));
        socket->setProperty(kClosingProperty, true);
        socket->abort();
    }
}

void ControlServer::tellWatchers(const QJsonObject &event)
{
    if (!server)
        return;
    const QByteArray line = ControlProtocol::encode(event);
    for (QLocalSocket *socket : server->findChildren<QLocalSocket *>()) {
        if (socket->property(kWatchingProperty).toBool() &&
            !socket->property(kClosingProperty).toBool() &&
            socket->state() == QLocalSocket::ConnectedState)
            send(socket, line);
    }
}
