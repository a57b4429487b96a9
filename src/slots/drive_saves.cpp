// Saving a drive's disk while it stays in the drive.
#include "app/dorvane.h"

#include <QDebug>

#include <algorithm>

#include "form/line_edit_text.h"
#include "image/same_file.h"
#include "log/brief_lines.h"
#include "slots/image_save_dialog.h"

namespace {

const char kDiskImageFilter[] = "Disk Images (*.h8d *.H8D);;All Files (*)";

} // namespace

bool Dorvane::saveDrive(int slot)
{
    if (slot < 0 || slot >= kDriveSlots || !drives.images[slot] || !drives.images[slot]->hasDisk())
        return false;
    const QString fileName = drives.images[slot]->getFileName();
    if (saveImageTo(slot, fileName) != 0)
        return false;
    qDebug("PC%d saved to %s", slot, qPrintable(fileName));
    driveSaved(slot, fileName);
    return true;
}

bool Dorvane::saveDriveAs(int slot)
{
    if (slot < 0 || slot >= kDriveSlots || !drives.images[slot] || !drives.images[slot]->hasDisk())
        return false;
    // The poll keeps serving the H89 from the drive while the dialog is open; what it writes
    // meanwhile is in the saved file. A file of another drive is refused before any question
    // about replacing it: saveDriveTo refuses it, with its line and box, as it does a name given
    // without the dialog.
    const ImageSaveName name =
        askImageSaveName(this, tr("Save PC%1 As").arg(slot), drives.images[slot]->getFileName(),
                         tr(kDiskImageFilter), QString(), [this, slot](const QString &file) {
                             return drives.driveHolding(file, slot) >= 0;
                         });
    return saveDriveTo(slot, name.refused.isEmpty() ? name.chosen : name.refused);
}

bool Dorvane::saveDriveTo(int slot, const QString &fileName)
{
    if (slot < 0 || slot >= kDriveSlots || !drives.images[slot] ||
        !drives.images[slot]->hasDisk() || fileName.isEmpty())
        return false;
    std::unique_ptr<ImageLock> lock;
    ImageLockResult locked = ImageLockResult::None;
    if (saveGuardedTo(slot, fileName, SaveUse::StaysInDrive, lock, locked) != 0)
        return false;
    qDebug("PC%d saved to %s", slot, qPrintable(fileName));
    if (locked == ImageLockResult::Taken)
        drives.imageLocks[slot] = std::move(lock);
    else if (locked == ImageLockResult::None)
        drives.imageLocks[slot].reset();
    driveSaved(slot, fileName);
    showImageFields(slot);
    recordSession();
    return true;
}

bool Dorvane::saveAllDrives()
{
    // Each failure has its own box; the drives after it are still saved.
    bool all = true;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (drives.hasUnsavedWrites(slot) && !saveDrive(slot))
            all = false;
    }
    return all;
}

void Dorvane::driveSaved(int slot, const QString &fileName)
{
    H8DImage *const image = drives.images[slot];
    // Every write the H89 made is in the file now: its journal has done its work.
    endImageJournal(slot);
    drives.unsavedSectors[slot].reset();
    image->setFileName(fileName);

    // The journal of the next write is made for the file as it now is, so that a later load of
    // that file finds it. The event loop has not run since the save, so no write of the H89 has
    // changed the bytes since; the load reads at most kMaxImageFileBytes of them.
    const QByteArrayView saved = image->savedBytes();
    ImageJournal &journal = drives.journals[slot];
    journal.image = image;
    journal.identity =
        imageIdentity(fileName, saved.first(std::min<qsizetype>(saved.size(), kMaxImageFileBytes)));
    showDriveStates();
}

void Dorvane::setDriveWriteProtected(int slot, bool on)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    // The poll reads the flag at each write command, so the next command already finds it.
    drives.writeProtected[slot] = on;
    if (on)
        qDebug("PC%d write protection on", slot);
    else
        qDebug("PC%d write protection off", slot);
    showDriveStates();
    recordSession();
}
