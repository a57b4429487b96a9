// The window's part of the session: the drives a start with --restore brings back, and the
// device it opened.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileInfo>

#include "drives/image_short_name.h"
#include "log/brief_lines.h"

void Dorvane::recordDeviceOpened()
{
    std::optional<QString> serial;
    if (link.openedDevice >= 0 && link.openedDevice < link.knownDevices.size())
        serial = QString::fromLatin1(link.knownDevices[size_t(link.openedDevice)].serial);
    session.deviceOpened(serial);
}

bool Dorvane::restoreDrive(int slot, const QString &fileName)
{
    if (slot < 0 || slot >= kDriveSlots)
        return false;
    // Loaded as --pcN loads it, the journal's question included; only a file that has gone since
    // is not tried.
    if (QFileInfo(fileName).isFile() && loadImageFile(slot, fileName) == 0)
        return true;
    session.awaited[slot] = fileName;
    // A drive that does not come back is empty, as it would be without --restore, rather than
    // holding a disk that never loaded.
    drives.emptyUnloadedDrive(slot);
    qCDebug(failureLines, "PC%d: %s could not be loaded again", slot, qPrintable(fileName));
    // The short name fits beside the drives' states; the path is in the tooltip.
    showWindowMessage(QStringLiteral("PC%1: %2 could not be loaded again")
                          .arg(slot)
                          .arg(imageShortName(fileName)),
                      QStringLiteral("PC%1: %2 could not be loaded again").arg(slot).arg(fileName));
    showDriveStates();
    return false;
}
