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
    return unsavedSectorCount(slot) > 0;
}

int Drives::unsavedSectorCount(int slot) const
{
    if (slot < 0 || slot >= kDriveSlots)
        return 0;
    std::lock_guard<std::mutex> hold(stateMutex);
    return int(unsavedSectors[slot].count());
}

void Drives::markSectorUnsaved(int slot, int sector)
{
    if (slot < 0 || slot >= kDriveSlots || sector < 0 ||
        size_t(sector) >= unsavedSectors[slot].size())
        return;
    writtenSinceCopy[slot].set(size_t(sector));
    // Runs inside the exchange: a bit operation, and the window is brought up to date once the
    // command has been served.
    if (!unsavedSectors[slot].test(size_t(sector))) {
        unsavedSectors[slot].set(size_t(sector));
        statesChanged = true;
    }
}

H8DImage *Drives::servedImage(int slot) const
{
    H8DImage *const image = images[slot];
    return image && image->isLoaded() && !heldFromH89[slot] ? image : nullptr;
}

QByteArray Drives::diskCopy(int slot) const
{
    if (slot < 0 || slot >= kDriveSlots)
        return QByteArray();
    std::lock_guard<std::mutex> hold(stateMutex);
    const H8DImage *const image = images[slot];
    if (!image || !image->hasDisk())
        return QByteArray();
    const QByteArrayView held = image->diskInMemory();
    // A disk of no bytes is still a disk.
    return held.isEmpty() ? QByteArray("") : held.toByteArray();
}

QString Drives::diskLabel(int slot) const
{
    if (slot < 0 || slot >= kDriveSlots)
        return QString();
    std::lock_guard<std::mutex> hold(stateMutex);
    H8DImage *const image = images[slot];
    QString label;
    return image ? image->getDiskLabel(label) : QString();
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
