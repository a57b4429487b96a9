/*
 * Serves a web page and a JSON interface over HTTP, turning requests into control commands, disk
 * copies and changes to a library of disk images. listen() settles the token, the library folder
 * and the accepted Host names before it hands the socket to the binding. An ordinary request then
 * goes through serve(), which applies refusal() and passes what is left to answer() and the route
 * methods; these return a Response that send() writes. WebSocket requests go through
 * acceptUpgrade() instead, and their clients are told of changes and drive activity by broadcast.
 * Both paths share the token, the Host list and the table of clients held back after a wrong
 * token.
 */
#include "web/web_server.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "control/control_client.h"
#include "control/control_commands.h"
#include "control/control_protocol.h"
#include "drives/image_short_name.h"
#include "filesystem/copy_out.h"
#include "filesystem/disk_commands.h"
#include "filesystem/disk_files.h"
#include "image/h8dimage.h"
#include "image/same_file.h"
#include "log/brief_lines.h"
#include "web/request_limits.h"
#include "web/web_access.h"

namespace {

// Clients act on the number, so a status without a phrase here, such as one the library reports,
// still works and goes out as "Error".
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 415:
        return "Unsupported Media Type";
    default:
        return "Error";
    }
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The page's files, compiled into the program.
struct PageFile
{
    const char *path;
    const char *resource;
    const char *type;
};
// Paths are matched whole, so "/index.html" is not served. refusal() names the same three paths as
// open without a token: a file added here alone would need the token before it could be fetched.
const PageFile kPageFiles[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/page.css", ":/web/page.css", "text/css; charset=utf-8"},
    {"/page.js", ":/web/page.js", "text/javascript; charset=utf-8"},
};

// The routes that carry out a control command, by the command's name on the socket.
const char *const kCommandRoutes[] = {"load",    "unload",    "save",  "save-as",
                                      "protect", "new-blank", "device"};

// One file of a disk as it is copied out: the bytes as the disk holds them, or as text, under
// the name the copy-out would give it here.
WebServer::Response copiedOut(QByteArrayView image, const HttpRequest &request)
{
    const QString name = request.query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    // A missing or unreadable user becomes 0, so a request without one looks in user 0.
    const int user = request.query.queryItemValue(QStringLiteral("user")).toInt();
    const bool text = request.query.queryItemValue(QStringLiteral("text")) == QLatin1String("true");
    const DiskFiles::Listing listing = DiskFiles::readDisk(image);
    for (const DiskFiles::DiskFile &file : listing.files) {
        // The name alone does not settle the file: the same name can stand under several users, so
        // both must match. Case is ignored for the name.
        if (file.fullName().compare(name, Qt::CaseInsensitive) != 0 || file.user != user)
            continue;
        // A file that is listed but marked with a problem is refused with that problem as the
        // text, rather than sent incomplete.
        if (!file.problem.isEmpty())
            return {409,
                    "application/json",
                    jsonBody({{QStringLiteral("refused"), file.problem}}),
                    {},
                    false};
        // A double quote would end the quoted filename in the header early, so each becomes an
        // underscore: A"B.TXT is offered as A_B.TXT.
        return {200,
                "application/octet-stream",
                DiskFiles::fileBytes(image, file, text),
                {"Content-Disposition: attachment; filename=\"" +
                 DiskFiles::safeFileName(file.fullName())
                     .replace(QLatin1Char('"'), QLatin1Char('_'))
                     .toUtf8() +
                 '"'},
                false};
    }
    return {
        404,
        "application/json",
        jsonBody({{QStringLiteral("error"),
                   QStringLiteral("the disk holds no file %1 of user %2").arg(name).arg(user)}}),
        {},
        false};
}

// A request that cannot be served, and why.
WebServer::Response errorResponse(int status, const QString &text)
{
    return {status, "application/json", jsonBody({{QStringLiteral("error"), text}}), {}, false};
}

// The length test turns away forms toInt would accept, such as "+1", "01" or " 1". `drive` is
// written even when the result is false, so callers use it only after true.
bool driveNumber(const QString &text, int *drive)
{
    bool number = false;
    *drive = text.toInt(&number);
    return number && text.size() == 1 && *drive >= 0 && *drive < kDriveSlots;
}

} // namespace

std::optional<HttpListen> parseHttpListen(const QString &text, QString *error)
{
    HttpListen where;
    QString address = QStringLiteral("127.0.0.1");
    QString port = text;
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        address = text.left(colon);
        port = text.mid(colon + 1);
        if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
            address = address.mid(1, address.size() - 2);
    }
    bool number = false;
    const int value = port.toInt(&number);
    // toInt reads "+80" as 80, so the sign is turned away separately; a negative number fails the
    // range test. Port 0 is allowed and lets the system choose a free port, which listen() reads
    // back.
    if (!number || value < 0 || value > 65535 || port.startsWith(QLatin1Char('+'))) {
        *error = QStringLiteral("--http: '%1' is not [ADDRESS:]PORT with a port 0-65535").arg(text);
        return std::nullopt;
    }
    if (!where.address.setAddress(address)) {
        *error = QStringLiteral("--http: '%1' is not an IP address").arg(address);
        return std::nullopt;
    }
    where.port = quint16(value);
    return where;
}

WebServer::WebServer(ControlCommands &commands, const QString &libraryFolder, QObject *parent)
    : QObject(parent), commands(commands)
{
    // `library` stays unset without a folder, and the routes that need it test for that and answer
    // 404.
    if (!libraryFolder.isEmpty())
        library.emplace(libraryFolder);
    // The times in waitUntil are readings of this clock, so it must run before the first request
    // is served.
    clock.start();
    // The binding gets three callbacks: one for ordinary requests, one that decides on a WebSocket
    // upgrade, and one that supplies a status event. The last uses `activity`, which is created
    // just below, so it must not be called before this constructor is done.
    binding = std::make_unique<HttpBinding>(
        [this](const HttpRequest &request, QTcpSocket *socket) { serve(request, socket); },
        [this](const HttpRequest &request, QTcpSocket *socket) {
            return acceptUpgrade(request, socket);
        },
        [this] {
            // The activity timer runs on demand: it is started here, and tellActivity() stops it
            // once no WebSocket is open.
            if (!activity->isActive())
                activity->start();
            QJsonObject status = this->commands.status();
            status.insert(QStringLiteral("event"), QStringLiteral("status"));
            return jsonBody(status);
        });
    activity = new QTimer(this);
    activity->setInterval(kActivityIntervalMs);
    connect(activity, &QTimer::timeout, this, &WebServer::tellActivity);
    connect(&commands, &ControlCommands::changed, this, [this](const QJsonObject &event) {
        if (!binding->openWebSockets())
            return;
        QJsonObject told = event;
        // The line `dorvane ctl watch` prints for it.
        told.insert(QStringLiteral("line"), readableReply(QStringLiteral("watch"), event));
        binding->broadcast(jsonBody(told));
    });
}

WebServer::~WebServer() = default;

// Returns false with the reason logged when the server cannot start. The order matters: the token,
// the folder and the Host list are ready before bind(), so no request is judged against an empty
// list or a token not yet read.
bool WebServer::listen(const HttpListen &listenOn)
{
    where = listenOn;
    // On a token-free address `token` stays empty, and refusal() and login() read an empty token
    // as "none needed". A failure to get one must therefore stop the start, or a network address
    // would be served without a check.
    if (!WebAccess::tokenFree(where.address)) {
        QString error;
        token = WebAccess::ensureToken(&error);
        if (token.isEmpty()) {
            qCDebug(failureLines, "No web page: no access token: %s", qPrintable(error));
            return false;
        }
    }
    if (library && !QFileInfo(library->folder()).isDir()) {
        if (!QDir().mkpath(library->folder())) {
            qCDebug(failureLines, "No web page: the disk library %s cannot be made",
                    qPrintable(library->folder()));
            return false;
        }
        qDebug("Disk library %s created", qPrintable(library->folder()));
    }
    tcp = new LimitedTcpServer(this);
    if (!tcp->listen(where.address, where.port)) {
        qCDebug(failureLines, "No web page: cannot listen on %s port %u: %s",
                qPrintable(where.address.toString()), unsigned(where.port),
                qPrintable(tcp->errorString()));
        delete tcp;
        tcp = nullptr;
        return false;
    }
    where.port = tcp->serverPort();
    // Built from the port actually given: with port 0 asked for, names ending in ":0" would match
    // no request.
    ownHosts = WebAccess::ownHosts(where.address, where.port);
    binding->bind(tcp);
    const QString shown = where.address.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]").arg(where.address.toString())
                              : where.address.toString();
    qDebug("Web page listening on http://%s:%u/ (%s)", qPrintable(shown), unsigned(where.port),
           token.isEmpty() ? "no token needed" : "the token of dorvane ctl http-token needed");
    if (library)
        qDebug("Web page disk library: %s", qPrintable(library->folder()));
    return true;
}

// An empty result means the request may go on. The Host is checked first, for the page files and
// the login too, and even when no token is needed. `wrongToken` is set only when a token was given
// and did not match, since a request without one is not a guess and earns no wait.
std::optional<WebServer::Response> WebServer::refusal(const HttpRequest &request,
                                                      bool *wrongToken) const
{
    *wrongToken = false;
    // A page of another site that got its name to resolve to this address names that name.
    if (!WebAccess::hostIsOwn(request.header("host"), ownHosts))
        return Response{403,
                        "application/json",
                        jsonBody({{QStringLiteral("error"),
                                   QStringLiteral("the Host is not this server's name")}}),
                        {},
                        true};
    if (token.isEmpty())
        return std::nullopt;
    // The page itself is shown to ask for the token, and the token is given to /api/login.
    if (request.method == "GET" &&
        (request.path == QLatin1String("/") || request.path == QLatin1String("/page.css") ||
         request.path == QLatin1String("/page.js")))
        return std::nullopt;
    if (request.method == "POST" && request.path == QLatin1String("/api/login"))
        return std::nullopt;
    const QByteArray given = WebAccess::tokenOf(request);
    if (WebAccess::sameToken(given, token))
        return std::nullopt;
    *wrongToken = !given.isEmpty();
    // A request with no token keeps its connection, as the page may go on to log in over it; a
    // wrong token closes it.
    return Response{401,
                    "application/json",
                    jsonBody({{QStringLiteral("error"),
                               given.isEmpty() ? QStringLiteral("the access token is needed")
                                               : QStringLiteral("the access token is wrong")}}),
                    {},
                    *wrongToken};
}

// A client in waitUntil has its requests put off, not dropped: with a wait ending at 6200 and the
// clock at 5900, the request comes back here after 300 ms. It is then looked at afresh, so a newer
// wrong token from the same address makes it wait again. The wait counts per address, so opening
// more connections does not shorten it.
void WebServer::serve(const HttpRequest &request, QTcpSocket *socket)
{
    const qint64 now = clock.elapsed();
    const qint64 until = waitUntil.value(request.remote, -1);
    if (until > now) {
        // Looked at once the client's wait is over.
        QPointer<QTcpSocket> later(socket);
        QTimer::singleShot(int(until - now), this, [this, request, later] {
            if (later && later->state() == QAbstractSocket::ConnectedState)
                serve(request, later);
        });
        return;
    }
    // The wait is over, so the entry goes; -1 stands for a client that had none.
    if (until >= 0)
        waitUntil.remove(request.remote);

    bool wrongToken = false;
    Response response;
    if (const std::optional<Response> refused = refusal(request, &wrongToken))
        response = *refused;
    else
        response = answer(request);
    // refusal() lets a login POST through without a token, and the flag login() sets ends in
    // answerPost(). The 401 status is what carries a wrong login token up to here, so it earns the
    // same wait.
    if (!wrongToken && request.path == QLatin1String("/api/login") && response.status == 401)
        wrongToken = true;
    if (wrongToken) {
        qCDebug(failureLines, "Web request from %s with a wrong access token: answered in %d ms",
                qPrintable(request.remote.toString()), kWrongTokenWaitMs);
        // The hold starts before the delayed answer, so other requests from this address wait as
        // well while this one is pending.
        holdBack(request.remote);
        QPointer<QTcpSocket> later(socket);
        // The lambda takes `response` by value, because the local one is gone when the timer
        // fires.
        QTimer::singleShot(kWrongTokenWaitMs, this, [this, response, later] {
            if (later)
                send(later, response);
        });
        return;
    }
    send(socket, response);
}

// Starts or renews the client's wait: a second wrong token replaces the earlier end time instead
// of adding to it.
void WebServer::holdBack(const QHostAddress &client)
{
    const qint64 now = clock.elapsed();
    // The waits that are over go, so that the table holds only the clients waiting now.
    for (auto each = waitUntil.begin(); each != waitUntil.end();)
        each = each.value() <= now ? waitUntil.erase(each) : std::next(each);
    waitUntil.insert(client, now + kWrongTokenWaitMs);
}

// True lets the upgrade go on. False means the refusal has already been written to the socket, so
// the caller must not answer again.
bool WebServer::acceptUpgrade(const HttpRequest &request, QTcpSocket *socket)
{
    bool wrongToken = false;
    // The same Host and token rules as for ordinary requests come first; the route and the Origin
    // are looked at only once those pass.
    std::optional<Response> refused = refusal(request, &wrongToken);
    if (!refused && request.path != QLatin1String("/api/events"))
        refused = Response{404,
                           "application/json",
                           jsonBody({{QStringLiteral("error"), QStringLiteral("no such route")}}),
                           {},
                           true};
    // A page of another site may open a WebSocket here: only the page's own is taken.
    if (!refused && request.header("origin") != "http://" + request.header("host").trimmed())
        refused = Response{
            403,
            "application/json",
            jsonBody({{QStringLiteral("error"), QStringLiteral("the Origin is not this page's")}}),
            {},
            true};
    if (!refused)
        return true;
    // Set for every refused upgrade, as the 401 for a missing token comes from refusal() with the
    // connection left open.
    refused->close = true;
    if (wrongToken)
        holdBack(request.remote);
    send(socket, *refused);
    return false;
}

// Writes the whole response in one go. Content-Length is what marks its end when the connection
// stays open for the next request. Entries of `headers` must come without a line ending, since one
// is added to each here.
void WebServer::send(QTcpSocket *socket, const Response &response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reason(response.status) + "\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                      "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
                      "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n";
    for (const QByteArray &header : response.headers)
        head += header + "\r\n";
    if (response.close)
        head += "Connection: close\r\n";
    socket->write(head + "\r\n" + response.body);
    // disconnectFromHost() waits until the pending bytes are written, so the response is not cut
    // off.
    if (response.close)
        socket->disconnectFromHost();
}

WebServer::Response WebServer::answer(const HttpRequest &request)
{
    if (request.method == "GET")
        return answerGet(request);
    if (request.method == "POST")
        return answerPost(request);
    return Response{
        405,
        "application/json",
        jsonBody({{QStringLiteral("error"), QStringLiteral("only GET and POST are served")}}),
        {QByteArrayLiteral("Allow: GET, POST")},
        false};
}

// The position in the list is the drive number. A drive without a "file" still adds an empty
// string, so the ones after it keep their places; leaving it out would make upload() and the image
// download look at the wrong drive.
QStringList WebServer::driveFiles()
{
    QStringList files;
    for (const QJsonValue &drive : commands.status().value(QStringLiteral("drives")).toArray())
        files << drive.toObject().value(QStringLiteral("file")).toString();
    return files;
}

// Tries the page files, then the fixed routes, then the drive routes, and leaves paths that begin
// with "/api/library" to answerLibraryGet(). Anything else is a 404.
WebServer::Response WebServer::answerGet(const HttpRequest &request)
{
    for (const PageFile &page : kPageFiles) {
        if (request.path != QLatin1String(page.path))
            continue;
        QFile file(QString::fromLatin1(page.resource));
        if (!file.open(QIODevice::ReadOnly))
            return errorResponse(404, QStringLiteral("the page is not in this program"));
        return Response{200, page.type, file.readAll(), {}, false};
    }
    if (request.path == QLatin1String("/api/state")) {
        QJsonObject state = commands.status();
        // Tells the page whether library routes will work, so the flag is added here rather than
        // taken from the control status.
        state.insert(QStringLiteral("library"), bool(library));
        return Response{200, "application/json", jsonBody(state), {}, false};
    }
    if (request.path == QLatin1String("/api/devices"))
        return Response{200,
                        "application/json",
                        jsonBody({{QStringLiteral("devices"), commands.devices()}}),
                        {},
                        false};
    const QString drivePrefix = QStringLiteral("/api/drive/");
    // "/api/drive/1/files" splits into "1" and "files". The split is made before the prefix is
    // known to match, so its parts mean something only after the test below.
    const QStringList driveRoute = request.path.mid(drivePrefix.size()).split(QLatin1Char('/'));
    if (request.path.startsWith(drivePrefix) && driveRoute.size() == 2)
        return answerDriveGet(request, driveRoute[0], driveRoute[1]);
    if (!request.path.startsWith(QLatin1String("/api/library")))
        return errorResponse(404, QStringLiteral("no such page or route"));
    return answerLibraryGet(request);
}

// `number` and `what` are the two path parts after the prefix. The number is checked before any
// route, so a bad drive is a 400 even where the route does not exist either.
WebServer::Response WebServer::answerDriveGet(const HttpRequest &request, const QString &number,
                                              const QString &what)
{
    int drive = 0;
    if (!driveNumber(number, &drive))
        return errorResponse(400, QStringLiteral("the drive must be a drive number 0-3"));
    // The listing as `dorvane ctl files` has it.
    if (what == QLatin1String("files"))
        return command(QStringLiteral("files"), {{QStringLiteral("drive"), drive}});
    if (what == QLatin1String("file")) {
        const QByteArray bytes = commands.diskBytes(drive);
        // A null array means no disk in the drive, which is a conflict with the present state
        // (409) and not an unknown route.
        if (bytes.isNull())
            return errorResponse(409, QStringLiteral("PC%1 holds no disk").arg(drive));
        return copiedOut(bytes, request);
    }
    if (what != QLatin1String("image"))
        return errorResponse(404, QStringLiteral("no such page or route"));
    const QByteArray bytes = commands.diskBytes(drive);
    // The file is needed for the download's name; value() gives an empty string for a drive beyond
    // the list, which ends in the 409 below.
    const QString file = driveFiles().value(drive);
    if (file.isEmpty() || bytes.isNull())
        return errorResponse(409, QStringLiteral("PC%1 holds no disk").arg(drive));
    return Response{
        200,
        "application/octet-stream",
        bytes,
        {"Content-Disposition: attachment; filename=\"" +
         QString(imageShortName(file)).replace(QLatin1Char('"'), QLatin1Char('_')).toUtf8() + '"'},
        false};
}

WebServer::Response WebServer::answerLibraryGet(const HttpRequest &request)
{
    if (!library)
        return errorResponse(404, QStringLiteral("Dorvane runs with no disk library (--images)"));
    if (request.path == QLatin1String("/api/library"))
        return Response{200,
                        "application/json",
                        jsonBody({{QStringLiteral("disks"), library->list(driveFiles())}}),
                        {},
                        false};
    if (request.path == QLatin1String("/api/library/files") ||
        request.path == QLatin1String("/api/library/file"))
        return libraryDiskFiles(request);
    if (request.path == QLatin1String("/api/library/disk")) {
        const QString name =
            request.query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
        DiskLibrary::Read read;
        // Asking for one byte more than the limit tells the two cases apart: an image exactly at
        // the limit comes back whole, while a longer one exceeds it and is refused instead of
        // being sent cut short.
        const QByteArray bytes = library->read(name, DiskLibrary::kMaxUploadBytes + 1, &read);
        if (!read.problem.isEmpty())
            return errorResponse(read.status, read.problem);
        if (bytes.size() > DiskLibrary::kMaxUploadBytes)
            return errorResponse(409, QStringLiteral("%1 is longer than any disk image").arg(name));
        return Response{200,
                        "application/octet-stream",
                        bytes,
                        {"Content-Disposition: attachment; filename=\"" + name.toUtf8() + '"'},
                        false};
    }
    return errorResponse(404, QStringLiteral("no such page or route"));
}

// Serves both the listing and a single file of a library disk without putting it in a drive.
// "disk" names the image in the library, while "name", read in copiedOut(), names the file on it.
WebServer::Response WebServer::libraryDiskFiles(const HttpRequest &request)
{
    const QString name = request.query.queryItemValue(QStringLiteral("disk"), QUrl::FullyDecoded);
    DiskLibrary::Read read;
    // As much as a load would read.
    const QByteArray image = library->read(name, kMaxImageFileBytes, &read);
    if (!read.problem.isEmpty())
        return errorResponse(read.status, read.problem);
    // Just two paths lead here, and only the single-file one ends in "/file"; the other ends in
    // "/files".
    if (request.path.endsWith(QLatin1String("/file")))
        return copiedOut(image, request);
    const DiskFiles::Listing listing = DiskFiles::readDisk(image);
    // Without this test, an image holding no known file system would be shown as a listing; the
    // page gets a refusal that says so instead.
    if (!DiskCommands::holdsFileSystem(listing))
        return Response{409,
                        "application/json",
                        jsonBody({{QStringLiteral("refused"), DiskCommands::neitherText(name)}}),
                        {},
                        false};
    return Response{
        200,
        "application/json",
        jsonBody(
            {{QStringLiteral("result"),
              QJsonObject{{QStringLiteral("listing"), DiskCommands::listingJson(name, listing)},
                          {QStringLiteral("text"), DiskCommands::listingText(listing)}}}}),
        {},
        false};
}

// Every change passes the Origin test first, then the content type, then the body's own check. The
// login goes through the same steps, so it needs a matching Origin and a JSON body too.
WebServer::Response WebServer::answerPost(const HttpRequest &request)
{
    // A form another site posts here names that site, or nothing, as its Origin.
    if (request.header("origin") != "http://" + request.header("host").trimmed())
        return errorResponse(403, QStringLiteral("a change needs the Origin of this page"));
    // Parameters are cut off, so "application/json; charset=utf-8" counts as "application/json".
    // Asking for exact types also shuts out plain HTML forms, which cannot send either of them.
    const QByteArray type = request.header("content-type").split(';').value(0).trimmed();
    if (request.path == QLatin1String("/api/upload")) {
        if (type != "application/octet-stream")
            return errorResponse(415,
                                 QStringLiteral("an upload is sent as application/octet-stream"));
        // Handled before the JSON parsing below, since an upload's body is the raw image.
        return upload(request);
    }
    if (type != "application/json")
        return errorResponse(415, QStringLiteral("a change is sent as application/json"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return errorResponse(400, QStringLiteral("the body is not a JSON object"));
    const QJsonObject arguments = document.object();
    if (request.path == QLatin1String("/api/login")) {
        bool wrong = false;
        return login(arguments, request, &wrong);
    }
    if (!request.path.startsWith(QLatin1String("/api/")))
        return errorResponse(404, QStringLiteral("no such route"));
    // Takes off "/api/", five characters: "/api/save-as" becomes "save-as". The name must then be
    // in kCommandRoutes, so other commands of the control socket are not reached by posting their
    // name.
    const QString name = request.path.mid(5);
    for (const char *route : kCommandRoutes) {
        if (name == QLatin1String(route))
            return command(name, arguments);
    }
    return errorResponse(404, QStringLiteral("no such route"));
}

// Trades the token for a cookie, which the browser then sends by itself with page and WebSocket
// requests. When the server needs no token, any login succeeds and no cookie is set.
WebServer::Response WebServer::login(const QJsonObject &arguments, const HttpRequest &request,
                                     bool *wrongToken)
{
    Q_UNUSED(request)
    const QByteArray given = arguments.value(QStringLiteral("token")).toString().toLatin1();
    if (!token.isEmpty() && !WebAccess::sameToken(given, token)) {
        *wrongToken = true;
        return Response{
            401,
            "application/json",
            jsonBody({{QStringLiteral("error"), QStringLiteral("the access token is wrong")}}),
            {},
            true};
    }
    QList<QByteArray> headers;
    // HttpOnly keeps the cookie from the page's scripts, and SameSite=Strict keeps the browser
    // from sending it with requests that other sites start. With no expiry given, it lasts for the
    // browser's session.
    if (!token.isEmpty())
        headers << "Set-Cookie: " + WebAccess::kCookieName + '=' + token +
                       "; Path=/; HttpOnly; SameSite=Strict";
    return Response{200, "application/json", jsonBody({{QStringLiteral("ok"), true}}), headers,
                    false};
}

// Rewrites the arguments into the form of a control socket request and translates the reply: ok
// becomes 200, a refusal 409 and an error 400. `arguments` is a copy, so the changes stay in here.
WebServer::Response WebServer::command(const QString &name, QJsonObject arguments)
{
    // The page names disks of the library, never paths: "name" becomes the socket's "file".
    if (arguments.contains(QStringLiteral("file")))
        return errorResponse(400, QStringLiteral("a disk is given by its \"name\" in the library"));
    // These three commands work on a named disk, so their name must resolve in the library; the
    // others go on without one.
    const bool needsDisk = name == QLatin1String("load") || name == QLatin1String("save-as") ||
                           name == QLatin1String("new-blank");
    if (needsDisk) {
        if (!library)
            return errorResponse(404,
                                 QStringLiteral("Dorvane runs with no disk library (--images)"));
        QString problem;
        // pathOf() gives an empty path for a name it does not take, with the reason in `problem`,
        // and nothing reaches the control code.
        const QString path =
            library->pathOf(arguments.value(QStringLiteral("name")).toString(), &problem);
        if (path.isEmpty())
            return errorResponse(400, problem);
        arguments.insert(QStringLiteral("file"), path);
    }
    arguments.remove(QStringLiteral("name"));
    // Inserted last, so a "command" sent in the body is overwritten and the route alone decides
    // what is carried out.
    arguments.insert(QStringLiteral("command"), name);
    bool watch = false;
    const QJsonObject reply = ControlProtocol::answer(
        commands, QJsonDocument(arguments).toJson(QJsonDocument::Compact), &watch);
    if (reply.value(QStringLiteral("ok")).toBool())
        return Response{
            200,
            "application/json",
            jsonBody({{QStringLiteral("result"), reply.value(QStringLiteral("result"))}}),
            {},
            false};
    // A refusal is a valid command that cannot be done now, and the page can show its text;
    // anything else that is not ok counts as a bad request.
    if (reply.contains(QStringLiteral("refused"))) {
        QJsonObject refused{{QStringLiteral("refused"), reply.value(QStringLiteral("refused"))}};
        // The window's question for a load whose file has writes waiting in a journal.
        const QJsonObject waiting = reply.value(QStringLiteral("waiting")).toObject();
        // The question is added only when the reply tells of waiting writes; with 3 of them for
        // drive 0 it begins "PC0: 3 sector writes". The disk's name is filled in last, so a
        // percent sign in it is not taken for a placeholder.
        if (!waiting.isEmpty())
            refused.insert(
                QStringLiteral("question"),
                QStringLiteral("PC%1: %2 sector writes from the H89 to %3 were never saved. "
                               "Restore them into the loaded image?")
                    .arg(arguments.value(QStringLiteral("drive")).toInt())
                    .arg(waiting.value(QStringLiteral("writes")).toInt())
                    .arg(waiting.value(QStringLiteral("disk")).toString()));
        return Response{409, "application/json", jsonBody(refused), {}, false};
    }
    return errorResponse(400, reply.value(QStringLiteral("error")).toString());
}

// Stores the body as a disk image in the library. The name and the content are checked before the
// target file is looked at, and nothing is written until every test has passed. Bad input is a
// 400, while a clash with what is already there is a 409.
WebServer::Response WebServer::upload(const HttpRequest &request)
{
    if (!library)
        return errorResponse(404, QStringLiteral("Dorvane runs with no disk library (--images)"));
    const QString name = request.query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded);
    const bool overwrite =
        request.query.queryItemValue(QStringLiteral("overwrite")) == QLatin1String("true");
    QString problem;
    const QString path = library->pathOf(name, &problem);
    if (path.isEmpty())
        return errorResponse(400, problem);
    problem = DiskLibrary::uploadProblem(request.body);
    if (!problem.isEmpty())
        return errorResponse(400, problem);
    const auto refused = [](const QString &text) {
        return Response{
            409, "application/json", jsonBody({{QStringLiteral("refused"), text}}), {}, false};
    };
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone; isSymLink() catches that
    // case, so such a name counts as taken.
    if (info.exists() || info.isSymLink()) {
        const QStringList files = driveFiles();
        for (int drive = 0; drive < files.size(); ++drive) {
            // Compared as files and not as text, since two different paths can lead to the same
            // file. This comes before the overwrite test, so overwrite does not lift it.
            if (!files[drive].isEmpty() && isSameFile(files[drive], path))
                return refused(QStringLiteral("%1 is in PC%2: an upload never replaces a disk "
                                              "in a drive")
                                   .arg(name)
                                   .arg(drive));
        }
        if (!overwrite)
            return refused(QStringLiteral("%1 is taken: upload it again with overwrite to "
                                          "replace it")
                               .arg(name));
        // Even with overwrite, a folder or a link without a target is not replaced.
        if (!info.isFile())
            return refused(QStringLiteral("%1 is not a file").arg(name));
    }
    QString failure;
    if (!DiskLibrary::write(path, request.body, &failure)) {
        qCDebug(failureLines, "Upload of %s into the disk library failed: %s", qPrintable(name),
                qPrintable(failure));
        return refused(QStringLiteral("%1 was not written: %2").arg(name, failure));
    }
    qDebug("Uploaded %s into the disk library: %lld bytes", qPrintable(name),
           qlonglong(request.body.size()));
    return Response{
        200,
        "application/json",
        jsonBody({{QStringLiteral("result"),
                   QStringLiteral("%1: %2 bytes uploaded").arg(name).arg(request.body.size())}}),
        {},
        false};
}

// Runs on each tick of the activity timer and stops the timer when nobody is listening.
void WebServer::tellActivity()
{
    if (!binding->openWebSockets()) {
        activity->stop();
        return;
    }
    const QJsonObject status = commands.status();
    QJsonObject served{{QStringLiteral("event"), QStringLiteral("served")},
                       {QStringLiteral("drives"), status.value(QStringLiteral("served"))}};
    // The clients hear of activity only when the figures differ from those last sent, so idle
    // drives cause no traffic.
    if (served == lastActivity)
        return;
    lastActivity = served;
    binding->broadcast(jsonBody(served));
}
