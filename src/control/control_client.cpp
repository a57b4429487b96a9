/*
 * Turns the words of `dorvane ctl` into one JSON request, sends it over the local socket of the
 * running Dorvane and prints what comes back, ending in an exit code. controlRequest() picks the
 * reader for the command, and each reader checks the words and fills the request, so a usage error
 * is found before any connection is made. printReplies() then takes the answer line by line
 * through nextLine(): one line for most commands, an open-ended stream for watch. readableReply()
 * turns a line into text unless --json asked for it raw. The http-token command needs no socket
 * and is answered apart from this path.
 */
#include "control/control_client.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <cstdio>

#include "control/control_commands.h"
#include "control/control_protocol.h"
#include "control/control_server.h"
#include "log/one_line.h"
#include "web/web_access.h"

namespace {

// In milliseconds. It limits the wait for the connection only; the wait for a reply has no limit.
constexpr int kConnectWaitMs = 2000;

// The readers below repeat the forms of their commands in their error texts, and the exit codes
// stand here in words, so a change to either has to be made in both places. The text is converted
// as Latin-1.
const char kUsage[] =
    "Usage: dorvane ctl [--json] COMMAND [ARGUMENTS]\n"
    "Asks the Dorvane running for this user (window or --headless) through its control socket,\n"
    "$XDG_RUNTIME_DIR/dorvane/control.sock.\n"
    "\n"
    "Commands:\n"
    "  status                          each drive's file, label, sectors, unsaved sectors and\n"
    "                                  protection; the device; the reads and writes served\n"
    "  load N FILE [--restore | --discard]\n"
    "                                  load FILE into drive N (0-3); a journal of writes the file\n"
    "                                  lacks is restored or discarded (neither: refused)\n"
    "  unload N [--save | --discard]   empty drive N; unsaved writes are saved to the drive's own\n"
    "                                  file first or discarded (neither: refused)\n"
    "  save N | save all               save drive N, or every drive with unsaved writes, to its\n"
    "                                  own file\n"
    "  save-as N FILE                  save drive N to FILE, which it then refers to\n"
    "  protect N on|off                refuse the H89's writes to drive N, or take them again\n"
    "  new-blank FILE --size SIZE      write a blank image: SIZE ss40 (102,400 bytes), ds40 or\n"
    "                                  ss80 (204,800 bytes), ds80 (409,600 bytes)\n"
    "  devices                         the FTDI devices attached\n"
    "  device SERIAL | auto | close    open the device SERIAL, or the only one attached; or close\n"
    "                                  the open device\n"
    "  watch                           one line per change of a drive or the device, until\n"
    "                                  interrupted\n"
    "  files N                         the HDOS or CP/M files of the disk in drive N as it is in\n"
    "                                  memory, the H89's unsaved writes included, as dorvane "
    "files\n"
    "                                  lists them\n"
    "  http-token                      the web page's access token (for --http on an address\n"
    "                                  other than 127.0.0.1 or ::1), read from the state folder\n"
    "\n"
    "--json prints the reply (and watch's lines) as the JSON objects the socket sends.\n"
    "Exit codes: 0 done, 1 refused (the reason on standard error), 2 usage error, 3 no Dorvane\n"
    "running.\n";

// Takes exactly one character from 0 to 3 and stores it as a number: "2" gives 2, while "02", "-1"
// and "4" are turned down. `request` is left as it was when the word is no drive.
bool driveNumber(const QString &word, QJsonObject &request)
{
    if (word.size() != 1 || word[0] < QLatin1Char('0') || word[0] > QLatin1Char('3'))
        return false;
    request.insert(QStringLiteral("drive"), word[0].unicode() - '0');
    return true;
}

// A relative name is resolved here because the running Dorvane has a working directory of its own:
// "a.h8d" typed in /tmp must go out as "/tmp/a.h8d". The file need not exist.
QString absolute(const QString &file)
{
    return QFileInfo(file).absoluteFilePath();
}

// Prints the drive object wherever it turns up: in a status, an event or a command's result. Names
// and labels go through asOneLine() so that each drive keeps to one line.
QString driveLine(const QJsonObject &drive)
{
    QString line = QStringLiteral("PC%1: ").arg(drive.value(QStringLiteral("drive")).toInt());
    const QString file = drive.value(QStringLiteral("file")).toString();
    const QString state = drive.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("empty"))
        line += QStringLiteral("empty");
    else if (state != QLatin1String("loaded"))
        line += QStringLiteral("%1 not loaded").arg(asOneLine(file));
    else
        line +=
            QStringLiteral("%1, label \"%2\", %3 sectors, %4 unsaved")
                .arg(asOneLine(file), asOneLine(drive.value(QStringLiteral("label")).toString()))
                .arg(drive.value(QStringLiteral("sectors")).toInt())
                .arg(drive.value(QStringLiteral("unsaved")).toInt());
    if (drive.value(QStringLiteral("protected")).toBool())
        line += QStringLiteral(", write-protected");
    return line;
}

// For example "device: none" when both serial and state are empty, or the serial followed by the
// state in brackets.
QString deviceLine(const QJsonObject &device)
{
    const QString serial = device.value(QStringLiteral("serial")).toString();
    const QString state = device.value(QStringLiteral("state")).toString();
    QString line = QStringLiteral("device: %1")
                       .arg(serial.isEmpty() ? QStringLiteral("none") : asOneLine(serial));
    if (!state.isEmpty())
        line += QStringLiteral(" (%1)").arg(asOneLine(state));
    return line;
}

// One line per drive, one for the device, one for the totals. The counts for single drives in the
// reply's "served" list are seen only with --json.
QString statusLines(const QJsonObject &status)
{
    QStringList lines;
    for (const QJsonValue &drive : status.value(QStringLiteral("drives")).toArray())
        lines << driveLine(drive.toObject());
    lines << deviceLine(status.value(QStringLiteral("device")).toObject());
    // Read as 64-bit numbers: these counters grow for as long as Dorvane runs, and toInt() would
    // give 0 for a value beyond the int range.
    lines << QStringLiteral("served: %1 reads, %2 writes")
                 .arg(status.value(QStringLiteral("reads")).toInteger())
                 .arg(status.value(QStringLiteral("writes")).toInteger());
    return lines.join(QLatin1Char('\n'));
}

// An empty text prints nothing at all, not even an empty line. The flush makes each line of a
// watch reach a pipe at once instead of waiting in the buffer.
void print(FILE *to, const QString &text)
{
    if (text.isEmpty())
        return;
    std::fprintf(to, "%s\n", qUtf8Printable(text));
    std::fflush(to);
}

// Each reader below puts what a command's words ask into `request` and returns what is wrong
// with them, empty when nothing is.

QString notADrive(const QString &word)
{
    return QStringLiteral("'%1' is not a drive number 0-3").arg(word);
}

// The option must come last. Without it the request has no "journal" key, which leaves it to
// Dorvane to refuse the load if writes are waiting.
QString readLoad(const QStringList &arguments, QJsonObject &request)
{
    const int count = int(arguments.size());
    if (count < 2 || count > 3)
        return QStringLiteral("load N FILE [--restore | --discard]");
    if (!driveNumber(arguments[0], request))
        return notADrive(arguments[0]);
    request.insert(QStringLiteral("file"), absolute(arguments[1]));
    if (count == 3) {
        if (arguments[2] != QLatin1String("--restore") &&
            arguments[2] != QLatin1String("--discard"))
            return QStringLiteral("load: '%1' is neither --restore nor --discard")
                .arg(arguments[2]);
        // mid(2) drops the two dashes, so "--restore" is sent as "restore".
        request.insert(QStringLiteral("journal"), arguments[2].mid(2));
    }
    return QString();
}

QString readUnload(const QStringList &arguments, QJsonObject &request)
{
    const int count = int(arguments.size());
    if (count < 1 || count > 2)
        return QStringLiteral("unload N [--save | --discard]");
    if (!driveNumber(arguments[0], request))
        return notADrive(arguments[0]);
    if (count == 2) {
        if (arguments[1] != QLatin1String("--save") && arguments[1] != QLatin1String("--discard"))
            return QStringLiteral("unload: '%1' is neither --save nor --discard").arg(arguments[1]);
        // Sent as "save" or "discard"; with no option the key is absent and no choice is made on
        // the user's behalf.
        request.insert(QStringLiteral("unsaved"), arguments[1].mid(2));
    }
    return QString();
}

// save, save-as, protect and files: a drive, and what else each takes.
QString readDriveCommand(const QString &command, const QStringList &arguments, QJsonObject &request)
{
    const int count = int(arguments.size());
    if (command == QLatin1String("save")) {
        if (count != 1)
            return QStringLiteral("save N | save all");
        // "drive" carries the word "all" in this one case and a number in every other.
        if (arguments[0] == QLatin1String("all"))
            request.insert(QStringLiteral("drive"), QStringLiteral("all"));
        else if (!driveNumber(arguments[0], request))
            return notADrive(arguments[0]);
    } else if (command == QLatin1String("save-as")) {
        if (count != 2)
            return QStringLiteral("save-as N FILE");
        if (!driveNumber(arguments[0], request))
            return notADrive(arguments[0]);
        request.insert(QStringLiteral("file"), absolute(arguments[1]));
    } else if (command == QLatin1String("protect")) {
        if (count != 2 ||
            (arguments[1] != QLatin1String("on") && arguments[1] != QLatin1String("off")))
            return QStringLiteral("protect N on|off");
        if (!driveNumber(arguments[0], request))
            return notADrive(arguments[0]);
        request.insert(QStringLiteral("on"), arguments[1] == QLatin1String("on"));
    } else {
        // The branch for files, reached because readArguments() passes just four commands here. A
        // fifth one sent this way would need a branch of its own above.
        if (count != 1)
            return QStringLiteral("files N");
        if (!driveNumber(arguments[0], request))
            return notADrive(arguments[0]);
    }
    return QString();
}

// The option may stand before or after the file. From "--size ds40 a.h8d" the option is found at
// 0, the name is "ds40", and removing both words leaves the file alone.
QString readNewBlank(const QStringList &arguments, QJsonObject &request)
{
    QStringList rest = arguments;
    const qsizetype size = rest.indexOf(QStringLiteral("--size"));
    // Also catches --size as the last word, where there is no name to read after it.
    if (size < 0 || size + 1 >= rest.size())
        return QStringLiteral("new-blank FILE --size ss40|ds40|ss80|ds80");
    const QString name = rest[size + 1];
    rest.remove(size, 2);
    bool known = false;
    for (const char *each : kBlankSizeNames)
        known = known || name == QLatin1String(each);
    // Anything left besides one file name is a usage error, a second --size included, since only
    // the first pair was removed.
    if (!known || rest.size() != 1)
        return QStringLiteral("new-blank FILE --size ss40|ds40|ss80|ds80");
    request.insert(QStringLiteral("file"), absolute(rest[0]));
    request.insert(QStringLiteral("size"), name);
    return QString();
}

// Sends each command to its reader and returns the reader's complaint. The command's name is
// already in `request`, so status, devices and watch have nothing to add.
QString readArguments(const QString &command, const QStringList &arguments, QJsonObject &request)
{
    if (command == QLatin1String("status") || command == QLatin1String("devices") ||
        command == QLatin1String("watch")) {
        if (!arguments.isEmpty())
            return QStringLiteral("%1 takes no arguments").arg(command);
        return QString();
    }
    if (command == QLatin1String("load"))
        return readLoad(arguments, request);
    if (command == QLatin1String("unload"))
        return readUnload(arguments, request);
    if (command == QLatin1String("save") || command == QLatin1String("save-as") ||
        command == QLatin1String("protect") || command == QLatin1String("files"))
        return readDriveCommand(command, arguments, request);
    if (command == QLatin1String("new-blank"))
        return readNewBlank(arguments, request);
    if (command == QLatin1String("device")) {
        if (arguments.size() != 1)
            return QStringLiteral("device SERIAL | auto | close");
        // Not checked here: "auto", "close" and a serial number go out alike, and the running
        // Dorvane decides what the word means.
        request.insert(QStringLiteral("which"), arguments[0]);
        return QString();
    }
    return QStringLiteral("unknown command '%1'").arg(command);
}

// `dorvane ctl http-token`: the token is kept in the state folder, which only this user
// reaches, so no Dorvane need run.
int printAccessToken()
{
    QString error;
    const QByteArray token = WebAccess::readToken(&error);
    // An empty token has two causes: with an error text it could not be read, without one none has
    // been made yet. Both end with the refused code.
    if (token.isEmpty()) {
        print(stderr, error.isEmpty() ? QStringLiteral("No web access token is made yet: "
                                                       "Dorvane makes %1 when it first "
                                                       "serves the page on an address "
                                                       "other than 127.0.0.1 or ::1")
                                            .arg(WebAccess::tokenPath())
                                      : error);
        return kCtlRefused;
    }
    // The token stands alone on standard output, so a script can capture it as it is.
    print(stdout, QString::fromLatin1(token));
    return kCtlDone;
}

// False, with the socket looked for named on standard error, when no Dorvane answers there.
bool connectToDorvane(QLocalSocket &socket)
{
    // An empty path means there is no place to look for the socket; the connection is then not
    // tried and the message names the usual place in its general form.
    QString path = ControlServer::socketPath();
    if (!path.isEmpty()) {
        socket.connectToServer(path);
        socket.waitForConnected(kConnectWaitMs);
    }
    // One test for all outcomes: a socket that was never connected, was turned down or ran out of
    // time is not in the connected state.
    if (socket.state() == QLocalSocket::ConnectedState)
        return true;
    if (path.isEmpty())
        path = QStringLiteral("$XDG_RUNTIME_DIR/dorvane/control.sock");
    std::fprintf(stderr, "dorvane ctl: no Dorvane is running (no control socket at %s)\n",
                 qUtf8Printable(path));
    return false;
}

// The server's next line, without its newline; false once the connection has ended with no
// whole line left.
bool nextLine(QLocalSocket &socket, QByteArray &pending, QByteArray &line)
{
    // `pending` must be kept between calls, as one read may bring several lines or part of one.
    // With "a\nb" in it, the call returns "a" and leaves "b" to be completed by the next read.
    for (;;) {
        const qsizetype end = pending.indexOf('\n');
        if (end >= 0) {
            line = pending.left(end);
            pending.remove(0, end + 1);
            return true;
        }
        // A closed connection is not the end while bytes are still unread. Once they are used up,
        // a last piece without a newline is dropped.
        if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
            return false;
        // Waits without a time limit, as a watch may be silent for hours. When the wait fails, the
        // bytes are counted once more, because data can arrive together with the close.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(-1) &&
            socket.bytesAvailable() == 0)
            return false;
        pending += socket.readAll();
    }
}

// The exit code of a first reply that is not ok, its reason told on standard error.
int printFailure(const QJsonObject &reply)
{
    // "refused" means the command was understood but not carried out; any other failure is read
    // from "error" and ends as a usage error.
    if (reply.contains(QStringLiteral("refused"))) {
        print(stderr, reply.value(QStringLiteral("refused")).toString());
        return kCtlRefused;
    }
    std::fprintf(stderr, "dorvane ctl: %s\n",
                 qUtf8Printable(reply.value(QStringLiteral("error")).toString()));
    return kCtlUsage;
}

// The reply first; after a watch, its events until the server or the user ends it. Returns the
// exit code.
int printReplies(QLocalSocket &socket, const QString &command, bool json)
{
    // True until one reply has been dealt with. It tells the reply apart from a watch's events,
    // and a connection that ended in silence from one that ended after an answer.
    bool first = true;
    QByteArray pending;
    QByteArray line;
    while (nextLine(socket, pending, line)) {
        const QJsonObject reply = QJsonDocument::fromJson(line).object();
        // Printed as received and before the check below, so with --json a failed reply appears on
        // standard output too, while its reason goes to standard error.
        if (json)
            print(stdout, QString::fromUtf8(line));
        // Only the reply is tested for "ok"; the lines after it are events.
        if (first && !reply.value(QStringLiteral("ok")).toBool())
            return printFailure(reply);
        if (!json)
            print(stdout, readableReply(command, reply));
        // Other commands end with their reply instead of waiting for the server to close the
        // connection.
        if (first && command != QLatin1String("watch"))
            return kCtlDone;
        first = false;
    }
    if (first) {
        std::fprintf(stderr, "dorvane ctl: Dorvane closed the connection without a reply\n");
        return kCtlRefused;
    }
    // Reached by a watch whose connection has ended after its reply, which counts as done.
    return kCtlDone;
}

} // namespace

QString controlUsage()
{
    return QString::fromLatin1(kUsage);
}

// Returns an empty object on failure, with the reason in `error`; a good request has at least its
// "command" key, so the two cannot be confused. `json` and `error` are written through without a
// test and must not be null.
QJsonObject controlRequest(const QStringList &given, bool *json, QString *error)
{
    // --json is taken out wherever it stands, before the words are counted, so "--json status" and
    // "status --json" are the same request.
    QStringList words = given;
    *json = words.removeAll(QStringLiteral("--json")) > 0;
    // value(0) gives an empty string for an empty list, where an index would be out of range.
    const QString command = words.value(0);
    if (command.isEmpty()) {
        *error = QStringLiteral("no command given");
        return QJsonObject();
    }
    QJsonObject request{{QStringLiteral("command"), command}};
    const QString wrong = readArguments(command, words.mid(1), request);
    if (!wrong.isEmpty()) {
        *error = wrong;
        return QJsonObject();
    }
    return request;
}

// Goes by the event first, then by the command, and last by the shape of the result, so a command
// that returns a drive or a device needs no case of its own.
QString readableReply(const QString &command, const QJsonObject &reply)
{
    const QString event = reply.value(QStringLiteral("event")).toString();
    if (event == QLatin1String("drive"))
        return driveLine(reply);
    if (event == QLatin1String("device"))
        return deviceLine(reply);
    const QJsonValue result = reply.value(QStringLiteral("result"));
    // A watch's first reply is laid out like a status; the lines after it carry an "event" and
    // were handled above.
    if (command == QLatin1String("status") || command == QLatin1String("watch"))
        return statusLines(result.toObject());
    // The last character is cut off because print() ends the output with a newline of its own.
    if (command == QLatin1String("files"))
        return result.toObject().value(QStringLiteral("text")).toString().chopped(1);
    if (command == QLatin1String("devices")) {
        QStringList lines;
        for (const QJsonValue &device : result.toArray()) {
            const QJsonObject each = device.toObject();
            QString line = asOneLine(each.value(QStringLiteral("serial")).toString());
            if (each.value(QStringLiteral("open")).toBool())
                line += QStringLiteral(" (open)");
            lines << line;
        }
        return lines.isEmpty() ? QStringLiteral("no FTDI device is attached")
                               : lines.join(QLatin1Char('\n'));
    }
    // Must come before the test for "state": a drive's object has both keys and would otherwise be
    // printed as a device.
    if (result.isObject() && result.toObject().contains(QStringLiteral("drive")))
        return driveLine(result.toObject());
    if (result.isObject() && result.toObject().contains(QStringLiteral("state")))
        return deviceLine(result.toObject());
    // The drives written by "save all". If there was nothing to save, the list is empty, the text
    // is empty and print() stays silent.
    if (result.isArray()) {
        QStringList lines;
        for (const QJsonValue &drive : result.toArray())
            lines << driveLine(drive.toObject());
        return lines.join(QLatin1Char('\n'));
    }
    // What is left is a plain sentence, such as the one new-blank returns; a result that is no
    // string gives an empty text.
    return result.toString();
}

int runControlClient(const QStringList &words)
{
    // Help is given wherever the option stands, even among words that would not make a valid
    // command.
    if (words.contains(QStringLiteral("--help")) || words.contains(QStringLiteral("-h"))) {
        print(stdout, controlUsage().trimmed());
        return kCtlDone;
    }
    if (words == QStringList{QStringLiteral("http-token")})
        return printAccessToken();
    bool json = false;
    QString error;
    const QJsonObject request = controlRequest(words, &json, &error);
    // Checked before connecting, so a mistyped command is reported as such even when no Dorvane is
    // running.
    if (request.isEmpty()) {
        std::fprintf(stderr, "dorvane ctl: %s\n(dorvane ctl --help lists the commands)\n",
                     qUtf8Printable(error));
        return kCtlUsage;
    }
    const QString command = request.value(QStringLiteral("command")).toString();

    QLocalSocket socket;
    if (!connectToDorvane(socket))
        return kCtlNotRunning;
    // The request is written once, in the form encode() gives it; from here on the client only
    // reads.
    socket.write(ControlProtocol::encode(request));
    socket.flush();
    return printReplies(socket, command, json);
}
