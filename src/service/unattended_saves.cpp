#include "service/unattended_saves.h"

#include <algorithm>

#include "drives/drives.h"
#include "usb/link_clock.h"

UnattendedSaves::UnattendedSaves(Drives &drives, int quietSeconds, QObject *parent)
    : QObject(parent), drives(drives), quietMs(qint64(quietSeconds) * 1000)
{
    connect(&timer, &QTimer::timeout, this, &UnattendedSaves::check);
    timer.start(kUnattendedCheckIntervalMs);
}

void UnattendedSaves::check()
{
    // The poll serves a whole exchange within one of its ticks, and nothing it calls runs an
    // event loop, so this timer never lands inside an exchange.
    const qint64 now = linkClockMs();
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        Drive &drive = watched[slot];
        if (!drives.hasUnsavedWrites(slot)) {
            drive = Drive();
            continue;
        }
        // Quiet since the last write; a drive whose writes came otherwise (restored from its
        // journal at the load) has been quiet since it was first seen with them.
        const qint64 lastWrite = drives.lastWriteMs[slot];
        if (drive.quietSinceMs < 0)
            drive.quietSinceMs = lastWrite >= 0 ? lastWrite : now;
        else
            drive.quietSinceMs = std::max(drive.quietSinceMs, lastWrite);
        if (now - drive.quietSinceMs < quietMs)
            continue;
        if (drive.retryAtMs >= 0 && now < drive.retryAtMs)
            continue;
        if (save(slot))
            drive = Drive();
        else
            drive.retryAtMs = now + quietMs;
    }
}

bool UnattendedSaves::saveAll()
{
    bool all = true;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (drives.hasUnsavedWrites(slot) && !save(slot))
            all = false;
    }
    return all;
}

bool UnattendedSaves::save(int slot)
{
    // Nobody asked for this save at this moment: a failure is a line, not a box that would stop
    // the serving until someone comes by, and the save is tried again by itself.
    const DriveResult saved = drives.save(slot);
    writeRefusalLine(saved);
    return saved.done;
}
