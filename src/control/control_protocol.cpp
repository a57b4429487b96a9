/*
 * Turns one request line into one reply object: answer() parses the JSON, answerCommand() finds
 * the command, and the ControlCommands implementation carries it out. A command's arguments are
 * read first through an Arguments object, which remembers the first mistake, and runIfValid()
 * makes the call only if there was none. A malformed request gets an "error" reply, while a
 * command that was carried to the implementation and turned down gets a "refused" one. Nothing is
 * kept between requests: a watch is only reported to the caller, through `watch`.
 */
#include "control/control_protocol.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

#include <optional>

#include "control/control_commands.h"
#include "protocol/packets.h"

namespace ControlProtocol {

namespace {

QJsonObject replyTo(const ControlReply &reply)
{
    // A command that is done but has nothing to tell still gets a "result", which is then a JSON
    // null.
    QJsonObject object{{QStringLiteral("ok"), reply.ok()}};
    if (reply.ok())
        object.insert(QStringLiteral("result"), reply.result);
    else
        object.insert(QStringLiteral("refused"), reply.refusal);
    if (!reply.waiting.isEmpty())
        object.insert(QStringLiteral("waiting"), reply.waiting);
    return object;
}

// The request's arguments, read with a text saying what is wrong with them.
class Arguments
{
public:
    explicit Arguments(const QJsonObject &request) : request(request) {}

    // Empty while all is well. The readers return a usable-looking value even after a mistake, so
    // only this tells whether their values may be used.
    QString error;

    int drive(bool allowAll = false)
    {
        const QJsonValue value = request.value(QStringLiteral("drive"));
        if (allowAll && value == QJsonValue(QStringLiteral("all")))
            return -1;
        // JSON numbers are doubles: 1.5 or 1e9 is no drive.
        const double number = value.toDouble(-1);
        // The range is tested before the cast, since converting a double beyond int's range is
        // undefined. 1.5 is in range but int(1.5) is 1, so the last test catches it; a missing
        // "drive" is no double.
        if (!value.isDouble() || !(number >= 0 && number < kDriveSlots) ||
            number != double(int(number))) {
            fail(allowAll ? QStringLiteral("\"drive\" must be a drive number 0-3 or \"all\"")
                          : QStringLiteral("\"drive\" must be a drive number 0-3"));
            return 0;
        }
        return int(number);
    }

    QString file()
    {
        // A missing "file" or one that is not a string reads as empty and gets the same error.
        const QString file = request.value(QStringLiteral("file")).toString();
        // The server's working folder is none of the client's business.
        if (file.isEmpty() || !QDir::isAbsolutePath(file))
            fail(QStringLiteral("\"file\" must be an absolute path"));
        return file;
    }

    // One of `names` (the index), absent (-1 when `optional`), or an error.
    int choice(const char *key, std::initializer_list<const char *> names, bool optional)
    {
        const QJsonValue value = request.value(QLatin1String(key));
        // Only a missing key counts as absent. An explicit null matches no name and is an error.
        if (value.isUndefined() && optional)
            return -1;
        int index = 0;
        // The match is exact, case included: "discard" among "restore" and "discard" gives 1.
        for (const char *name : names) {
            if (value == QJsonValue(QLatin1String(name)))
                return index;
            ++index;
        }
        QStringList quoted;
        for (const char *name : names)
            quoted << QStringLiteral("\"%1\"").arg(QLatin1String(name));
        fail(QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), quoted.join(" or ")));
        // Also the index of the first name, so `error` must be checked before the choice is acted
        // on.
        return 0;
    }

    bool flag(const char *key)
    {
        const QJsonValue value = request.value(QLatin1String(key));
        if (!value.isBool())
            fail(QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key)));
        return value.toBool();
    }

    QString text(const char *key)
    {
        const QString value = request.value(QLatin1String(key)).toString();
        if (value.isEmpty())
            fail(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
        return value;
    }

private:
    void fail(const QString &text)
    {
        // Later mistakes are dropped, so the order in which a command reads its arguments decides
        // which one the client is told.
        if (error.isEmpty())
            error = text;
    }
    // Not a copy: the request must outlive this object.
    const QJsonObject &request;
};

} // namespace

QJsonObject errorReply(const QString &text)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

QByteArray encode(const QJsonObject &object)
{
    // Compact JSON has no line breaks of its own and escapes those inside strings, so the newline
    // added here is the only one and ends the message.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

namespace {

// The command's reply, or the first thing wrong with its arguments, which were all read before.
template <typename Call> QJsonObject runIfValid(const Arguments &arguments, Call &&call)
{
    return arguments.error.isEmpty() ? replyTo(call()) : errorReply(arguments.error);
}

// Absent gives -1 and so None. A wrong value gives 0, which reads as Restore here, but
// runIfValid() then answers with the error and never loads.
JournalChoice journalChoice(Arguments &arguments)
{
    const int choice = arguments.choice("journal", {"restore", "discard"}, true);
    return choice == 0   ? JournalChoice::Restore
           : choice == 1 ? JournalChoice::Discard
                         : JournalChoice::None;
}

// As with journalChoice(), a wrong value comes out as the first choice, Save, and only the
// recorded error stops it.
UnsavedChoice unsavedChoice(Arguments &arguments)
{
    const int choice = arguments.choice("unsaved", {"save", "discard"}, true);
    return choice == 0   ? UnsavedChoice::Save
           : choice == 1 ? UnsavedChoice::Discard
                         : UnsavedChoice::None;
}

// The commands on one drive's image; empty for any other command.
std::optional<QJsonObject> answerDriveCommand(ControlCommands &commands, const QString &command,
                                              Arguments &arguments)
{
    if (command == QLatin1String("load")) {
        const int drive = arguments.drive();
        const QString file = arguments.file();
        const JournalChoice journal = journalChoice(arguments);
        return runIfValid(arguments, [&] { return commands.load(drive, file, journal); });
    }
    if (command == QLatin1String("unload")) {
        const int drive = arguments.drive();
        const UnsavedChoice unsaved = unsavedChoice(arguments);
        return runIfValid(arguments, [&] { return commands.unload(drive, unsaved); });
    }
    if (command == QLatin1String("save")) {
        // "all" becomes -1, which save() takes as every drive with unsaved writes.
        const int drive = arguments.drive(true);
        return runIfValid(arguments, [&] { return commands.save(drive); });
    }
    if (command == QLatin1String("save-as")) {
        const int drive = arguments.drive();
        const QString file = arguments.file();
        return runIfValid(arguments, [&] { return commands.saveAs(drive, file); });
    }
    if (command == QLatin1String("protect")) {
        const int drive = arguments.drive();
        const bool on = arguments.flag("on");
        return runIfValid(arguments, [&] { return commands.protect(drive, on); });
    }
    // Means "not one of these commands". A bad argument returns an error reply instead, so the
    // caller does not go on to call the command unknown.
    return std::nullopt;
}

QJsonObject answerCommand(ControlCommands &commands, const QJsonObject &request, bool *watch)
{
    const QString command = request.value(QStringLiteral("command")).toString();
    Arguments arguments(request);
    if (command == QLatin1String("status"))
        return replyTo(ControlReply::done(commands.status()));
    if (command == QLatin1String("devices"))
        return replyTo(ControlReply::done(commands.devices()));
    if (command == QLatin1String("watch")) {
        *watch = true;
        // The watcher gets the whole state first, to which the later change events apply.
        return replyTo(ControlReply::done(commands.status()));
    }
    if (std::optional<QJsonObject> reply = answerDriveCommand(commands, command, arguments))
        return *reply;
    if (command == QLatin1String("new-blank")) {
        const QString file = arguments.file();
        // The index is passed on as the size: "ds40" gives 1. It has no default, so a missing
        // "size" is an error.
        const int size = arguments.choice(
            "size",
            {kBlankSizeNames[0], kBlankSizeNames[1], kBlankSizeNames[2], kBlankSizeNames[3]},
            false);
        return runIfValid(arguments, [&] { return commands.newBlank(file, size); });
    }
    if (command == QLatin1String("files")) {
        const int drive = arguments.drive();
        return runIfValid(arguments, [&] { return commands.files(drive); });
    }
    if (command == QLatin1String("device")) {
        const QString which = arguments.text("which");
        return runIfValid(arguments, [&] { return commands.device(which); });
    }
    // Also reached when "command" is there but is not a string.
    if (command.isEmpty())
        return errorReply(QStringLiteral("the request names no \"command\""));
    return errorReply(QStringLiteral("unknown command \"%1\"").arg(command));
}

} // namespace

QJsonObject answer(ControlCommands &commands, const QByteArray &line, bool *watch)
{
    *watch = false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return errorReply(QStringLiteral("not JSON: %1").arg(parseError.errorString()));
    // Valid JSON can still be an array, such as [1], which has no keys to read.
    if (!document.isObject())
        return errorReply(QStringLiteral("a request is a JSON object"));
    return answerCommand(commands, document.object(), watch);
}

} // namespace ControlProtocol
