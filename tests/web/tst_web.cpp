// The web page's API of the real program, run as a child over the scripted device with an H89
// played from its environment (tests/app/scripted_start.cpp) and --http on a port it picks,
// asked by raw HTTP clients (for what no browser would send), by WebSockets and by `dorvane ctl`.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

#include "child_folder.h"
#include "filesystem/disk_commands.h"
#include "filesystem/disk_files.h"

namespace {

// Runs the program as a child process and checks its HTTP and WebSocket API from outside. A test
// writes disk images into the child's folder, calls start() to launch the program and learn its
// port, then sends requests and compares status, headers, JSON and the files on disk. The H89's
// side is a script: each "s" in it matches one waitForReport(), and go() lets the script run on,
// so a test decides which reads and writes have happened before it asks. Helpers that talk to the
// server use the address and port start() stored, so start() has to come first. This bound limits
// each wait for a socket, a process or a report.
constexpr int kWaitMs = 30000;

struct Reply
{
    // Stays 0 when the connection failed or the header block never came whole, so a comparison
    // with an expected status fails instead of reading a half reply.
    int status = 0;
    QByteArray head;
    QByteArray body;
    // The server closed the connection after its reply.
    bool closed = false;

    // A body that is not a JSON object gives an empty object, so lookups in it yield undefined
    // values and the comparison in the test fails without a crash.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    bool hasHeader(const QByteArray &name) const
    {
        // The name has to follow a line break and be followed by a colon, so it matches only as a
        // whole header name and not inside a value or a longer name. Both sides are lowered
        // because header names are case-insensitive.
        return head.toLower().contains("\r\n" + name.toLower() + ':');
    }
};

// One request on a connection of its own, as bytes: `extra` header lines are sent as given, and
// Host is the server's own unless one is among them.
Reply request(const QString &address, quint16 port, const QByteArray &method,
              const QByteArray &path, const QList<QByteArray> &extra = {},
              const QByteArray &body = QByteArray(), bool withLength = true)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    Reply reply;
    // The reply goes back untouched here, with status 0.
    if (!socket.waitForConnected(kWaitMs))
        return reply;
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\n";
    // Set by any line that begins with "host:", an empty one included. That is how a test sends a
    // wrong or blank Host without request() adding the right one beside it.
    bool host = false;
    for (const QByteArray &line : extra) {
        host = host || line.toLower().startsWith("host:");
        text += line + "\r\n";
    }
    if (!host)
        text += "Host: " + address.toLatin1() + ':' + QByteArray::number(port) + "\r\n";
    // A POST without a body still announces length 0. Callers that pass withLength as false put
    // their own Content-Length or Transfer-Encoding in `extra`, which a second length line would
    // contradict.
    if (withLength && (method == "POST" || !body.isEmpty()))
        text += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    text += "\r\n" + body;
    socket.write(text);
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    // Until the reply is whole by its Content-Length, or the server closes.
    while (timer.elapsed() < kWaitMs) {
        // Searched again on each pass because `got` grows in pieces and the blank line that ends
        // the headers may be split between two reads.
        const qsizetype end = got.indexOf("\r\n\r\n");
        // A WebSocket's handshake reply has no body.
        if (end >= 0 && got.startsWith("HTTP/1.1 101"))
            break;
        if (end >= 0) {
            const QRegularExpression length(QStringLiteral("\r\nContent-Length: (\\d+)\r\n"),
                                            QRegularExpression::CaseInsensitiveOption);
            // The cut at end + 2 keeps the line break of the last header, which the pattern needs
            // when Content-Length comes last. With the blank line found at 100 and a length of 20,
            // the reply is whole at 124 bytes: 100, the 4 bytes of the blank line, and the body.
            const auto match = length.match(QString::fromLatin1(got.left(end + 2)));
            if (match.hasMatch() && got.size() >= end + 4 + match.captured(1).toLongLong())
                break;
        }
        // A closed connection ends the loop only once its buffer is empty, so bytes that arrived
        // just before the close are still read.
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        // Waits in slices of 100 ms so that the loop can check the time limit and the socket's
        // state again. The second condition picks up bytes already buffered when the wait itself
        // reports nothing new.
        if (socket.waitForReadyRead(100) || socket.bytesAvailable())
            got += socket.readAll();
    }
    const qsizetype end = got.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    // Keeps the last header's line break, so each header line in `head` ends in one and a test may
    // search for a header together with its ending.
    reply.head = got.left(end + 2);
    reply.body = got.mid(end + 4);
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the 3 from index 9 are
    // the status code.
    reply.status = got.mid(9, 3).toInt();
    // Closed once the reply is sent, if it is to be.
    if (reply.head.contains("Connection: close"))
        socket.waitForDisconnected(kWaitMs);
    // True only if the server has hung up by now. The wait for that happens just for a reply that
    // announces it, as a connection kept open would otherwise cost the full time limit.
    reply.closed = socket.state() == QAbstractSocket::UnconnectedState;
    return reply;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each of its data rows, so a row
// gets a new folder and its own server. One object serves all rows: what start() stores in the
// members below is replaced by the next start(), not cleared in between.
class WebTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void routes_data();
    void routes();
    void limits_data();
    void limits();
    void drivesFromTheApiWhileTheH89IsServed();
    void journalQuestion();
    void filesOfADriveAndOfALibraryDisk();
    void token_data();
    void token();
    void hostAndOrigin_data();
    void hostAndOrigin();
    void nothingChangesOnGet();
    void events();
    void wrongOriginGetsNoEvent();

private:
    QString path(const QString &name) const { return child.path(name); }
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        return child.writeFile(name, bytes);
    }
    // Starts the scripted program with --http on `address` and port 0 and the library; the H89
    // plays `h89` once the device is open. Waits for the line naming the port.
    void start(const QStringList &arguments, const QString &h89,
               const QString &address = QStringLiteral("127.0.0.1"));
    // Does nothing when no program runs, so cleanup() may call it after a test that never started
    // one or has already dropped it.
    void stop();
    Reply get(const QByteArray &path, const QList<QByteArray> &extra = {});
    Reply post(const QByteArray &path, const QJsonObject &body, QList<QByteArray> extra = {});
    QByteArray origin() const;
    QString ctl(const QStringList &words, int *exitCode = nullptr);
    QByteArray waitForReport() { return child.waitForReport(kWaitMs); }
    // QVERIFY returns only from this helper. A failure is recorded, but the calling test carries
    // on to its next line.
    void go() { QVERIFY(child.go()); }

    ChildFolder child;
    // Null before start() and after stop(). A test that kills the program itself resets this too.
    std::unique_ptr<QProcess> program;
    QString address;
    quint16 port = 0;
};

// The library folder has to exist before a test writes disks into it and before start() passes it
// as --images.
void WebTest::init()
{
    QVERIFY(child.make(QStringLiteral("web")));
    QVERIFY(QDir().mkpath(path(QStringLiteral("library"))));
}

// The program is stopped before its folder is removed, so it never runs on deleted files. Qt Test
// calls this after a failed test as well, which keeps a check that returned early from leaving a
// server behind.
void WebTest::cleanup()
{
    stop();
    child.remove();
}

// Port 0 lets the system choose a free port, so runs side by side do not collide. The port is then
// known only from the line the program prints on standard error, and the method returns as soon as
// that line is seen.
void WebTest::start(const QStringList &arguments, const QString &h89, const QString &on)
{
    address = on;
    program = std::make_unique<QProcess>();
    program->setProcessEnvironment(child.scriptedEnvironment(h89));
    program->setWorkingDirectory(child.root());
    // The test's own arguments come last, after the fixed ones.
    program->start(QStringLiteral(DORVANE_SCRIPTED_PROGRAM),
                   QStringList{"--headless", "--device", "auto", "--http", on + ":0", "--images",
                               path(QStringLiteral("library"))} +
                       arguments);
    QVERIFY(program->waitForStarted(kWaitMs));
    // The address is escaped because its dots would otherwise match any character. Only the port
    // is captured.
    const QRegularExpression listening(QStringLiteral("Web page listening on http://%1:(\\d+)/")
                                           .arg(QRegularExpression::escape(on)));
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // Ends early if the program exits, so a start that fails is reported at once and not after the
    // full wait.
    while (timer.elapsed() < kWaitMs && program->state() == QProcess::Running) {
        program->waitForReadyRead(100);
        // Collected over the passes, since the line may arrive in parts, and kept whole for the
        // failure message below.
        err += program->readAllStandardError();
        const auto match = listening.match(QString::fromUtf8(err));
        if (match.hasMatch()) {
            port = quint16(match.captured(1).toUInt());
            return;
        }
    }
    QFAIL(err.constData());
}

// Asks the program to end first and kills it only if it has not done so within the limit. The last
// wait lets a killed process be collected before the QProcess object is destroyed.
void WebTest::stop()
{
    if (!program)
        return;
    program->terminate();
    if (!program->waitForFinished(kWaitMs))
        program->kill();
    program->waitForFinished();
    program.reset();
}

// Built at each call because the port changes with each start().
QByteArray WebTest::origin() const
{
    return "http://" + address.toLatin1() + ':' + QByteArray::number(port);
}

Reply WebTest::get(const QByteArray &target, const QList<QByteArray> &extra)
{
    return request(address, port, "GET", target, extra);
}

// Adds the two headers a change needs: hostAndOrigin() shows 403 without an Origin and 415 for a
// form's content type. `extra` is a copy, so the caller's list does not grow.
Reply WebTest::post(const QByteArray &target, const QJsonObject &body, QList<QByteArray> extra)
{
    extra << "Origin: " + origin() << "Content-Type: application/json";
    return request(address, port, "POST", target, extra,
                   QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// Runs the real program as a command-line client in the child's environment, while start()
// launches the scripted build. The answer is standard output followed by standard error, so a
// refusal's text is returned too.
QString WebTest::ctl(const QStringList &words, int *exitCode)
{
    QProcessEnvironment bare = child.environment;
    // Without the two display variables the client has to do its work with no window system to
    // connect to.
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess client;
    client.setProcessEnvironment(bare);
    client.start(QStringLiteral(DORVANE_PROGRAM), QStringList{"ctl"} + words);
    // On a timeout the exit code is left as it was, which is why callers set it to -1 beforehand.
    if (!client.waitForFinished(kWaitMs))
        return QString();
    if (exitCode)
        *exitCode = client.exitCode();
    return QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError());
}

// Each row is one request against the setup routes() makes. "UPLOAD" is not an HTTP method:
// routes() sends it as a POST of raw bytes. An empty `says` marks the HTML page, and LIBRARY in a
// message stands for the library's folder, whose path is known only at run time.
void WebTest::routes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // The reply's "refused" or "error", or a key its JSON must have.
    QTest::addColumn<QString>("says");

    // PC0 holds the library's pc0.h8d with one unsaved write; PC2 is empty; out.h8d is a link
    // to a disk outside the library.
    QTest::newRow("state") << QByteArray("GET") << QByteArray("/api/state") << QByteArray() << 200
                           << QStringLiteral("drives");
    QTest::newRow("devices") << QByteArray("GET") << QByteArray("/api/devices") << QByteArray()
                             << 200 << QStringLiteral("devices");
    QTest::newRow("page") << QByteArray("GET") << QByteArray("/") << QByteArray() << 200
                          << QString();
    QTest::newRow("no such route")
        << QByteArray("GET") << QByteArray("/api/nothing") << QByteArray() << 404
        << QStringLiteral("no such page or route");
    // The route exists for POST only, so by GET it is answered like an unknown one, even with
    // parameters that would make sense.
    QTest::newRow("load asked by GET")
        << QByteArray("GET") << QByteArray("/api/load?drive=2&name=disk.h8d") << QByteArray() << 404
        << QStringLiteral("no such page or route");
    // The rows from here show how the codes divide: 409 for a well-formed request that the state
    // of drives, disks or devices forbids, 400 for one that is wrong in itself. The one unsaved
    // sector is the H89's write in routes().
    QTest::newRow("unload with unsaved writes")
        << QByteArray("POST") << QByteArray("/api/unload") << QByteArray(R"({"drive":0})") << 409
        << QStringLiteral("PC0 has 1 unsaved sectors: give --save or --discard");
    QTest::newRow("save of an empty drive")
        << QByteArray("POST") << QByteArray("/api/save") << QByteArray(R"({"drive":2})") << 409
        << QStringLiteral("PC2 holds no disk to save");
    QTest::newRow("device not attached")
        << QByteArray("POST") << QByteArray("/api/device") << QByteArray(R"({"which":"NOPE"})")
        << 409 << QStringLiteral("FTDI device NOPE is not attached");
    QTest::newRow("new blank over a disk")
        << QByteArray("POST") << QByteArray("/api/new-blank")
        << QByteArray(R"({"name":"disk.h8d","size":"ss40"})") << 409
        << QStringLiteral("LIBRARY/disk.h8d exists: no blank image is made over it");
    QTest::newRow("load of a missing disk")
        << QByteArray("POST") << QByteArray("/api/load")
        << QByteArray(R"({"drive":2,"name":"missing.h8d"})") << 409
        << QStringLiteral("PC2: no such file: LIBRARY/missing.h8d");
    // Drives run from 0 to 3, so 4 is the first number out of range.
    QTest::newRow("drive out of range") << QByteArray("POST") << QByteArray("/api/load")
                                        << QByteArray(R"({"drive":4,"name":"disk.h8d"})") << 400
                                        << QStringLiteral("\"drive\" must be a drive number 0-3");
    QTest::newRow("protect without on")
        << QByteArray("POST") << QByteArray("/api/protect") << QByteArray(R"({"drive":1})") << 400
        << QStringLiteral("\"on\" must be true or false");
    QTest::newRow("blank of no size")
        << QByteArray("POST") << QByteArray("/api/new-blank")
        << QByteArray(R"({"name":"new.h8d","size":"huge"})") << 400
        << QStringLiteral("\"size\" must be \"ss40\" or \"ds40\" or \"ss80\" or \"ds80\"");
    QTest::newRow("a path in a name")
        << QByteArray("POST") << QByteArray("/api/load")
        << QByteArray(R"({"drive":2,"name":"../outside.h8d"})") << 400
        << QStringLiteral("\"../outside.h8d\" is a path, not a plain name of a disk in the "
                          "library");
    QTest::newRow("a file instead of a name")
        << QByteArray("POST") << QByteArray("/api/load")
        << QByteArray(R"({"drive":2,"file":"/etc/passwd"})") << 400
        << QStringLiteral("a disk is given by its \"name\" in the library");
    QTest::newRow("dot dot") << QByteArray("POST") << QByteArray("/api/save-as")
                             << QByteArray(R"({"drive":0,"name":".."})") << 400
                             << QStringLiteral("\"..\" is not a name of a disk in the library: "
                                               "it begins with a dot");
    // The name is plain and the file is in the library, so only following the link shows that it
    // leads outside. The row after this one holds the download to the same rule.
    QTest::newRow("a link out of the library")
        << QByteArray("POST") << QByteArray("/api/load")
        << QByteArray(R"({"drive":2,"name":"out.h8d"})") << 400
        << QStringLiteral("out.h8d is a link that leads out of the library");
    QTest::newRow("download through a link out")
        << QByteArray("GET") << QByteArray("/api/library/disk?name=out.h8d") << QByteArray() << 400
        << QStringLiteral("out.h8d is a link that leads out of the library");
    // %2F is a slash once decoded, so the name has to be checked after decoding. The message
    // quotes the decoded path.
    QTest::newRow("download of a path")
        << QByteArray("GET") << QByteArray("/api/library/disk?name=%2Fetc%2Fpasswd") << QByteArray()
        << 400
        << QStringLiteral("\"/etc/passwd\" is a path, not a plain name of a disk in the library");
    QTest::newRow("not JSON") << QByteArray("POST") << QByteArray("/api/save")
                              << QByteArray("drive=0") << 400
                              << QStringLiteral("the body is not a JSON object");
    QTest::newRow("unknown change") << QByteArray("POST") << QByteArray("/api/format")
                                    << QByteArray("{}") << 404 << QStringLiteral("no such route");
    // 1000 bytes are 3 sectors of 256 and 232 bytes over.
    QTest::newRow("upload that is no image")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=odd.h8d") << QByteArray(1000, 'x')
        << 400 << QStringLiteral("an image is whole sectors of 256 bytes; 1000 bytes are not");
    // 800256 is 3126 whole sectors, so the upload passes the sector rule and fails on the size
    // limit alone, by one sector.
    QTest::newRow("upload longer than an image")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=long.h8d")
        << QByteArray(800256, 'x') << 400
        << QStringLiteral("an image is at most 800000 bytes; this one has 800256");
    // 512 bytes are two whole sectors, which leaves the taken name as the only reason to refuse.
    QTest::newRow("upload over a taken name")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=disk.h8d") << QByteArray(512, 'x')
        << 409 << QStringLiteral("disk.h8d is taken: upload it again with overwrite to replace it");
    // Overwrite is given here, and the disk is still refused because a drive holds it.
    QTest::newRow("upload over a disk in a drive")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=pc0.h8d&overwrite=true")
        << QByteArray(512, 'x') << 409
        << QStringLiteral("pc0.h8d is in PC0: an upload never replaces a disk in a drive");
    QTest::newRow("upload of a path")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=..%2Fup.h8d")
        << QByteArray(512, 'x') << 400
        << QStringLiteral("\"../up.h8d\" is a path, not a plain name of a disk in the library");
    // The one row that adds a file to the library; routes() checks that up.h8d exists after this
    // row and after no other.
    QTest::newRow("upload of an image")
        << QByteArray("UPLOAD") << QByteArray("/api/upload?name=up.h8d") << QByteArray(512, 'u')
        << 200 << QStringLiteral("result");
    QTest::newRow("upload sent as JSON")
        << QByteArray("POST") << QByteArray("/api/upload?name=up2.h8d") << QByteArray("{}") << 415
        << QStringLiteral("an upload is sent as application/octet-stream");
}

void WebTest::routes()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, says);

    const QByteArray disk = patternedDisk(102400);
    QVERIFY(!writeFile(QStringLiteral("library/disk.h8d"), disk).isEmpty());
    const QString pc0 = writeFile(QStringLiteral("library/pc0.h8d"), disk);
    const QString outside = writeFile(QStringLiteral("outside.h8d"), disk);
    QVERIFY(QFile::link(outside, path(QStringLiteral("library/out.h8d"))));
    // The script writes one sector, number 3 of drive 0, and then reports. Waiting for that report
    // before the request makes sure the unsaved write is there, or the unload row and the count at
    // the end would depend on timing.
    start({"--pc0", pc0}, QStringLiteral("w 0 3 16; s"));
    waitForReport();

    Reply reply;
    if (method == "UPLOAD")
        reply = request(address, port, "POST", target,
                        {"Origin: " + origin(), "Content-Type: application/octet-stream"}, body);
    else if (method == "POST")
        reply = request(address, port, "POST", target,
                        {"Origin: " + origin(), "Content-Type: application/json"}, body);
    else
        reply = get(target);
    QCOMPARE(reply.status, status);
    // Without this header a browser does not let a page of another origin read the reply. It has
    // to be absent from refusals as well as from good replies.
    QVERIFY2(!reply.hasHeader("Access-Control-Allow-Origin"), reply.head.constData());
    const QJsonObject json = reply.json();
    says.replace(QStringLiteral("LIBRARY"), path(QStringLiteral("library")));
    // 409 has to be tested before the wider range, since its text is under "refused" while the
    // other failures use "error".
    if (status == 409)
        QCOMPARE(json.value(QStringLiteral("refused")).toString(), says);
    else if (status >= 400)
        QCOMPARE(json.value(QStringLiteral("error")).toString(), says);
    else if (!says.isEmpty())
        QVERIFY2(json.contains(says), reply.body.constData());
    else
        QVERIFY(reply.body.startsWith("<!doctype html>"));

    // Only the good upload wrote into the library, and the disks there are as they were.
    QCOMPARE(QFile::exists(path(QStringLiteral("library/up.h8d"))),
             QTest::currentDataTag() == QByteArray("upload of an image"));
    // pc0.h8d belongs in this list although the H89 wrote to its drive: the write is held in
    // memory until a save, so the file still has its first contents.
    for (const QString &name : {QStringLiteral("library/disk.h8d"), QStringLiteral("outside.h8d"),
                                QStringLiteral("library/pc0.h8d")}) {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == disk, qPrintable(name));
    }
    // After each row, refused or not, the drive still has its one unsaved sector and PC2 is still
    // empty.
    const QJsonObject state = get("/api/state").json();
    const QJsonObject drive0 = state.value(QStringLiteral("drives")).toArray().at(0).toObject();
    QCOMPARE(drive0.value(QStringLiteral("unsaved")).toInt(), 1);
    QCOMPARE(state.value(QStringLiteral("drives")).toArray().at(2).toObject().value("state"),
             QJsonValue(QStringLiteral("empty")));
}

void WebTest::limits_data()
{
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // 1 MiB is 1048576 bytes, so the announced length is one too many. Only 4096 bytes are really
    // sent: the server has to refuse by the announced length, as waiting for the rest would end in
    // a timeout.
    QTest::newRow("body over 1 MiB")
        << QList<QByteArray>{"Content-Length: 1048577"} << QByteArray(4096, 'x') << 413;
    // 17 KiB in a single header line, 1 KiB over the limit before the other headers are counted.
    QTest::newRow("headers over 16 KiB")
        << QList<QByteArray>{"X-Long: " + QByteArray(17 * 1024, 'a')} << QByteArray() << 431;
    // The body is a complete, empty chunked one, so it is the encoding that is refused and not a
    // broken body.
    QTest::newRow("a chunked body")
        << QList<QByteArray>{"Transfer-Encoding: chunked"} << QByteArray("0\r\n\r\n") << 400;
}

void WebTest::limits()
{
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    start({}, QStringLiteral("s"));
    headers << "Origin: " + origin() << "Content-Type: application/octet-stream";
    // Called with withLength false, so the row's own length or encoding header is the only one
    // sent.
    const Reply reply =
        request(address, port, "POST", "/api/upload?name=big.h8d", headers, body, false);
    QCOMPARE(reply.status, status);
    // The unread rest of such a request could be taken for the next one, so the server has to drop
    // the connection and not reuse it.
    QVERIFY(reply.closed);
    QVERIFY(!QFile::exists(path(QStringLiteral("library/big.h8d"))));
    // The server serves on.
    QCOMPARE(get("/api/state").status, 200);
}

void WebTest::drivesFromTheApiWhileTheH89IsServed()
{
    const QByteArray system = patternedDisk(102400);
    const QString systemDisk = writeFile(QStringLiteral("system.h8d"), system);
    const QByteArray blank(102400, '\0');
    const QString work = writeFile(QStringLiteral("library/work.h8d"), blank);

    // The H89 reads PC0 while the API loads PC1, then writes PC1.
    QStringList reads;
    // Thirty reads give the H89 work to do during the API calls that follow the first go().
    for (int sector = 1; sector <= 30; ++sector)
        reads << QStringLiteral("r 0 %1 256; z 5").arg(sector);
    // Four "s" steps split the script: one read, the thirty reads, two writes to PC1, and a last
    // read. Each part runs only after a go(), so PC1 is loaded before the H89 writes to it.
    const QString h89 = QStringLiteral("r 0 0 256; s; ") + reads.join(QStringLiteral("; ")) +
                        QStringLiteral("; s; w 1 3 16; w 1 4 32; s; r 0 2 256; s");
    start({"--pc0", systemDisk}, h89);
    waitForReport();
    go();
    // Sent right after go(), while the H89 may still be reading PC0.
    Reply reply = post("/api/load", {{"drive", 1}, {"name", "work.h8d"}});
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("result").toObject().value("file").toString(), work);
    reply = post("/api/protect", {{"drive", 2}, {"on", true}});
    QCOMPARE(reply.status, 200);
    QVERIFY(get("/api/state")
                .json()
                .value("drives")
                .toArray()
                .at(2)
                .toObject()
                .value("protected")
                .toBool());
    QCOMPARE(post("/api/new-blank", {{"name", "blank.h8d"}, {"size", "ds40"}}).status, 200);
    // 800 sectors of 256 bytes, twice the size of the other disks in this test.
    QCOMPARE(QFileInfo(path(QStringLiteral("library/blank.h8d"))).size(), 204800);
    waitForReport();

    go();
    waitForReport();
    const QJsonObject state = get("/api/state").json();
    // The two writes hit different sectors, 3 and 4, so both count as unsaved.
    QCOMPARE(state.value("drives").toArray().at(1).toObject().value("unsaved").toInt(), 2);
    QCOMPARE(state.value("served").toArray().at(1).toObject().value("writes").toInt(), 2);
    // The first read and the thirty after it. The script's last read waits for the next go() and
    // is not counted yet.
    QCOMPARE(state.value("served").toArray().at(0).toObject().value("reads").toInt(), 31);
    QByteArray expected = blank;
    // Sector n starts at byte n * 256, so the two writes replace bytes 768 to 1279 of the blank
    // disk.
    expected.replace(3 * 256, 256, sectorFrom(16));
    expected.replace(4 * 256, 256, sectorFrom(32));
    // The drive's disk as it is in memory, named after its file; the file is not written yet.
    reply = get("/api/drive/1/image");
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.head.contains("Content-Disposition: attachment; filename=\"work.h8d\""));
    QCOMPARE(reply.body, expected);
    QFile file(work);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), blank);
    file.close();

    // Listed with its drive; saved as the library's other disk, which the drive then holds.
    QJsonArray disks = get("/api/library").json().value("disks").toArray();
    // The blank made through the API and work.h8d, in name order. The system disk is in PC0 but
    // lies outside the library, so it is not listed. A disk in no drive has drive -1.
    QCOMPARE(disks.size(), 2);
    QCOMPARE(disks.at(1).toObject().value("name").toString(), "work.h8d");
    QCOMPARE(disks.at(1).toObject().value("drive").toInt(), 1);
    QCOMPARE(disks.at(1).toObject().value("size").toInt(), 102400);
    QCOMPARE(disks.at(0).toObject().value("drive").toInt(), -1);
    QCOMPARE(post("/api/save-as", {{"drive", 1}, {"name", "copy.h8d"}}).status, 200);
    QFile copy(path(QStringLiteral("library/copy.h8d")));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), expected);
    reply = get("/api/library/disk?name=copy.h8d");
    QCOMPARE(reply.body, expected);
    QVERIFY(reply.head.contains("filename=\"copy.h8d\""));
    // The drive is emptied with an explicit answer about unsaved sectors, the form that the unload
    // row in routes_data() leaves out.
    reply = post("/api/unload", {{"drive", 1}, {"unsaved", "discard"}});
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json().value("result").toObject().value("state").toString(), "empty");
    QCOMPARE(post("/api/device", {{"which", "close"}}).status, 200);
    QCOMPARE(get("/api/state").json().value("device").toObject().value("state").toString(),
             QStringLiteral("Device Closed"));
    // The device has to be open again before the last go(), because the H89's final read is served
    // over it.
    QCOMPARE(post("/api/device", {{"which", "auto"}}).status, 200);

    go();
    // The report holds the packets since the program started, so this last one is enough to check
    // the sectors of all the earlier reads.
    const QByteArray report = waitForReport();
    // Every read of PC0 had its sector, those while the API was asked included.
    for (int sector = 0; sector <= 30; ++sector)
        QVERIFY2(
            report.contains(H89Packets::readDataPacket(256, system.mid(sector * 256, 256)).toHex()),
            qPrintable(QStringLiteral("sector %1").arg(sector)));
}

void WebTest::journalQuestion()
{
    const QString disk = writeFile(QStringLiteral("library/disk.h8d"), QByteArray(102400, '\0'));
    // Writes of the H89 a killed Dorvane left in the journal.
    {
        start({"--pc0", disk}, QStringLiteral("w 0 3 16; w 0 4 16; w 0 5 16; s"));
        waitForReport();
        // A kill gives the program no chance to save or tidy up, so the three writes survive only
        // in what it had already put in its journal.
        program->kill();
        program->waitForFinished();
        program.reset();
    }
    // Starts in the same child folder, where the journal of the killed run lies. PC0 is left empty
    // so that the load comes through the API.
    start({}, QStringLiteral("s"));
    // Without a "journal" answer nothing is loaded. The reply carries the matter twice: as a
    // question for the page to ask, and as a refusal worded for the command line.
    Reply reply = post("/api/load", {{"drive", 0}, {"name", "disk.h8d"}});
    QCOMPARE(reply.status, 409);
    QCOMPARE(reply.json().value("question").toString(),
             QStringLiteral("PC0: 3 sector writes from the H89 to disk.h8d were never saved. "
                            "Restore them into the loaded image?"));
    QCOMPARE(reply.json().value("refused").toString(),
             QStringLiteral("PC0: 3 sector writes from the H89 to disk.h8d were never saved: "
                            "give --restore or --discard"));
    reply = post("/api/load", {{"drive", 0}, {"name", "disk.h8d"}, {"journal", "restore"}});
    QCOMPARE(reply.status, 200);
    // The restored writes are in the drive's image but not in the file, so they count as unsaved
    // again.
    QCOMPARE(reply.json().value("result").toObject().value("unsaved").toInt(), 3);
}

void WebTest::filesOfADriveAndOfALibraryDisk()
{
    // The environment variable takes precedence over the folder compiled into the test.
    QFile real(QString::fromUtf8(qgetenv("DORVANE_DISKS").isEmpty() ? DORVANE_DISKS_DIR
                                                                    : qgetenv("DORVANE_DISKS")) +
               QStringLiteral("/885-1022_Editor.h8d"));
    // The skip comes before start(), so cleanup() finds no program to stop.
    if (!real.open(QIODevice::ReadOnly))
        QSKIP("the real disks are not there (DORVANE_DISKS)");
    const QByteArray editor = real.readAll();
    writeFile(QStringLiteral("library/editor.h8d"), editor);
    writeFile(QStringLiteral("library/blank.h8d"), QByteArray(102400, '\0'));
    start({}, QStringLiteral("s"));
    QCOMPARE(post("/api/load", {{"drive", 2}, {"name", "editor.h8d"}}).status, 200);

    // The expected listing comes from the same reader code, linked into the test. The checks show
    // that the API passes on what that reader finds, not that the reader itself is right.
    const DiskFiles::Listing listing = DiskFiles::readDisk(editor);
    const Reply drive = get("/api/drive/2/files");
    QCOMPARE(drive.status, 200);
    const QJsonObject result = drive.json().value("result").toObject();
    QCOMPARE(result.value("text").toString(), DiskCommands::listingText(listing));
    // The same image is asked for twice, once as the disk in PC2 and once straight from the
    // library, and both have to list the same files.
    const Reply library = get("/api/library/files?disk=editor.h8d");
    QCOMPARE(library.status, 200);
    QCOMPARE(library.json().value("result").toObject().value("listing").toObject().value("files"),
             result.value("listing").toObject().value("files"));

    // A file as it is copied out, from the drive and from the library.
    const DiskFiles::DiskFile &abs =
        *std::find_if(listing.files.begin(), listing.files.end(),
                      [](const DiskFiles::DiskFile &file) { return file.fullName() == "ED.ABS"; });
    for (const QByteArray target :
         {"/api/drive/2/file?name=ED.ABS", "/api/library/file?disk=editor.h8d&name=ED.ABS"}) {
        const Reply file = get(target);
        QCOMPARE(file.status, 200);
        QCOMPARE(file.body, DiskFiles::fileBytes(editor, abs, false));
        QVERIFY(file.head.contains("filename=\"ED.ABS\""));
    }
    const Reply text = get("/api/drive/2/file?name=ED.DOC&text=true");
    QCOMPARE(text.status, 200);
    // The text form has to come without zero bytes.
    QVERIFY(!text.body.contains('\0'));

    QCOMPARE(get("/api/drive/2/file?name=NONE.TXT").status, 404);
    QCOMPARE(get("/api/drive/1/files").json().value("refused").toString(), "PC1 holds no disk");
    const Reply blank = get("/api/library/files?disk=blank.h8d");
    // An all-zero image can be opened but has no file system to list, so the answer is a refusal
    // with 409 and not a bad request.
    QCOMPARE(blank.status, 409);
    QCOMPARE(blank.json().value("refused").toString(), DiskCommands::neitherText("blank.h8d"));
    QCOMPARE(get("/api/library/files?disk=..%2Feditor.h8d").status, 400);
}

void WebTest::token_data()
{
    QTest::addColumn<QString>("on");
    QTest::addColumn<QString>("given");
    QTest::addColumn<int>("status");

    QTest::newRow("loopback, none") << "127.0.0.1"
                                    << "none" << 200;
    QTest::newRow("loopback, wrong") << "127.0.0.1"
                                     << "wrong" << 200;
    QTest::newRow("lan, none") << "127.0.0.2"
                               << "none" << 401;
    QTest::newRow("lan, wrong") << "127.0.0.2"
                                << "wrong" << 401;
    QTest::newRow("lan, bearer") << "127.0.0.2"
                                 << "bearer" << 200;
    QTest::newRow("lan, cookie") << "127.0.0.2"
                                 << "cookie" << 200;
}

void WebTest::token()
{
    QFETCH(QString, on);
    QFETCH(QString, given);
    QFETCH(int, status);
    start({}, QStringLiteral("s"), on);
    int exitCode = -1;
    const QByteArray token = ctl({"http-token"}, &exitCode).trimmed().toLatin1();
    const bool lan = on != QLatin1String("127.0.0.1");
    QCOMPARE(exitCode, lan ? 0 : 1);
    if (lan) {
        QCOMPARE(token.size(), 64);
        // Readable and writable by the owner alone. Qt reports the rights of the current user
        // separately from the owner's, so both pairs are in the expected value.
        QCOMPARE(QFile::permissions(path(QStringLiteral("state/dorvane/http-token"))),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                     QFileDevice::WriteUser);
    }
    // The wrong token differs from the right one in a single character, so a check of length or of
    // the beginning alone would let it through. If the client printed nothing, 64 letters take its
    // place so that index 10 exists.
    QByteArray wrong = token.isEmpty() ? QByteArray(64, 'a') : token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    // Stays empty for "none". The cookie row puts another cookie first, so the server has to look
    // past it.
    QList<QByteArray> headers;
    if (given == QLatin1String("wrong"))
        headers << "Authorization: Bearer " + wrong;
    else if (given == QLatin1String("bearer"))
        headers << "Authorization: Bearer " + token;
    else if (given == QLatin1String("cookie"))
        headers << "Cookie: other=1; dorvane_token=" + token;

    QCOMPARE(get("/api/state", headers).status, status);
    QCOMPARE(post("/api/protect", {{"drive", 1}, {"on", true}}, headers).status, status);
    // Adds the handshake lines to `headers` itself, which is not used again. The Origin is the
    // server's own, so only the token can decide the outcome.
    const Reply events = get("/api/events", headers << "Connection: Upgrade"
                                                    << "Upgrade: websocket"
                                                    << "Sec-WebSocket-Version: 13"
                                                    << "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="
                                                    << "Origin: " + origin());
    // An accepted handshake is answered with 101 where an ordinary request gets 200. A refused one
    // gets the same 401 as the other routes.
    QCOMPARE(events.status, status == 200 ? 101 : status);
    // The page itself is shown, to ask for the token.
    QCOMPARE(get("/").status, 200);
    // The login is tested only where a token exists.
    if (!lan)
        return;
    // The page's login: a wrong token is answered a second later, and the client's next
    // request waits out that second too.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(post("/api/login", {{"token", QString::fromLatin1(wrong)}}).status, 401);
    QCOMPARE(get("/api/state", {"Authorization: Bearer " + token}).status, 200);
    // Measured over both requests, the wrong login and the good one after it. 900 ms leaves some
    // room below the full second for timer inaccuracy.
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
    const Reply login = post("/api/login", {{"token", QString::fromLatin1(token)}});
    QCOMPARE(login.status, 200);
    // HttpOnly keeps the token from scripts in the page, and SameSite=Strict keeps browsers from
    // sending it with requests that other sites start.
    QVERIFY2(login.head.contains("Set-Cookie: dorvane_token=" + token +
                                 "; Path=/; HttpOnly; SameSite=Strict\r\n"),
             login.head.constData());
}

void WebTest::hostAndOrigin_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<int>("status");

    // A foreign name that resolves to this machine reaches the server with its own name in Host,
    // so the connection alone proves nothing. %PORT is filled in by hostAndOrigin(), since the
    // port is not known when the rows are made.
    QTest::newRow("Host of another name")
        << QByteArray("GET") << QList<QByteArray>{"Host: rebound.example:%PORT"} << 403;
    QTest::newRow("Host of another port")
        << QByteArray("GET") << QList<QByteArray>{"Host: 127.0.0.1:1"} << 403;
    // The blank line keeps request() from adding the right Host.
    QTest::newRow("no Host") << QByteArray("GET") << QList<QByteArray>{"Host:"} << 403;
    QTest::newRow("Host localhost")
        << QByteArray("GET") << QList<QByteArray>{"Host: localhost:%PORT"} << 200;
    QTest::newRow("own Origin") << QByteArray("POST")
                                << QList<QByteArray>{"Origin: http://127.0.0.1:%PORT",
                                                     "Content-Type: application/json"}
                                << 200;
    QTest::newRow("other Origin") << QByteArray("POST")
                                  << QList<QByteArray>{"Origin: http://evil.example",
                                                       "Content-Type: application/json"}
                                  << 403;
    QTest::newRow("no Origin") << QByteArray("POST")
                               << QList<QByteArray>{"Content-Type: application/json"} << 403;
    // The Origin is right here, so only the content type is refused. HTML forms can post this type
    // to other sites without a browser asking the server first, while JSON needs that question.
    QTest::newRow("a form's post")
        << QByteArray("POST")
        << QList<QByteArray>{"Origin: http://127.0.0.1:%PORT",
                             "Content-Type: application/x-www-form-urlencoded"}
        << 415;
}

void WebTest::hostAndOrigin()
{
    QFETCH(QByteArray, method);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, status);
    start({}, QStringLiteral("s"));
    // Rows without %PORT pass through unchanged.
    for (QByteArray &header : headers)
        header.replace("%PORT", QByteArray::number(port));
    const Reply reply =
        request(address, port, method, method == "GET" ? "/api/state" : "/api/protect", headers,
                method == "GET" ? QByteArray() : R"({"drive":3,"on":true})");
    QCOMPARE(reply.status, status);
    QVERIFY(!reply.hasHeader("Access-Control-Allow-Origin"));
    // The status alone does not show that a refused request had no effect, so drive 3 is read
    // back: it may be protected only after an accepted POST.
    const bool changed = get("/api/state")
                             .json()
                             .value("drives")
                             .toArray()
                             .at(3)
                             .toObject()
                             .value("protected")
                             .toBool();
    QCOMPARE(changed, method == "POST" && status == 200);
}

void WebTest::nothingChangesOnGet()
{
    const QByteArray disk = patternedDisk(102400);
    const QString pc0 = writeFile(QStringLiteral("library/pc0.h8d"), disk);
    writeFile(QStringLiteral("library/other.h8d"), disk);
    start({"--pc0", pc0}, QStringLiteral("w 0 3 16; s"));
    // The write has to be in before the state is taken below, or it would show up as a change made
    // by one of the requests.
    waitForReport();
    const QByteArray before = get("/api/state").body;
    // Routes that change something are mixed with ones that only read. The unsaved sector in PC0
    // and the library's second disk give an unload, save or load something to alter if it were
    // carried out.
    for (const QByteArray target :
         {"/api/load?drive=1&name=other.h8d", "/api/unload?drive=0&unsaved=discard",
          "/api/save?drive=0", "/api/protect?drive=0&on=true", "/api/device?which=close",
          "/api/new-blank?name=new.h8d&size=ss40", "/api/upload?name=new.h8d",
          "/api/save-as?drive=0&name=new.h8d", "/api/login?token=x", "/api/library", "/api/devices",
          "/api/drive/0/image", "/api/library/disk?name=other.h8d"}) {
        // Sent with the server's own Origin, so a refusal cannot come from the origin check.
        const Reply reply = get(target, {"Origin: " + origin()});
        QVERIFY2(reply.status == 200 || reply.status == 404, target.constData());
    }
    // The whole state is compared byte for byte, so a change in any part of it shows.
    QCOMPARE(get("/api/state").body, before);
    QVERIFY(!QFile::exists(path(QStringLiteral("library/new.h8d"))));
    QFile file(pc0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), disk);
}

void WebTest::events()
{
    start({}, QStringLiteral("s; w 1 3 16; s"));
    const QByteArray blank(102400, '\0');
    writeFile(QStringLiteral("library/work.h8d"), blank);
    waitForReport();
    QWebSocket socket(QString::fromLatin1(origin()));
    // The spy is attached before the socket opens so that the first message cannot be missed.
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QVERIFY(messages.isValid());
    socket.open(QUrl(QStringLiteral("ws://%1:%2/api/events").arg(address).arg(port)));
    // The macro runs the event loop while it waits, and QWebSocket needs that loop to connect and
    // to deliver messages.
    QTRY_VERIFY_WITH_TIMEOUT(messages.size() >= 1, kWaitMs);
    QCOMPARE(QJsonDocument::fromJson(messages.at(0).at(0).toString().toUtf8())
                 .object()
                 .value("event")
                 .toString(),
             "status");

    int exitCode = -1;
    // Loaded through the command line, so the socket has to report changes made by other clients
    // too. It has to be done before go(), as the H89 then writes to PC1.
    ctl({"load", "1", path(QStringLiteral("library/work.h8d"))}, &exitCode);
    QCOMPARE(exitCode, 0);
    go();
    // Gives the first message whose `key` has this value, or an empty object, so it can be called
    // again and again until the message arrives.
    const auto find = [&messages](const QString &key, const QJsonValue &value) {
        for (const QList<QVariant> &message : messages) {
            const QJsonObject event =
                QJsonDocument::fromJson(message.at(0).toString().toUtf8()).object();
            if (event.value(key) == value)
                return event;
        }
        return QJsonObject();
    };
    // The one unsaved sector sets this line apart from the one for the load itself, when nothing
    // was unsaved yet.
    const QString line = QStringLiteral("PC1: %1, label \"\", 0 sectors, 1 unsaved")
                             .arg(path(QStringLiteral("library/work.h8d")));
    QTRY_VERIFY_WITH_TIMEOUT(!find("line", line).isEmpty(), kWaitMs);
    const QJsonObject changed = find("line", line);
    QCOMPARE(changed.value("event").toString(), "drive");
    QCOMPARE(changed.value("drive").toInt(), 1);
    // The activity light's count.
    QTRY_VERIFY_WITH_TIMEOUT(!find("event", "served").isEmpty() && find("event", "served")
                                                                           .value("drives")
                                                                           .toArray()
                                                                           .at(1)
                                                                           .toObject()
                                                                           .value("writes")
                                                                           .toInt() == 1,
                             kWaitMs);
}

void WebTest::wrongOriginGetsNoEvent()
{
    start({}, QStringLiteral("s"));
    QWebSocket socket(QStringLiteral("http://evil.example"));
    QSignalSpy messages(&socket, &QWebSocket::textMessageReceived);
    QSignalSpy connected(&socket, &QWebSocket::connected);
    QSignalSpy gone(&socket, &QWebSocket::disconnected);
    socket.open(QUrl(QStringLiteral("ws://%1:%2/api/events").arg(address).arg(port)));
    // A socket is also unconnected before it has tried, so the state alone proves nothing. A
    // disconnect or an error has to be seen as well.
    QTRY_VERIFY_WITH_TIMEOUT(
        socket.state() == QAbstractSocket::UnconnectedState &&
            (gone.size() > 0 || socket.error() != QAbstractSocket::UnknownSocketError),
        kWaitMs);
    int exitCode = -1;
    // Makes a change the server would announce, so that the silence checked below means something.
    ctl({"protect", "1", "on"}, &exitCode);
    QCOMPARE(exitCode, 0);
    // Runs the event loop for half a second, so that a message sent by mistake would have time to
    // arrive.
    QTest::qWait(500);
    QCOMPARE(connected.size(), 0);
    QCOMPARE(messages.size(), 0);
}

// Needs an event loop for the WebSocket tests but no window system.
QTEST_GUILESS_MAIN(WebTest)
#include "tst_web.moc"
