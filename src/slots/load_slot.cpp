// Loading a drive slot from an H8D file chosen by the operator.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileDialog>
#include <QFileInfo>

#include "form/line_edit_text.h"
#include "form/operator_dialogs.h"
#include "image/same_file.h"
#include "log/brief_lines.h"
#include "slots/image_short_name.h"

// Bytes of the image's start shown in the log after a load, so the operator can tell at a glance
// which disk went in.
constexpr int kLoadDumpBytes = 16;

namespace {

// Reads `fileName` into an image of its own. `created` is the result of giving it its buffer,
// `loaded` that of reading the file into it (-1 without a buffer: nothing to read into).
H8DImage *readImageFile(const QString &fileName, int *created, int *loaded)
{
    H8DImage *const image = new H8DImage;
    *created = image->allocate(kImageCapacity);
    qDebug() << "New image created" << *created;
    *loaded = *created == 0 ? image->loadFile(fileName) : -1;
    qDebug() << "New image loaded" << *loaded;
    return image;
}

// The lines that tell which disk went in: its volume fields and the bytes it starts with.
void logLoadedImage(H8DImage &image, int created, int loaded)
{
    qDebug() << created << loaded;
    qDebug("Vol Size: %d, Vol Sec/Trk: %d", image.getDiskSize(), image.getSectorsPerTrack());
    qDebug("Vol Number: %d", image.getVolumeNumber());

    // No data (an image that did not load) means no dump: there is nothing to read through.
    const unsigned char *start = image.readData(0);
    if (start) {
        QString dump;
        for (int i = 0; i < kLoadDumpBytes; ++i)
            dump += QString::asprintf("0x%2.2x ", unsigned(start[i]));
        qDebug() << "Loaded Image Start: " << dump;
    }
}

} // namespace

void Dorvane::loadimage(int idx)
{
    // The slot indexes every per-slot array; a number from anywhere but the four buttons is no
    // drive the H89 knows.
    if (idx < 0 || idx >= kDriveSlots)
        return;

    // The poll keeps serving the H89 from the slot's current image while the dialog is open.
    const QString fileName =
        QFileDialog::getOpenFileName(this, tr("Open File"), "./", tr("Disk Images (*.h8d *.H8D)"));
    lastImagePath = fileName;

    // Cancelling is not a request to empty the drive: the slot keeps its disk, the sectors the
    // H89 wrote to it and what its fields show.
    if (fileName.isEmpty())
        return;

    if (loadImageFile(idx, fileName) == 0)
        return;
    if (!drives.imageInOtherDorvane.isEmpty())
        warnImageInOtherDorvane(idx, fileName);
    else if (!drives.journalHeldElsewhere.isEmpty())
        warnJournalInUse(idx, fileName);
}

int Dorvane::loadImageFile(int slot, const QString &fileName)
{
    if (slot < 0 || slot >= kDriveSlots)
        return -1;
    lastImagePath = fileName;
    drives.imageInOtherDorvane.clear();
    drives.journalHeldElsewhere.clear();

    // A drive cannot hold a disk that is in another drive: two copies in memory would each take
    // some of the H89's writes, and whichever was saved last would undo the other's.
    const int holder = drives.driveHolding(fileName, slot);
    if (holder >= 0) {
        qCDebug(failureLines, "loadImageFile(): %s is already in PC%d; not loaded into PC%d",
                qPrintable(fileName), holder, slot);
        warnAlreadyInDrive(slot, fileName, holder);
        return -1;
    }
    // Taken before the file is read, so that no other Dorvane loads it in between; a load that
    // fails lets go of it again. A file that is not there is no disk for any drive.
    std::unique_ptr<ImageLock> lock;
    const ImageLockResult locked =
        QFileInfo::exists(fileName) ? lockImageFile(slot, fileName, lock) : ImageLockResult::None;
    if (locked == ImageLockResult::Refused)
        return -1;

    // The file is read into an image of its own while the slot still holds its disk, so a file
    // that cannot be read never costs the operator the disk in the drive.
    int created = 0;
    int loadedResult = 0;
    H8DImage *const image = readImageFile(fileName, &created, &loadedResult);

    if (!loadMayReplaceDisk(slot, *image, loadedResult == 0, fileName)) {
        delete image;
        return -1;
    }
    putImageInDrive(slot, image, loadedResult == 0, locked, lock);
    // An image without a buffer never read its file, so it does not know the name; the field
    // still shows what was tried.
    if (created != 0)
        replaceTextShowingStart(imageEdit[slot], imageShortName(fileName));
    logLoadedImage(*image, created, loadedResult);
    if (loadedResult != 0) {
        showDriveStates();
        recordSession();
        return -1;
    }

    sessionAwaited[slot].clear();
    // Last, so that the question about unsaved writes finds the slot as the load left it.
    startImageJournal(slot);
    showDriveStates();
    recordSession();
    return 0;
}

bool Dorvane::loadMayReplaceDisk(int slot, H8DImage &image, bool loaded, const QString &fileName)
{
    // A disk in the drive, with what the H89 wrote to it, stays as it was: image, fields and
    // service. A slot without a disk (Empty, or Not loaded after an earlier failure) has nothing
    // to lose and ends Not loaded with this file's name, so the fields show what was tried.
    if (!loaded && drives.images[slot] && drives.images[slot]->hasDisk()) {
        qCDebug(failureLines,
                "loadImageFile(): PC%d keeps the disk it held: %s could not be loaded", slot,
                qPrintable(fileName));
        return false;
    }
    // Another Dorvane holds writes to this file that the file lacks: serving it as it is would
    // hand the H89 sectors older than those it wrote. The drive stays as it was.
    return !loaded || claimImageJournals(slot, image);
}

void Dorvane::putImageInDrive(int slot, H8DImage *image, bool loaded, ImageLockResult locked,
                              std::unique_ptr<ImageLock> &lock)
{
    // The old disk goes without a question: the operator asked for this file in its place.
    H8DImage *const previous = drives.images[slot];
    drives.images[slot] = image;
    delete previous;
    // The drive's lock is the new disk's now; a disk that did not load holds none.
    if (!loaded || locked == ImageLockResult::None)
        drives.imageLocks[slot].reset();
    else if (locked == ImageLockResult::Taken)
        drives.imageLocks[slot] = std::move(lock);
    // What the H89 wrote into the disk that is gone went with it (or stays in its journal).
    drives.unsavedSectors[slot].reset();
    showImageFields(slot);
}

Dorvane::ImageLockResult Dorvane::lockImageFile(int slot, const QString &fileName,
                                                std::unique_ptr<ImageLock> &lock)
{
    // Loaded again, or saved over itself: the drive keeps the lock it has.
    if (drives.imageLocks[slot] &&
        drives.imageLocks[slot]->imagePath() == canonicalImagePath(fileName))
        return ImageLockResult::Own;
    ImageLock::Outcome outcome = ImageLock::Outcome::Unavailable;
    QString error;
    lock = ImageLock::take(fileName, &outcome, &error);
    if (outcome == ImageLock::Outcome::Taken)
        return ImageLockResult::Taken;
    if (outcome == ImageLock::Outcome::HeldElsewhere) {
        drives.imageInOtherDorvane = fileName;
        qCDebug(failureLines,
                "PC%d: %s is in a drive of another Dorvane (%s); PC%d is left as it was", slot,
                qPrintable(fileName), qPrintable(error), slot);
        return ImageLockResult::Refused;
    }
    // Without its lock the disk is served as before, only unguarded against a second Dorvane.
    qCDebug(failureLines, "PC%d: %s is not locked against another Dorvane (%s)", slot,
            qPrintable(fileName), qPrintable(error));
    return ImageLockResult::None;
}

void Dorvane::warnImageInOtherDorvane(int slot, const QString &fileName)
{
    warnOperator(this, QStringLiteral("Dorvane"),
                 QStringLiteral("PC%1: %2 is in a drive of another Dorvane.")
                     .arg(slot)
                     .arg(imageShortName(fileName)));
}

void Dorvane::warnAlreadyInDrive(int slot, const QString &fileName, int holder)
{
    warnOperator(this, QStringLiteral("Dorvane"),
                 QStringLiteral("PC%1: %2 is already in PC%3.")
                     .arg(slot)
                     .arg(imageShortName(fileName))
                     .arg(holder));
}

void Dorvane::loadPC0()
{
    loadimage(0);
}

void Dorvane::loadPC1()
{
    loadimage(1);
}

void Dorvane::loadPC2()
{
    loadimage(2);
}

void Dorvane::loadPC3()
{
    loadimage(3);
}
