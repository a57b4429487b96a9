// The session: what the drives held when Dorvane last changed them, kept in the state folder so
// that a start with --restore brings the same disks, protections and device back.
#pragma once

#include <QString>

#include "protocol/packets.h"

struct Session
{
    // Per drive the canonical path of its disk's file; empty: the drive was empty.
    QString images[kDriveSlots];
    bool writeProtected[kDriveSlots] = {false, false, false, false};
    // The serial number of the device last opened; empty: none.
    QString device;

    bool operator==(const Session &other) const;
    bool operator!=(const Session &other) const { return !(*this == other); }
};

// $XDG_STATE_HOME/dorvane/session.ini (the state folder's "session.ini").
QString sessionFilePath();

// Reads the session file. False when there is none yet, or with `error` saying why it cannot be
// used (a symbolic link in its place, a state folder not fit for use, a file Qt cannot read).
bool readSession(Session &session, QString *error);

// Writes the session file whole, in QSettings' INI format, owner-only: made under a new name
// beside it and renamed over it, so a crash leaves the old session or the new one, and a symbolic
// link planted in its place is replaced, never followed. `made` tells whether there was no session
// file before. False with `error` saying why when it could not be written.
bool writeSession(const Session &session, QString *error, bool *made);
