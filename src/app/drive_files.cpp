// What the disk in a drive holds, as it is in memory with the H89's unsaved writes: the drive's
// Files dialog and the summary in its label field's tooltip.
#include "app/dorvane.h"

#include <QEvent>

#include "filesystem/disk_files.h"

void Dorvane::showDriveFiles(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    if (!filesDialog[slot]) {
        // The dialog asks for the disk again at each Refresh: whichever image the drive then
        // holds, or none.
        filesDialog[slot] = new DiskFilesDialog(
            slot, [this, slot] { return drives.diskCopy(slot); }, this);
        filesDialog[slot]->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        filesDialog[slot]->refresh();
    }
    filesDialog[slot]->show();
    filesDialog[slot]->raise();
    filesDialog[slot]->activateWindow();
}

void Dorvane::showDiskContents(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    QLineEdit *field = lineEditDiskLabel[slot];
    const H8DImage *image = drives.images[slot];
    QString tip = field->text();
    // A disk with neither file system keeps the tooltip its label gives.
    if (image && image->hasDisk()) {
        const DiskFiles::Listing listing = DiskFiles::readDisk(drives.diskCopy(slot));
        if (listing.fileSystem == DiskFiles::FileSystem::Hdos ||
            listing.fileSystem == DiskFiles::FileSystem::Cpm)
            tip = tip.isEmpty() ? listing.summary() : tip + QLatin1Char('\n') + listing.summary();
    }
    // The same text again lays nothing out.
    if (field->toolTip() != tip)
        field->setToolTip(tip);
}

bool Dorvane::eventFilter(QObject *watched, QEvent *event)
{
    // Read at the moment it is shown rather than at each write of the H89, which would pay a
    // listing of every drive per sector written.
    if (event->type() == QEvent::ToolTip)
        for (int slot = 0; slot < kDriveSlots; ++slot)
            if (watched == lineEditDiskLabel[slot])
                showDiskContents(slot);
    return QMainWindow::eventFilter(watched, event);
}
