// What the operator (or a front end of its) does with a drive: load a file into it, unload it,
// save it, protect it, and make a blank image. Each refusal keeps the drive as it was and says
// why in its result; each change ends with driveChanged.
#include "drives/drives.h"

#include <QDebug>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <iterator>

#include "drives/image_short_name.h"
#include "image/same_file.h"
#include "log/brief_lines.h"

// Bytes of the image's start shown in the log after a load, so the operator can tell at a glance
// which disk went in.
constexpr int kLoadDumpBytes = 16;

namespace {

// The disks an H89 formats, by the number of bytes a blank image of each holds.
struct BlankDisk
{
    const char *name;
    int bytes;
};
const BlankDisk kBlankDisks[] = {
    {"Single-sided, 40 tracks (102,400 bytes)", 102400},
    {"Double-sided, 40 tracks (204,800 bytes)", 204800},
    {"Single-sided, 80 tracks (204,800 bytes)", 204800},
    {"Double-sided, 80 tracks (409,600 bytes)", 409600},
};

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

DriveResult refused(const QString &text = QString())
{
    return {false, text};
}

const DriveResult kDone{true, QString()};

} // namespace

void writeRefusalLine(const DriveResult &result)
{
    if (result.done || result.refusal.isEmpty())
        return;
    QString line = result.refusal;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qWarning("%s", qUtf8Printable(line));
}

QString Drives::alreadyInDriveText(int slot, const QString &fileName, int holder)
{
    return QStringLiteral("PC%1: %2 is already in PC%3.")
        .arg(slot)
        .arg(imageShortName(fileName))
        .arg(holder);
}

QString Drives::inOtherDorvaneText(int slot, const QString &fileName)
{
    return QStringLiteral("PC%1: %2 is in a drive of another Dorvane.")
        .arg(slot)
        .arg(imageShortName(fileName));
}

DriveResult Drives::load(int slot, const QString &fileName, WaitingWrites writes,
                         const RestoreQuestion &ask)
{
    if (!validSlot(slot))
        return refused();
    imageInOtherDorvane.clear();
    journalHeldElsewhere.clear();

    // A drive cannot hold a disk that is in another drive: two copies in memory would each take
    // some of the H89's writes, and whichever was saved last would undo the other's.
    const int holder = driveHolding(fileName, slot);
    if (holder >= 0) {
        qCDebug(failureLines, "loadImageFile(): %s is already in PC%d; not loaded into PC%d",
                qPrintable(fileName), holder, slot);
        return refused(alreadyInDriveText(slot, fileName, holder));
    }
    // Taken before the file is read, so that no other Dorvane loads it in between; a load that
    // fails lets go of it again. A file that is not there is no disk for any drive.
    std::unique_ptr<ImageLock> lock;
    const ImageLockResult locked =
        QFileInfo::exists(fileName) ? lockImageFile(slot, fileName, lock) : ImageLockResult::None;
    if (locked == ImageLockResult::Refused)
        return refused(inOtherDorvaneText(slot, fileName));

    // The file is read into an image of its own while the slot still holds its disk, so a file
    // that cannot be read never costs the operator the disk in the drive.
    int created = 0;
    int loadedResult = 0;
    H8DImage *const image = readImageFile(fileName, &created, &loadedResult);

    // From the claim of the file's journals on, which takes over those of the drive's own disk
    // when the file is that disk's, the H89 is answered as for an empty drive: a write to the old
    // disk now would miss both its journal and the new disk.
    holdFromH89(slot, true);
    if (!loadMayReplaceDisk(slot, *image, loadedResult == 0, fileName)) {
        holdFromH89(slot, false);
        delete image;
        if (!journalHeldElsewhere.isEmpty())
            return refused(journalInUseText(slot, fileName));
        return refused();
    }
    putImageInDrive(slot, image, loadedResult == 0, locked, lock);
    // An image without a buffer never read its file, so it does not know the name; the field
    // still shows what was tried.
    if (created != 0)
        emit unreadFileTried(slot, fileName);
    logLoadedImage(*image, created, loadedResult);
    if (loadedResult != 0) {
        emit driveChanged(slot);
        return refused();
    }

    emit diskLoaded(slot);
    // Last, so that the question about unsaved writes finds the slot as the load left it. The
    // H89 is served the disk only once its journal is ready to take its writes.
    startImageJournal(slot, writes, ask);
    holdFromH89(slot, false);
    emit driveChanged(slot);
    return kDone;
}

bool Drives::loadMayReplaceDisk(int slot, H8DImage &image, bool loaded, const QString &fileName)
{
    // A disk in the drive, with what the H89 wrote to it, stays as it was: image, fields and
    // service. A slot without a disk (Empty, or Not loaded after an earlier failure) has nothing
    // to lose and ends Not loaded with this file's name, so the fields show what was tried.
    if (!loaded && images[slot] && images[slot]->hasDisk()) {
        qCDebug(failureLines,
                "loadImageFile(): PC%d keeps the disk it held: %s could not be loaded", slot,
                qPrintable(fileName));
        return false;
    }
    // Another Dorvane holds writes to this file that the file lacks: serving it as it is would
    // hand the H89 sectors older than those it wrote. The drive stays as it was.
    return !loaded || claimImageJournals(slot, image);
}

void Drives::putImageInDrive(int slot, H8DImage *image, bool loaded, ImageLockResult locked,
                             std::unique_ptr<ImageLock> &lock)
{
    // The old disk goes without a question: the operator asked for this file in its place. A
    // disk that loaded is held from the H89 until its journal is ready (load()).
    delete exchangeImage(slot, image, loaded);
    // The drive's lock is the new disk's now; a disk that did not load holds none.
    if (!loaded || locked == ImageLockResult::None)
        imageLocks[slot].reset();
    else if (locked == ImageLockResult::Taken)
        imageLocks[slot] = std::move(lock);
    emit fieldsChanged(slot);
}

H8DImage *Drives::exchangeImage(int slot, H8DImage *image, bool held)
{
    std::lock_guard<std::mutex> hold(stateMutex);
    H8DImage *const previous = images[slot];
    images[slot] = image;
    heldFromH89[slot] = held;
    ++diskChanges[slot];
    // What the H89 wrote into the disk that is gone went with it (or stays in its journal).
    unsavedSectors[slot].reset();
    writtenSinceCopy[slot].reset();
    return previous;
}

void Drives::holdFromH89(int slot, bool on)
{
    std::lock_guard<std::mutex> hold(stateMutex);
    heldFromH89[slot] = on;
    ++diskChanges[slot];
}

Drives::ImageLockResult Drives::lockImageFile(int slot, const QString &fileName,
                                              std::unique_ptr<ImageLock> &lock)
{
    // Loaded again, or saved over itself: the drive keeps the lock it has.
    if (imageLocks[slot] && imageLocks[slot]->imagePath() == canonicalImagePath(fileName))
        return ImageLockResult::Own;
    ImageLock::Outcome outcome = ImageLock::Outcome::Unavailable;
    QString error;
    lock = ImageLock::take(fileName, &outcome, &error);
    if (outcome == ImageLock::Outcome::Taken)
        return ImageLockResult::Taken;
    if (outcome == ImageLock::Outcome::HeldElsewhere) {
        imageInOtherDorvane = fileName;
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

DriveResult Drives::unload(int slot, UnsavedWrites unsaved, const std::optional<QString> &saveTo)
{
    if (!validSlot(slot))
        return refused();
    if (unsaved == UnsavedWrites::None && hasUnsavedWrites(slot))
        return refused(
            QStringLiteral("PC%1 has %2 unsaved sectors").arg(slot).arg(unsavedSectorCount(slot)));
    // The save is the only way the H89's writes reach a file: when it did not happen the disk
    // stays in its slot, so nothing is lost and the operator can try again or discard. An empty
    // drive holds nothing that could be lost by unloading it, nor does one whose file did not
    // load, unless a name to save it to is given (the image then refuses the save; an empty one,
    // a cancelled dialog's, too).
    //
    // From the save on the H89 is answered as for an empty drive: a write it made after the
    // save's copy would be in neither the file nor a journal once the disk is gone.
    if (unsaved == UnsavedWrites::Save && images[slot] && saveTo) {
        std::unique_ptr<ImageLock> noLock;
        ImageLockResult locked = ImageLockResult::None;
        holdFromH89(slot, true);
        const DriveResult saved =
            saveGuardedTo(slot, *saveTo, SaveUse::BeforeUnload, noLock, locked);
        if (!saved.done) {
            holdFromH89(slot, false);
            return saved;
        }
    } else if (unsaved == UnsavedWrites::Save && images[slot] && images[slot]->hasDisk()) {
        holdFromH89(slot, true);
        const DriveResult saved = save(slot);
        if (!saved.done) {
            holdFromH89(slot, false);
            return saved;
        }
    }
    removeDisk(slot);
    return kDone;
}

void Drives::removeDisk(int slot)
{
    // Saved or discarded, the H89's writes need the journal no longer.
    endImageJournal(slot);

    // A save before it held the disk from the H89, so no sector the H89 writes can land between
    // the save and the destruction.
    qDebug() << "Unloading " << slot;
    delete exchangeImage(slot, nullptr, false);
    imageLocks[slot].reset();
    emit fieldsChanged(slot);
    emit driveChanged(slot);
}

DriveResult Drives::saveGuardedTo(int slot, const QString &fileName, SaveUse use,
                                  std::unique_ptr<ImageLock> &lock, ImageLockResult &locked)
{
    // Saved over the file of another drive, both drives would be that file, and the save of
    // either would undo the other's writes.
    const int holder = driveHolding(fileName, slot);
    if (holder >= 0) {
        qCDebug(failureLines, "PC%d not saved: %s is in PC%d", slot, qPrintable(fileName), holder);
        return refused(alreadyInDriveText(slot, fileName, holder));
    }
    // Nor over a disk in a drive of another Dorvane, whose save would undo this one. A disk that
    // stays in its drive is the new file from the save on, and holds its lock; one that leaves
    // needs none.
    if (use == SaveUse::StaysInDrive) {
        locked = lockImageFile(slot, fileName, lock);
        if (locked == ImageLockResult::Refused)
            return refused(inOtherDorvaneText(slot, fileName));
    } else {
        const bool own =
            imageLocks[slot] && imageLocks[slot]->imagePath() == canonicalImagePath(fileName);
        if (!own && ImageLock::heldElsewhere(fileName)) {
            qCDebug(failureLines, "PC%d not saved: %s is in a drive of another Dorvane", slot,
                    qPrintable(fileName));
            return refused(inOtherDorvaneText(slot, fileName));
        }
    }
    return saveImageTo(slot, fileName);
}

DriveResult Drives::saveImageTo(int slot, const QString &fileName)
{
    // The copy is the disk as the H89 has written it up to now; the sectors it writes during the
    // file's write are told apart from then on (driveSaved).
    QByteArray copy;
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        copy = images[slot]->saveCopy();
        writtenSinceCopy[slot].reset();
    }
    // A cancelled dialog gives an empty name, which the image refuses.
    const int saved = images[slot]->saveFile(fileName, copy);
    savedCopy = saved == 0 ? copy : QByteArray();

    // The operator who cancelled knows the disk was not saved; any other failure is told, since
    // the disk staying in its drive is the only sign of it.
    if (saved != 0 && !fileName.isEmpty())
        return refused(QStringLiteral("PC%1: the image was not saved to %2: %3. It stays loaded.")
                           .arg(QString::number(slot), fileName, images[slot]->lastSaveError()));
    if (saved != 0)
        return refused();
    if (briefAccount)
        qCDebug(exchangeAccount, "PC%d saved to %s: %lld bytes", slot, qUtf8Printable(fileName),
                qlonglong(QFileInfo(fileName).size()));
    return kDone;
}

DriveResult Drives::save(int slot)
{
    if (!validSlot(slot) || !images[slot] || !images[slot]->hasDisk())
        return refused();
    const QString fileName = images[slot]->getFileName();
    const DriveResult saved = saveImageTo(slot, fileName);
    if (!saved.done)
        return saved;
    qDebug("PC%d saved to %s", slot, qPrintable(fileName));
    driveSaved(slot, fileName);
    emit driveChanged(slot);
    return kDone;
}

DriveResult Drives::saveAs(int slot, const QString &fileName)
{
    if (!validSlot(slot) || !images[slot] || !images[slot]->hasDisk() || fileName.isEmpty())
        return refused();
    std::unique_ptr<ImageLock> lock;
    ImageLockResult locked = ImageLockResult::None;
    const DriveResult saved = saveGuardedTo(slot, fileName, SaveUse::StaysInDrive, lock, locked);
    if (!saved.done)
        return saved;
    qDebug("PC%d saved to %s", slot, qPrintable(fileName));
    if (locked == ImageLockResult::Taken)
        imageLocks[slot] = std::move(lock);
    else if (locked == ImageLockResult::None)
        imageLocks[slot].reset();
    driveSaved(slot, fileName);
    emit fieldsChanged(slot);
    emit driveChanged(slot);
    return kDone;
}

void Drives::driveSaved(int slot, const QString &fileName)
{
    H8DImage *const image = images[slot];
    image->setFileName(fileName);
    // The journal of the next write is made for the file as it now is, so that a later load of
    // that file finds it: the copy the save wrote, of which the load reads at most
    // kMaxImageFileBytes.
    const QByteArrayView saved(savedCopy);
    const Journal::ImageIdentity identity =
        imageIdentity(fileName, saved.first(std::min<qsizetype>(saved.size(), kMaxImageFileBytes)));
    savedCopy.clear();

    // Every write the H89 made up to the copy is in the file now: its journal has done its work.
    // The writes after the copy are not in the file: they stay unsaved and go into the new
    // journal before the old one ends, so that they are on the disk throughout.
    // A journal of an image no longer in the slot was neither saved nor discarded here.
    if (journals[slot].image != image)
        keepImageJournal(slot);
    ImageJournal ending;
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        ImageJournal &journal = journals[slot];
        ending = std::move(journal);
        journal = ImageJournal();
        journal.image = image;
        journal.identity = identity;
        unsavedSectors[slot] = writtenSinceCopy[slot];
        // Each such sector ends inside the disk in memory, which reaches to the furthest write.
        const QByteArrayView disk = image->diskInMemory();
        for (size_t sector = 0; sector < writtenSinceCopy[slot].size(); ++sector) {
            const qsizetype start = qsizetype(sector) * kImageSectorSize;
            if (writtenSinceCopy[slot].test(sector) && start + kImageSectorSize <= disk.size())
                journalSectorWrite(slot, int(sector),
                                   reinterpret_cast<const unsigned char *>(disk.data() + start),
                                   kImageSectorSize);
        }
        if (writtenSinceCopy[slot].any())
            qCDebug(noticeLines,
                    "PC%d: %d sectors the H89 wrote during the save are not in the file; they "
                    "stay unsaved",
                    slot, int(writtenSinceCopy[slot].count()));
    }
    endJournalFiles(slot, ending);
}

void Drives::protect(int slot, bool on)
{
    if (!validSlot(slot))
        return;
    // The poll reads the flag at each write command, so the next command already finds it.
    writeProtected[slot] = on;
    if (on)
        qDebug("PC%d write protection on", slot);
    else
        qDebug("PC%d write protection off", slot);
    emit driveChanged(slot);
}

void Drives::emptyUnloadedDrive(int slot)
{
    if (!validSlot(slot) || !images[slot] || images[slot]->hasDisk())
        return;
    delete exchangeImage(slot, nullptr, false);
    emit fieldsChanged(slot);
}

QStringList Drives::blankImageSizes()
{
    QStringList sizes;
    for (const BlankDisk &disk : kBlankDisks)
        sizes << QString::fromLatin1(disk.name);
    return sizes;
}

DriveResult Drives::newBlankImage(const QString &fileName, int size)
{
    if (size < 0 || size >= int(std::size(kBlankDisks)) || fileName.isEmpty())
        return refused();
    // Zeros over the file of a loaded disk would leave the drive's only other copy in memory,
    // and its journal would no longer match the file it was made for.
    const int holder = driveHolding(fileName, -1);
    if (holder >= 0) {
        qCDebug(failureLines, "New blank image %s not made: it is the disk in PC%d",
                qPrintable(fileName), holder);
        return refused(QStringLiteral("%1 is the disk in PC%2: no blank image is made over it.")
                           .arg(imageShortName(fileName))
                           .arg(holder));
    }

    // Written beside its place and moved there whole, so a failure leaves any file of that name
    // as it was.
    const int bytes = kBlankDisks[size].bytes;
    QSaveFile file(fileName);
    bool made = file.open(QIODevice::WriteOnly);
    if (made)
        made = file.write(QByteArray(bytes, '\0')) == bytes && file.commit();
    if (!made) {
        const QString reason = file.errorString();
        file.cancelWriting();
        qCDebug(failureLines, "New blank image %s not made: %s", qPrintable(fileName),
                qPrintable(reason));
        return refused(
            QStringLiteral("The blank image %1 was not made: %2.").arg(fileName, reason));
    }
    qDebug("New blank image %s made: %d bytes", qPrintable(fileName), bytes);
    // Nothing else changes: this says it was made, by its short name, which fits the status bar
    // beside the drives' states (the path is in the tooltip).
    emit message(QStringLiteral("New blank image %1 made: %2 bytes")
                     .arg(imageShortName(fileName))
                     .arg(bytes),
                 QStringLiteral("New blank image %1 made: %2 bytes").arg(fileName).arg(bytes));
    return kDone;
}
