// What the window records of its drives for the next start, and the drives a start with
// --restore brings back.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileInfo>

#include "drives/image_short_name.h"
#include "log/brief_lines.h"
#include "session/session_file.h"

void Dorvane::recordSession()
{
    if (!keepsSession)
        return;
    // A start that brings several drives back is recorded once it is done, so that a crash in
    // the middle of it cannot leave a session with only some of them.
    if (sessionHeld) {
        sessionPending = true;
        return;
    }
    // Until this run opens a device, the one last opened is the one the session already names.
    if (!sessionDeviceKnown) {
        Session previous;
        QString ignored;
        if (readSession(previous, &ignored))
            sessionDevice = previous.device;
        sessionDeviceKnown = true;
    }
    Session now;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (drives.images[slot] && drives.images[slot]->hasDisk())
            now.images[slot] = QFileInfo(drives.images[slot]->getFileName()).canonicalFilePath();
        else
            now.images[slot] = sessionAwaited[slot];
        now.writeProtected[slot] = drives.writeProtected[slot];
    }
    now.device = sessionDevice;
    if (sessionRecorded && now == recordedSession)
        return;

    QString error;
    bool made = false;
    if (!writeSession(now, &error, &made)) {
        // Said once: each later change would fail the same way.
        if (!sessionFailureShown)
            qCDebug(failureLines,
                    "Session could not be recorded in %s (%s); a start with --restore brings back "
                    "the drives of an earlier one",
                    qPrintable(sessionFilePath()), qPrintable(error));
        sessionFailureShown = true;
        return;
    }
    if (made)
        qDebug("Session recorded in a new file: %s", qPrintable(sessionFilePath()));
    recordedSession = now;
    sessionRecorded = true;
}

void Dorvane::holdSession(bool hold)
{
    sessionHeld = hold;
    if (!hold && sessionPending) {
        sessionPending = false;
        recordSession();
    }
}

void Dorvane::recordDeviceOpened()
{
    if (openedDevice >= 0 && openedDevice < knownDevices.size())
        sessionDevice = QString::fromLatin1(knownDevices[size_t(openedDevice)].serial);
    sessionDeviceKnown = true;
    recordSession();
}

bool Dorvane::restoreDrive(int slot, const QString &fileName)
{
    if (slot < 0 || slot >= kDriveSlots)
        return false;
    // Loaded as --pcN loads it, the journal's question included; only a file that has gone since
    // is not tried.
    if (QFileInfo(fileName).isFile() && loadImageFile(slot, fileName) == 0)
        return true;
    sessionAwaited[slot] = fileName;
    // A drive that does not come back is empty, as it would be without --restore, rather than
    // holding a disk that never loaded.
    if (drives.images[slot] && !drives.images[slot]->hasDisk()) {
        delete drives.images[slot];
        drives.images[slot] = nullptr;
        showImageFields(slot);
    }
    qCDebug(failureLines, "PC%d: %s could not be loaded again", slot, qPrintable(fileName));
    // The short name fits beside the drives' states; the path is in the tooltip.
    showWindowMessage(QStringLiteral("PC%1: %2 could not be loaded again")
                          .arg(slot)
                          .arg(imageShortName(fileName)),
                      QStringLiteral("PC%1: %2 could not be loaded again").arg(slot).arg(fileName));
    showDriveStates();
    return false;
}
