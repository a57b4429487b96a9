// SessionRecord: what the drives held, written to the session file after every change of them
// and every device open, for a start with --restore. It follows the drives' signals and is told
// of the device by whoever opens it; it knows no window.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "protocol/packets.h"
#include "session/session_file.h"

class Drives;

class SessionRecord : public QObject
{
    Q_OBJECT

public:
    explicit SessionRecord(Drives &drives, QObject *parent = nullptr);

    // Records the session now, unless it is held or this start keeps none; only what changed
    // since the last record is written.
    void record();
    // While held, recording waits; let go, what changed meanwhile is recorded once.
    void hold(bool held);
    // The device just opened becomes the session's: `serial`, or, when the opened device is not
    // known, the one the session already names.
    void deviceOpened(const std::optional<QString> &serial);

    // Started with --restore: the session is read at start and recorded after each change. Any
    // other start neither reads nor writes it, so a one-off start beside the service leaves the
    // service's session alone.
    bool keeps = false;
    // Per drive, a recorded disk that could not be loaded again at this start (a share not yet
    // mounted, a disk unplugged): the session keeps naming it while its drive stays empty, so a
    // later start brings it back; a load into the drive ends that.
    QString awaited[kDriveSlots];

private:
    Drives &drives;
    // What was last written to the session file, and the serial of the device last opened.
    Session recorded;
    bool recordedOnce = false;
    QString device;
    bool deviceKnown = false;
    bool held = false;
    bool pending = false;
    bool failureShown = false;
};
