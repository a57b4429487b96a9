// The control socket of the real program, run as a child over the scripted device with an H89
// played from its environment (tests/app/scripted_start.cpp), driven by `dorvane ctl` (the
// installed program, with no display) and by raw clients of the socket.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_folder.h"
#include "real_disks.h"

namespace {

constexpr int kWaitMs = 30000;

struct Ctl
{
    int exitCode = -1;
    QString out;
    QString err;
};

// A raw client of the socket, for what `dorvane ctl` never sends.
class RawClient
{
public:
    explicit RawClient(const QString &path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(),
                    std::min(sizeof address.sun_path - 1, size_t(name.size())));
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // Sends what it can of `bytes` within `ms`; returns how much went, or -1 once the server has
    // closed the connection.
    qint64 send(const QByteArray &bytes, int ms = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        qint64 sent = 0;
        while (sent < bytes.size() && timer.elapsed() < ms) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < 0)
                return -1;
            sent += n;
        }
        return sent;
    }

    // One line of the server's, without its newline; empty at the end of the connection.
    QByteArray line(int ms = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!buffer.contains('\n') && !ended && timer.elapsed() < ms)
            readSome(50);
        const qsizetype end = buffer.indexOf('\n');
        if (end < 0)
            return QByteArray();
        const QByteArray taken = buffer.left(end);
        buffer.remove(0, end + 1);
        return taken;
    }

    // Reads whatever comes until the server ends the connection; false if it did not within ms.
    bool readToEnd(int ms = kWaitMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!ended && timer.elapsed() < ms)
            readSome(50);
        return ended;
    }

    bool connected = false;

private:
    void readSome(int ms)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, ms) <= 0)
            return;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            buffer.append(chunk, int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            ended = true;
    }

    int fd = -1;
    QByteArray buffer;
    bool ended = false;
};

QJsonObject json(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

} // namespace

class ControlTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void servesTheH89WhileDriven_data();
    void servesTheH89WhileDriven();
    void driveOperationsWhileTheH89Writes();
    void unloadWhoseSaveFails();
    void badRequests_data();
    void badRequests();
    void clientThatNeverReadsIsDropped();
    void otherUsersAreRefused();
    void loadWithAWaitingJournal_data();
    void loadWithAWaitingJournal();
    void secondDorvaneRunsWithoutASocket();
    void noDorvaneRunning();
    void usageErrors_data();
    void usageErrors();
    void filesOfADiskInMemory();

private:
    QString path(const QString &name) const { return child.path(name); }
    QString socketPath() const { return path(QStringLiteral("run/dorvane/control.sock")); }
    QString writeDisk(const QString &name, const QByteArray &bytes)
    {
        return child.writeFile(name, bytes);
    }
    // Starts the scripted program, which stays once the H89 is done; the H89 plays `h89` once the
    // device is open. Waits for its control socket when `waitForSocket`.
    void start(QProcess &program, const QStringList &arguments, const QString &h89,
               bool waitForSocket = true);
    // The scripted program with `disk` in PC0, which the H89 reads 40 times, 10 ms apart, and
    // then waits ("s").
    void startReading(QProcess &program, const QString &disk);
    void stop(QProcess &program);
    Ctl ctl(const QStringList &words);
    QByteArray waitForReport() { return child.waitForReport(kWaitMs); }
    void go() { QVERIFY(child.go()); }
    QJsonObject status();

    ChildFolder child;
};

void ControlTest::init()
{
    QVERIFY(child.make(QStringLiteral("ctl")));
}

void ControlTest::cleanup()
{
    child.remove();
}

void ControlTest::start(QProcess &program, const QStringList &arguments, const QString &h89,
                        bool waitForSocket)
{
    program.setProcessEnvironment(child.scriptedEnvironment(h89));
    program.setWorkingDirectory(child.root());
    program.start(QStringLiteral(DORVANE_SCRIPTED_PROGRAM),
                  QStringList{"--device", "auto"} + arguments);
    QVERIFY(program.waitForStarted(kWaitMs));
    if (waitForSocket)
        QTRY_VERIFY_WITH_TIMEOUT(ctl({"status"}).exitCode == 0, kWaitMs);
}

void ControlTest::startReading(QProcess &program, const QString &disk)
{
    QStringList reads;
    for (int sector = 0; sector < 40; ++sector)
        reads << QStringLiteral("r 0 %1 256; z 10").arg(sector);
    start(program, {"--pc0", disk}, reads.join(QStringLiteral("; ")) + QStringLiteral("; s"));
}

void ControlTest::stop(QProcess &program)
{
    program.terminate();
    if (!program.waitForFinished(kWaitMs))
        program.kill();
    program.waitForFinished();
}

Ctl ControlTest::ctl(const QStringList &words)
{
    // The client needs no display: none is named.
    QProcessEnvironment bare = child.environment;
    bare.remove(QStringLiteral("DISPLAY"));
    bare.remove(QStringLiteral("WAYLAND_DISPLAY"));
    bare.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess client;
    client.setProcessEnvironment(bare);
    client.setWorkingDirectory(child.root());
    client.start(QStringLiteral(DORVANE_PROGRAM), QStringList{"ctl"} + words);
    Ctl result;
    if (!client.waitForFinished(kWaitMs) || client.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = client.exitCode();
    result.out = QString::fromUtf8(client.readAllStandardOutput());
    result.err = QString::fromUtf8(client.readAllStandardError());
    return result;
}

QJsonObject ControlTest::status()
{
    const Ctl run = ctl({"--json", "status"});
    return json(run.out.toUtf8()).value(QStringLiteral("result")).toObject();
}

void ControlTest::servesTheH89WhileDriven_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("window") << QStringList();
    QTest::newRow("headless") << QStringList{"--headless"};
}

void ControlTest::servesTheH89WhileDriven()
{
    QFETCH(QStringList, arguments);
    const QByteArray system = patternedDisk(102400);
    const QString systemDisk = writeDisk(QStringLiteral("system.h8d"), system);
    const QByteArray blank(102400, '\0');
    const QString workDisk = writeDisk(QStringLiteral("work.h8d"), blank);

    // The H89 reads PC0 while PC1 is loaded, then writes PC1; "s" waits for the test.
    QStringList reads;
    for (int sector = 1; sector <= 30; ++sector)
        reads << QStringLiteral("r 0 %1 256; z 5").arg(sector);
    const QString h89 = QStringLiteral("r 0 0 256; s; ") + reads.join(QStringLiteral("; ")) +
                        QStringLiteral("; s; w 1 3 16; w 1 4 32; s; w 1 5 48; s; r 0 2 256; s");
    QProcess program;
    start(program, QStringList{"--pc0", systemDisk} + arguments, h89);
    QProcess watch;
    watch.setProcessEnvironment(child.environment);
    watch.start(QStringLiteral(DORVANE_PROGRAM), {"ctl", "watch"});
    QVERIFY(watch.waitForStarted(kWaitMs));
    // The watch's reply is the status: once it is there, the watch is on.
    QTRY_VERIFY_WITH_TIMEOUT(watch.bytesAvailable() > 0 || watch.state() != QProcess::Running,
                             kWaitMs);

    waitForReport();
    go();
    // Loaded while the H89 goes on reading PC0.
    const Ctl loaded = ctl({"load", "1", QStringLiteral("work.h8d")});
    QCOMPARE(loaded.err, QString());
    QCOMPARE(loaded.exitCode, 0);
    QCOMPARE(loaded.out,
             QStringLiteral("PC1: %1, label \"\", 0 sectors, 0 unsaved\n").arg(workDisk));
    waitForReport();
    QJsonObject served = status();
    QCOMPARE(served.value(QStringLiteral("reads")).toInt(), 31);
    QCOMPARE(served.value(QStringLiteral("writes")).toInt(), 0);

    go();
    waitForReport();
    served = status();
    QCOMPARE(served.value(QStringLiteral("writes")).toInt(), 2);
    const QJsonObject pc1 = served.value(QStringLiteral("drives")).toArray().at(1).toObject();
    QCOMPARE(pc1.value(QStringLiteral("unsaved")).toInt(), 2);
    QCOMPARE(pc1.value(QStringLiteral("file")).toString(), workDisk);
    QCOMPARE(ctl({"save", "1"}).exitCode, 0);
    QByteArray expected = blank;
    expected.replace(3 * 256, 256, sectorFrom(16));
    expected.replace(4 * 256, 256, sectorFrom(32));
    QFile work(workDisk);
    QVERIFY(work.open(QIODevice::ReadOnly));
    QCOMPARE(work.readAll(), expected);
    work.close();

    go();
    waitForReport();
    const Ctl refused = ctl({"unload", "1"});
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(refused.err, QStringLiteral("PC1 has 1 unsaved sectors: give --save or --discard\n"));
    const Ctl unloaded = ctl({"unload", "1", "--save"});
    QCOMPARE(unloaded.exitCode, 0);
    QCOMPARE(unloaded.out, QStringLiteral("PC1: empty\n"));
    expected.replace(5 * 256, 256, sectorFrom(48));
    QVERIFY(work.open(QIODevice::ReadOnly));
    QCOMPARE(work.readAll(), expected);
    work.close();

    go();
    const QByteArray report = waitForReport();
    QCOMPARE(status().value(QStringLiteral("reads")).toInt(), 32);
    // Every read of PC0 had its sector, the ones while PC1 was loaded included.
    for (int sector = 0; sector <= 30; ++sector)
        QVERIFY2(
            report.contains(H89Packets::readDataPacket(256, system.mid(sector * 256, 256)).toHex()),
            qPrintable(QStringLiteral("sector %1").arg(sector)));
    const Ctl devices = ctl({"devices"});
    QCOMPARE(devices.out, QStringLiteral("H89LINK (open)\n"));
    QCOMPARE(ctl({"device", "close"}).exitCode, 0);
    const Ctl again = ctl({"device", "auto"});
    QCOMPARE(again.out, QStringLiteral("device: H89LINK (Device Open OK)\n"));
    QCOMPARE(again.exitCode, 0);
    stop(program);

    watch.waitForFinished(kWaitMs);
    const QStringList lines = QString::fromUtf8(watch.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString drive1 = QStringLiteral("PC1: %1, label \"\", 0 sectors, %2 unsaved");
    // The watch's status first, then each change as it came.
    const QStringList changes = {QStringLiteral("PC1: empty"), drive1.arg(workDisk).arg(0),
                                 drive1.arg(workDisk).arg(1),  drive1.arg(workDisk).arg(2),
                                 drive1.arg(workDisk).arg(0),  drive1.arg(workDisk).arg(1),
                                 drive1.arg(workDisk).arg(0),  QStringLiteral("PC1: empty")};
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^PC1: "))), changes);
    const QStringList deviceChanges = {QStringLiteral("device: H89LINK (Device Open OK)"),
                                       QStringLiteral("device: none (Device Closed)"),
                                       QStringLiteral("device: H89LINK (Device Open OK)")};
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^device: "))), deviceChanges);
}

// The H89 writes to PC0 and PC1 without a pause while `dorvane ctl` saves PC0, loads PC1's own file
// again (its journal restored), unloads PC1 with a save and loads it once more. Each write either
// is refused (PC1 empty, or changed while the write's data came) or acknowledged, and once the
// program is killed, each acknowledged one is in the drive's file or its journal: none lost, none
// in the other disk.
void ControlTest::driveOperationsWhileTheH89Writes()
{
    const QByteArray system = patternedDisk(102400);
    const QString systemDisk = writeDisk(QStringLiteral("system.h8d"), system);
    const QByteArray blank(102400, '\0');
    const QString workDisk = writeDisk(QStringLiteral("work.h8d"), blank);

    // Sectors 1 to 160 of both drives, each written once (a write lost would not be hidden by a
    // later one), 2 ms apart, played from a thread of the H89's own, so that it writes while the
    // window's thread carries out the operations.
    struct Write
    {
        int unit, sector, fill;
    };
    QList<Write> writes;
    for (int sector = 1; sector <= 160; ++sector)
        for (int unit = 0; unit < 2; ++unit)
            writes.append({unit, sector, (sector * 5 + unit * 131) % 256});
    QStringList script;
    for (const Write &write : writes)
        script
            << QStringLiteral("w %1 %2 %3; z 2").arg(write.unit).arg(write.sector).arg(write.fill);
    child.environment.insert(QStringLiteral("DORVANE_TEST_UNPACED"), QStringLiteral("1"));
    QProcess program;
    // Its account of some 320 writes, which nobody reads while ctl runs, would fill a pipe.
    program.setStandardErrorFile(path(QStringLiteral("program.err")));
    start(program, {"--pc0", systemDisk, "--pc1", workDisk}, script.join("; ") + "; s");

    // Each as soon as the one before is done, the H89 writing throughout.
    const QList<QStringList> operations = {{"save", "0"},
                                           {"load", "1", "work.h8d", "--restore"},
                                           {"unload", "1", "--save"},
                                           {"load", "1", "work.h8d"},
                                           {"save", "0"}};
    for (const QStringList &operation : operations) {
        const Ctl done = ctl(operation);
        QVERIFY2(done.exitCode == 0, qPrintable(operation.join(' ') + ": " + done.err));
    }
    const QByteArray report = waitForReport();
    // The power fails now: what was acknowledged is in the drive's file or in its journal, which
    // the next Dorvane restores.
    program.kill();
    program.waitForFinished(kWaitMs);
    QProcess again;
    start(again, {}, QString());
    for (const QString &disk : {QStringLiteral("0 system.h8d"), QStringLiteral("1 work.h8d")}) {
        const Ctl loaded = ctl(QStringList{"load"} + disk.split(' ') + QStringList{"--restore"});
        QVERIFY2(loaded.exitCode == 0, qPrintable(loaded.err));
        QCOMPARE(ctl({"save", disk.left(1)}).exitCode, 0);
    }

    // The program's replies in order: an acknowledged write has statusOk twice, a refused one a
    // single other status (or statusOk and then another).
    QList<QByteArray> replies;
    for (const QByteArray &line : report.split('\n'))
        if (line.startsWith("write "))
            replies.append(QByteArray::fromHex(line.mid(6)));
    QByteArray expected[2] = {system, blank};
    int acknowledged[2] = {0, 0};
    int next = 0;
    for (const Write &write : writes) {
        QVERIFY(next < replies.size());
        if (replies[next++] != H89Packets::statusOk())
            continue;
        QVERIFY(next < replies.size());
        if (replies[next++] != H89Packets::statusOk())
            continue;
        expected[write.unit].replace(write.sector * 256, 256, sectorFrom(write.fill));
        ++acknowledged[write.unit];
    }
    QCOMPARE(next, replies.size());
    // PC0 was never out of its drive.
    QCOMPARE(acknowledged[0], int(writes.size() / 2));
    QVERIFY(acknowledged[1] > 0);
    const QString files[2] = {systemDisk, workDisk};
    for (int unit = 0; unit < 2; ++unit) {
        QFile file(files[unit]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The patterned disk's label gives no volume size to believe: its save writes the
        // largest disk, the first bytes of which are the disk loaded.
        QCOMPARE(file.read(expected[unit].size()).toHex(), expected[unit].toHex());
    }
    stop(again);
}

void ControlTest::unloadWhoseSaveFails()
{
    const QString workDisk = writeDisk(QStringLiteral("work.h8d"), QByteArray(102400, '\0'));
    QProcess program;
    start(program, {"--pc1", workDisk}, QStringLiteral("w 1 3 16; s"));
    waitForReport();
    // The drive's own file can no longer be written: a folder stands in its place.
    QVERIFY(QFile::remove(workDisk));
    QVERIFY(QDir().mkdir(workDisk));

    const Ctl unload = ctl({"unload", "1", "--save"});
    QCOMPARE(unload.exitCode, 1);
    QVERIFY2(unload.err.startsWith(
                 QStringLiteral("PC1: the image was not saved to %1: ").arg(workDisk)) &&
                 unload.err.endsWith(QStringLiteral(". It stays loaded.\n")),
             qPrintable(unload.err));
    const QJsonObject pc1 = status().value(QStringLiteral("drives")).toArray().at(1).toObject();
    QCOMPARE(pc1.value(QStringLiteral("state")).toString(), "loaded");
    QCOMPARE(pc1.value(QStringLiteral("unsaved")).toInt(), 1);
    stop(program);
}

void ControlTest::badRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("closed");

    QTest::newRow("oversized line") << QByteArray(64 * 1024 + 1, 'x') + '\n'
                                    << "error"
                                    << "a request line is longer than 65536 bytes" << true;
    QTest::newRow("oversized, no newline yet")
        << QByteArray(200 * 1024, ' ') << "error"
        << "a request line is longer than 65536 bytes" << true;
    QTest::newRow("malformed JSON") << QByteArray("{\"command\": \"status\"\n") << "error"
                                    << "not JSON: unterminated string" << false;
    QTest::newRow("not an object") << QByteArray("[\"status\"]\n") << "error"
                                   << "a request is a JSON object" << false;
    QTest::newRow("unknown command") << QByteArray("{\"command\": \"format\"}\n") << "error"
                                     << "unknown command \"format\"" << false;
    QTest::newRow("wrong drive number")
        << QByteArray("{\"command\": \"protect\", \"drive\": 4, \"on\": true}\n") << "error"
        << "\"drive\" must be a drive number 0-3" << false;
    QTest::newRow("drive not a whole number")
        << QByteArray("{\"command\": \"unload\", \"drive\": 0.5}\n") << "error"
        << "\"drive\" must be a drive number 0-3" << false;
    QTest::newRow("relative file")
        << QByteArray("{\"command\": \"load\", \"drive\": 1, \"file\": \"disk.h8d\"}\n") << "error"
        << "\"file\" must be an absolute path" << false;
    QTest::newRow("file that does not exist")
        << QByteArray("{\"command\": \"load\", \"drive\": 1, \"file\": \"/nonexistent/x.h8d\"}\n")
        << "refused"
        << "PC1: no such file: /nonexistent/x.h8d" << false;
    QTest::newRow("disk already in another drive")
        << QByteArray("{\"command\": \"load\", \"drive\": 2, \"file\": \"DISK\"}\n") << "refused"
        << "PC2: system.h8d is already in PC0." << false;
}

void ControlTest::badRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(bool, closed);
    const QString systemDisk = writeDisk(QStringLiteral("system.h8d"), patternedDisk(102400));
    request.replace("DISK", systemDisk.toUtf8());

    // The H89 reads all along; the bad request comes while it does.
    QProcess program;
    startReading(program, systemDisk);

    RawClient client(socketPath());
    QVERIFY(client.connected);
    // The server may close the connection before an oversized line has all gone.
    const qint64 sent = client.send(request);
    QVERIFY(closed ? sent != 0 : sent == request.size());
    const QJsonObject reply = json(client.line());
    QCOMPARE(reply.value(QStringLiteral("ok")), QJsonValue(false));
    QCOMPARE(reply.value(key).toString(), text);
    if (closed) {
        QVERIFY(client.readToEnd());
    } else {
        // The same connection serves the next request.
        QCOMPARE(client.send("{\"command\": \"status\"}\n"), qint64(22));
        QCOMPARE(json(client.line()).value(QStringLiteral("ok")), QJsonValue(true));
    }

    // The H89 was served all of its reads, and the drives are as they were.
    waitForReport();
    const QJsonObject served = status();
    QCOMPARE(served.value(QStringLiteral("reads")).toInt(), 40);
    const QJsonArray drives = served.value(QStringLiteral("drives")).toArray();
    QCOMPARE(drives.at(0).toObject().value(QStringLiteral("file")).toString(), systemDisk);
    QCOMPARE(drives.at(1).toObject().value(QStringLiteral("state")).toString(), "empty");
    QCOMPARE(drives.at(2).toObject().value(QStringLiteral("state")).toString(), "empty");
    stop(program);
}

void ControlTest::clientThatNeverReadsIsDropped()
{
    const QString systemDisk = writeDisk(QStringLiteral("system.h8d"), patternedDisk(102400));
    QProcess program;
    startReading(program, systemDisk);

    // Far more replies than any bound would let wait: about 20 MB of status.
    RawClient client(socketPath());
    QVERIFY(client.connected);
    QByteArray requests;
    for (int i = 0; i < 40000; ++i)
        requests += "{\"command\":\"status\"}\n";
    const qint64 sent = client.send(requests);
    QVERIFY2(sent == -1 || sent < requests.size(), "the server went on taking requests");
    // Another client is served meanwhile, and so is the H89.
    QCOMPARE(ctl({"status"}).exitCode, 0);
    waitForReport();
    QCOMPARE(status().value(QStringLiteral("reads")).toInt(), 40);
    stop(program);
    QVERIFY(program.readAllStandardError().contains("Control connection dropped: "));
}

void ControlTest::otherUsersAreRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to connect as a second user");
    QProcess program;
    start(program, {}, QStringLiteral("s"));
    // Only the socket's own permissions and the folder's keep another user out; opened up here,
    // the server's check of the peer is what is left.
    for (const QString &folderOnTheWay : {child.root(), path("run"), path("run/dorvane")})
        QVERIFY(::chmod(QFile::encodeName(folderOnTheWay).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(socketPath()).constData(), 0777) == 0);

    const QByteArray name = QFile::encodeName(socketPath());
    const pid_t child = ::fork();
    if (child == 0) {
        // As nobody: connects, asks, and exits 0 only when the server answered.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(11);
        const char request[] = "{\"command\":\"status\"}\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0)
            ::_exit(12);
        char reply[64];
        ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 0 : 13);
    }
    int childStatus = 0;
    QCOMPARE(::waitpid(child, &childStatus, 0), child);
    QVERIFY(WIFEXITED(childStatus));
    QCOMPARE(WEXITSTATUS(childStatus), 13);
    QCOMPARE(ctl({"status"}).exitCode, 0);
    stop(program);
    QVERIFY(program.readAllStandardError().contains("Control connection of user 65534 refused"));
}

void ControlTest::loadWithAWaitingJournal_data()
{
    QTest::addColumn<QStringList>("option");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("unsaved");

    QTest::newRow("no choice") << QStringList() << 1
                               << "PC1: 2 sector writes from the H89 to work.h8d were never "
                                  "saved: give --restore or --discard\n"
                               << -1;
    QTest::newRow("--restore") << QStringList{"--restore"} << 0 << QString() << 2;
    QTest::newRow("--discard") << QStringList{"--discard"} << 0 << QString() << 0;
}

void ControlTest::loadWithAWaitingJournal()
{
    QFETCH(QStringList, option);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QFETCH(int, unsaved);
    const QString workDisk = writeDisk(QStringLiteral("work.h8d"), QByteArray(102400, '\0'));

    // Killed with two of the H89's writes unsaved: its journal waits, and so does its socket.
    QProcess killed;
    start(killed, {"--pc1", workDisk}, QStringLiteral("w 1 3 16; w 1 4 32; s"));
    waitForReport();
    killed.kill();
    killed.waitForFinished(kWaitMs);
    QVERIFY(QFileInfo::exists(socketPath()));

    QProcess program;
    start(program, {}, QStringLiteral("s"));
    const Ctl load = ctl(QStringList{"load", "1", workDisk} + option);
    QCOMPARE(load.err, err);
    QCOMPARE(load.exitCode, exitCode);
    const QJsonObject pc1 = status().value(QStringLiteral("drives")).toArray().at(1).toObject();
    if (unsaved < 0) {
        // Refused: nothing changed.
        QCOMPARE(pc1.value(QStringLiteral("state")).toString(), "empty");
    } else {
        QCOMPARE(pc1.value(QStringLiteral("state")).toString(), "loaded");
        QCOMPARE(pc1.value(QStringLiteral("unsaved")).toInt(), unsaved);
    }
    stop(program);
    QVERIFY(program.readAllStandardError().contains(
        "was left by a Dorvane no longer running; taken over"));
}

void ControlTest::secondDorvaneRunsWithoutASocket()
{
    const QString systemDisk = writeDisk(QStringLiteral("system.h8d"), patternedDisk(102400));
    QProcess first;
    start(first, {"--pc0", systemDisk}, QStringLiteral("s"));
    QProcess second;
    start(second, {"--headless"}, QStringLiteral("s"), false);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += second.readAllStandardError()).contains("Another Dorvane"),
                             kWaitMs);
    // The first still answers, the second is no client's.
    const QJsonObject pc0 = status().value(QStringLiteral("drives")).toArray().at(0).toObject();
    QCOMPARE(pc0.value(QStringLiteral("file")).toString(), systemDisk);
    stop(second);
    said += second.readAllStandardError();
    const QStringList lines =
        QString::fromUtf8(said).split(QLatin1Char('\n')).filter(QStringLiteral("control socket"));
    QCOMPARE(lines, QStringList{QStringLiteral("Another Dorvane is listening on %1; this one runs "
                                               "without a control socket")
                                    .arg(socketPath())});
    QCOMPARE(ctl({"status"}).exitCode, 0);
    stop(first);
}

void ControlTest::noDorvaneRunning()
{
    const Ctl run = ctl({"status"});
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(run.err,
             QStringLiteral("dorvane ctl: no Dorvane is running (no control socket at %1)\n")
                 .arg(socketPath()));
    const Ctl usage = ctl({"load", "4", "disk.h8d"});
    QCOMPARE(usage.exitCode, 2);
    QVERIFY(usage.err.startsWith(QStringLiteral("dorvane ctl: '4' is not a drive number 0-3\n")));
}

void ControlTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("text");

    QTest::newRow("no command") << QStringList{"--json"} << "no command given";
    QTest::newRow("unknown command") << QStringList{"format", "0"} << "unknown command 'format'";
    QTest::newRow("status with an argument")
        << QStringList{"status", "0"} << "status takes no arguments";
    QTest::newRow("load without a file")
        << QStringList{"load", "1"} << "load N FILE [--restore | --discard]";
    QTest::newRow("load with neither choice")
        << QStringList{"load", "1", "disk.h8d", "--keep"}
        << "load: '--keep' is neither --restore nor --discard";
    QTest::newRow("unload of no drive")
        << QStringList{"unload", "PC1"} << "'PC1' is not a drive number 0-3";
    QTest::newRow("unload with neither choice")
        << QStringList{"unload", "1", "--restore"}
        << "unload: '--restore' is neither --save nor --discard";
    QTest::newRow("save of two drives") << QStringList{"save", "0", "1"} << "save N | save all";
    QTest::newRow("save-as without a file") << QStringList{"save-as", "0"} << "save-as N FILE";
    QTest::newRow("save-as of no drive")
        << QStringList{"save-as", "all", "disk.h8d"} << "'all' is not a drive number 0-3";
    QTest::newRow("protect neither on nor off")
        << QStringList{"protect", "0", "yes"} << "protect N on|off";
    QTest::newRow("protect of no drive")
        << QStringList{"protect", "9", "on"} << "'9' is not a drive number 0-3";
    QTest::newRow("new-blank of no size") << QStringList{"new-blank", "blank.h8d", "--size", "ss60"}
                                          << "new-blank FILE --size ss40|ds40|ss80|ds80";
    QTest::newRow("new-blank without a file") << QStringList{"new-blank", "--size", "ss40"}
                                              << "new-blank FILE --size ss40|ds40|ss80|ds80";
    QTest::newRow("files of two drives") << QStringList{"files", "0", "1"} << "files N";
    QTest::newRow("device without a serial")
        << QStringList{"device"} << "device SERIAL | auto | close";
}

void ControlTest::usageErrors()
{
    QFETCH(QStringList, words);
    QFETCH(QString, text);
    // Told before any connection is tried: no Dorvane runs here.
    const Ctl run = ctl(words);
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(
        run.err,
        QStringLiteral("dorvane ctl: %1\n(dorvane ctl --help lists the commands)\n").arg(text));
}

void ControlTest::filesOfADiskInMemory()
{
    // A real HDOS 2.0 disk whose second directory block (sectors 136 and 137) the H89 overwrites
    // in part, its footer included: the listing of the disk in memory ends there, while its file
    // still lists all 21 files.
    const QString disk = writeDisk(QStringLiteral("utilities.h8d"),
                                   realDisk(QStringLiteral("885-1090_HDOS_Utilities.h8d")));
    QVERIFY(!disk.isEmpty());
    QProcess program;
    start(program, {"--pc0", disk}, QStringLiteral("s; w 0 137 16; s"));
    waitForReport();

    const Ctl listed = ctl({"files", "0"});
    QCOMPARE(listed.exitCode, 0);
    QStringList lines = listed.out.split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QStringLiteral("HDOS 2.0 disk \"MISC. HDOS UTILITIES  HUG P/N "
                                            "885-1090\": 400 sectors, 0 sectors free"));
    QCOMPARE(lines.size(), 1 + 21 + 1);
    QCOMPARE(lines.value(20),
             QStringLiteral("GRT.SYS          1 sector   1981-10-15  1981-10-15  SLWC"));

    go();
    waitForReport();
    const Ctl written = ctl({"--json", "files", "0"});
    QCOMPARE(written.exitCode, 0);
    const QJsonObject listing = json(written.out.toUtf8())
                                    .value(QStringLiteral("result"))
                                    .toObject()
                                    .value(QStringLiteral("listing"))
                                    .toObject();
    QCOMPARE(listing.value(QStringLiteral("image")).toString(), disk);
    QCOMPARE(listing.value(QStringLiteral("files")).toArray().size(), 18);
    const QJsonArray problems = listing.value(QStringLiteral("problems")).toArray();
    QCOMPARE(problems.size(), 1);
    // The footer's bytes 507-509 are the H89's 251st to 253rd: 11, 12 and 13.
    QCOMPARE(problems.at(0).toString(),
             QStringLiteral("the directory block at sector 136 is damaged (its footer holds "
                            "entry length 11 and sector 3340); the listing stops there"));
    const Ctl text = ctl({"files", "0"});
    QVERIFY(text.out.endsWith(QStringLiteral("; the listing stops there\n")));

    const Ctl empty = ctl({"files", "2"});
    QCOMPARE(empty.exitCode, 1);
    QCOMPARE(empty.err, QStringLiteral("PC2 holds no disk\n"));
    QCOMPARE(ctl({"files", "4"}).exitCode, 2);
    stop(program);
}

QTEST_GUILESS_MAIN(ControlTest)
#include "tst_control.moc"
