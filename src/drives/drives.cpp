#include "drives/drives.h"

#include "image/same_file.h"

Drives::Drives(QObject *parent) : QObject(parent) {}

Drives::~Drives()
{
    // Ending saves nothing; the images are only released (their journals stay for a later load).
    for (H8DImage *&image : images) {
        delete image;
        image = nullptr;
    }
}

bool Drives::hasUnsavedWrites(int slot) const
{
    return slot >= 0 && slot < kDriveSlots && unsavedSectors[slot].any();
}

int Drives::unsavedSectorCount(int slot) const
{
    return slot >= 0 && slot < kDriveSlots ? int(unsavedSectors[slot].count()) : 0;
}

void Drives::markSectorUnsaved(int slot, int sector)
{
    if (slot < 0 || slot >= kDriveSlots || sector < 0 ||
        size_t(sector) >= unsavedSectors[slot].size())
        return;
    // Runs inside the exchange: a bit operation, and the window is brought up to date once the
    // command has been served.
    if (!unsavedSectors[slot].test(size_t(sector))) {
        unsavedSectors[slot].set(size_t(sector));
        statesChanged = true;
    }
}

int Drives::driveHolding(const QString &fileName, int except) const
{
    // The same file under another name (a symbolic or hard link, "..", a second mount of one
    // folder) is the same disk; a file that does not exist is in no drive.
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (slot != except && images[slot] && images[slot]->hasDisk() &&
            isSameFile(images[slot]->getFileName(), fileName))
            return slot;
    }
    return -1;
}
