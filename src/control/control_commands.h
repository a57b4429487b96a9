// What a front end other than the window can ask of a running Dorvane: the commands the control
// socket serves, with every question the window would ask given as a parameter. The socket
// server calls them; whoever holds the drives implements them (today an adapter over the
// window). Each runs on the window's thread, between two commands of the H89.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// The answer to a command: done, with what it has to tell, or refused with the text the window's
// box would show.
struct ControlReply
{
    QString refusal;
    QJsonValue result;
    // For a load refused because the file has writes of the H89 waiting in a journal: "writes"
    // (how many sectors) and "disk" (the file's short name), for a front end that asks the
    // window's question instead.
    QJsonObject waiting;

    bool ok() const { return refusal.isNull(); }
    static ControlReply done(const QJsonValue &result = QJsonValue())
    {
        return {QString(), result, QJsonObject()};
    }
    static ControlReply refused(const QString &text, const QJsonObject &waiting = {})
    {
        // An empty text would read as success.
        return {text.isEmpty() ? QStringLiteral("refused") : text, QJsonValue(), waiting};
    }
};

// A load whose file has writes of the H89 waiting in a journal: put them back, throw them away,
// or (no choice) refuse the load.
enum class JournalChoice {
    None,
    Restore,
    Discard,
};

// An unload of a drive with unsaved writes: save them to the drive's own file first, throw them
// away, or (no choice) refuse the unload.
enum class UnsavedChoice {
    None,
    Save,
    Discard,
};

// The sizes of a new blank image, in the order the window's New Blank Image lists them; their
// names on the socket and the command line are kBlankSizeNames.
constexpr int kBlankSizes = 4;
extern const char *const kBlankSizeNames[kBlankSizes];

class ControlCommands : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Per drive: "drive", "file" (empty: none), "label", "sectors", "unsaved", "protected";
    // under "device": "serial" (empty: none) and "state"; "reads" and "writes" served, and under
    // "served" the same per drive.
    virtual QJsonObject status() = 0;
    // The disk in `drive` as it is in memory, the H89's unsaved writes included, as a save would
    // write it; null when the drive holds none.
    virtual QByteArray diskBytes(int drive) = 0;
    virtual ControlReply load(int drive, const QString &file, JournalChoice choice) = 0;
    virtual ControlReply unload(int drive, UnsavedChoice choice) = 0;
    // `drive` -1: every drive with unsaved writes.
    virtual ControlReply save(int drive) = 0;
    virtual ControlReply saveAs(int drive, const QString &file) = 0;
    virtual ControlReply protect(int drive, bool on) = 0;
    virtual ControlReply newBlank(const QString &file, int size) = 0;
    // The attached devices' serial numbers, as the device list shows them.
    virtual QJsonArray devices() = 0;
    // A serial number, "auto" (the only one attached) or "close".
    virtual ControlReply device(const QString &which) = 0;
    // What the disk in `drive` holds as it is in memory, the H89's unsaved writes included:
    // "listing", the object `dorvane files --json` prints for it, and "text", its lines as
    // `dorvane files` prints them. Refused for an empty drive or a disk with neither file system.
    virtual ControlReply files(int drive) = 0;

signals:
    // A drive or the device changed (by any front end, or by the H89's writes): `event` is the
    // drive's entry of status() with "event": "drive", or the device's with "event": "device".
    void changed(const QJsonObject &event);
};
