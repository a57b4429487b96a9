// Saving a drive's disk while it stays in the drive.
#include "app/dorvane.h"

#include "form/image_save_dialog.h"

namespace {

const char kDiskImageFilter[] = "Disk Images (*.h8d *.H8D);;All Files (*)";

} // namespace

bool Dorvane::saveDrive(int slot)
{
    const DriveResult saved = drives.save(slot);
    warnDrive(saved);
    return saved.done;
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
    const DriveResult saved = drives.saveAs(slot, fileName);
    warnDrive(saved);
    return saved.done;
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

void Dorvane::setDriveWriteProtected(int slot, bool on)
{
    drives.protect(slot, on);
}
