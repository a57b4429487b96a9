// Saves without an operator: each drive's disk goes to its own file once the H89 has left the
// drive alone for a while, as the Drives menu's Save would write it.
//
// The journal already keeps every write safe until a save; this keeps the image files themselves
// current, as a real disk would be. It waits for a quiet drive so that a burst of writes (a file
// being copied) is one save, not one per sector.
#pragma once

#include <QObject>
#include <QTimer>

#include "protocol/packets.h"

class Drives;

// How often the drives are looked at. A save comes at most this much after its time, which is
// nothing beside the quiet period of a second or more that it waits for.
constexpr int kUnattendedCheckIntervalMs = 250;

class UnattendedSaves : public QObject
{
    Q_OBJECT

public:
    // Looks at the drives every kUnattendedCheckIntervalMs from now on; `quietSeconds` is how
    // long the H89 must have written nothing to a drive before it is saved, and how long a save
    // that failed waits before it is tried again.
    UnattendedSaves(Drives &drives, int quietSeconds, QObject *parent = nullptr);

    // One look at every drive, on the link clock: saves those whose time has come. The timer
    // calls it; public so that a test can call it at the moments it chooses.
    void check();
    // Saves every drive with unsaved writes now, whatever the time; false when one of them was
    // not saved (its journal is kept, and a warning line says why).
    bool saveAll();

private:
    bool save(int slot);

    struct Drive
    {
        // Since when, on the link clock, the drive has had unsaved writes and no new one; -1:
        // it has none.
        qint64 quietSinceMs = -1;
        // Not tried again before this time, after a save that failed; -1: no failure.
        qint64 retryAtMs = -1;
    };

    Drives &drives;
    const qint64 quietMs;
    Drive watched[kDriveSlots];
    QTimer timer;
};
