// The record of what the drives held, for the next start.
#include "session/session_record.h"

#include <QDebug>
#include <QFileInfo>

#include "drives/drives.h"
#include "log/brief_lines.h"

SessionRecord::SessionRecord(Drives &drives, QObject *parent) : QObject(parent), drives(drives)
{
    connect(&drives, &Drives::driveChanged, this, &SessionRecord::record);
    // A recorded disk that could not be loaded again at this start is no longer awaited once
    // another disk went into its drive.
    connect(&drives, &Drives::diskLoaded, this, [this](int slot) { awaited[slot].clear(); });
}

void SessionRecord::record()
{
    if (!keeps)
        return;
    // A start that brings several drives back is recorded once it is done, so that a crash in
    // the middle of it cannot leave a session with only some of them.
    if (held) {
        pending = true;
        return;
    }
    // Until this run opens a device, the one last opened is the one the session already names.
    if (!deviceKnown) {
        Session previous;
        QString ignored;
        if (readSession(previous, &ignored))
            device = previous.device;
        deviceKnown = true;
    }
    Session now;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (drives.images[slot] && drives.images[slot]->hasDisk())
            now.images[slot] = QFileInfo(drives.images[slot]->getFileName()).canonicalFilePath();
        else
            now.images[slot] = awaited[slot];
        now.writeProtected[slot] = drives.writeProtected[slot];
    }
    now.device = device;
    if (recordedOnce && now == recorded)
        return;

    QString error;
    bool made = false;
    if (!writeSession(now, &error, &made)) {
        // Said once: each later change would fail the same way.
        if (!failureShown)
            qCDebug(failureLines,
                    "Session could not be recorded in %s (%s); a start with --restore brings back "
                    "the drives of an earlier one",
                    qPrintable(sessionFilePath()), qPrintable(error));
        failureShown = true;
        return;
    }
    if (made)
        qDebug("Session recorded in a new file: %s", qPrintable(sessionFilePath()));
    recorded = now;
    recordedOnce = true;
}

void SessionRecord::hold(bool hold)
{
    held = hold;
    if (!hold && pending) {
        pending = false;
        record();
    }
}

void SessionRecord::deviceOpened(const std::optional<QString> &serial)
{
    if (serial)
        device = *serial;
    deviceKnown = true;
    record();
}
