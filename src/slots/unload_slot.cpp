// Unloading a drive slot, after asking whether to save its image.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>

#include "form/operator_dialogs.h"
#include "image/same_file.h"
#include "log/brief_lines.h"
#include "slots/image_save_dialog.h"

void Dorvane::unloadimage(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;

    // With nobody to say whether to save, the disk stays in its drive: that loses nothing.
    if (!dialogsCanWait()) {
        qCDebug(noticeLines, "Unload of PC%d not done: no window to ask whether to save it", slot);
        return;
    }

    // Made anew for every unload and gone when it ends; the H89 is still served from the slot's
    // image while the question is open.
    QMessageBox question;
    question.setText(QString::asprintf("Save any changes before unloading PC%d?", slot));
    question.setInformativeText("Be sure to dismount from Heath computer");
    question.setStandardButtons(QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    question.setDefaultButton(QMessageBox::Save);
    const int answer = question.exec();

    if (answer != QMessageBox::Save && answer != QMessageBox::Discard)
        return;

    // The save is the only way the H89's writes reach a file: when it did not happen the disk
    // stays in its slot, so nothing is lost and the operator can try again or discard.
    if (answer == QMessageBox::Save && saveimage(slot) != 0) {
        qCDebug(failureLines, "Unload of PC%d abandoned: the image was not saved", slot);
        return;
    }

    removeDisk(slot);
}

void Dorvane::removeDisk(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    // Saved or discarded, the H89's writes need the journal no longer.
    endImageJournal(slot);

    // From the save's return to here the event loop does not run, so no sector the H89 writes
    // can land between the save and the destruction.
    qDebug() << "Unloading " << slot;
    delete drives.images[slot];
    drives.images[slot] = nullptr;
    drives.imageLocks[slot].reset();
    showImageFields(slot);
    drives.unsavedSectors[slot].reset();
    showDriveStates();
    recordSession();
}

int Dorvane::saveimage(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return -1;

    // Saved over the file of another drive, that drive's disk would no longer be its file: its
    // journal would fit the file no more, and its own save would undo this one. Refused before
    // any question about replacing it.
    const ImageSaveName name = askImageSaveName(
        this, tr("Open File"), "./", tr("Images (*)"), QString(),
        [this, slot](const QString &file) { return drives.driveHolding(file, slot) >= 0; });

    // An empty slot holds nothing that could be lost by unloading it.
    if (!drives.images[slot])
        return 0;
    std::unique_ptr<ImageLock> noLock;
    ImageLockResult locked = ImageLockResult::None;
    return saveGuardedTo(slot, name.refused.isEmpty() ? name.chosen : name.refused,
                         SaveUse::BeforeUnload, noLock, locked);
}

int Dorvane::saveGuardedTo(int slot, const QString &fileName, SaveUse use,
                           std::unique_ptr<ImageLock> &lock, ImageLockResult &locked)
{
    // Saved over the file of another drive, both drives would be that file, and the save of
    // either would undo the other's writes.
    const int holder = drives.driveHolding(fileName, slot);
    if (holder >= 0) {
        qCDebug(failureLines, "PC%d not saved: %s is in PC%d", slot, qPrintable(fileName), holder);
        warnAlreadyInDrive(slot, fileName, holder);
        return -1;
    }
    // Nor over a disk in a drive of another Dorvane, whose save would undo this one. A disk that
    // stays in its drive is the new file from the save on, and holds its lock; one that leaves
    // needs none.
    if (use == SaveUse::StaysInDrive) {
        locked = lockImageFile(slot, fileName, lock);
        if (locked == ImageLockResult::Refused) {
            warnImageInOtherDorvane(slot, fileName);
            return -1;
        }
    } else {
        const bool own = drives.imageLocks[slot] &&
                         drives.imageLocks[slot]->imagePath() == canonicalImagePath(fileName);
        if (!own && ImageLock::heldElsewhere(fileName)) {
            qCDebug(failureLines, "PC%d not saved: %s is in a drive of another Dorvane", slot,
                    qPrintable(fileName));
            warnImageInOtherDorvane(slot, fileName);
            return -1;
        }
    }
    return saveImageTo(slot, fileName);
}

int Dorvane::saveImageTo(int slot, const QString &fileName)
{
    // A cancelled dialog gives an empty name, which the image refuses.
    const int saved = drives.images[slot]->saveFile(fileName);

    // The operator who cancelled knows the disk was not saved; any other failure is told, since
    // the disk staying in its drive is the only sign of it in the window.
    if (saved != 0 && !fileName.isEmpty())
        warnOperator(
            this, QStringLiteral("Dorvane"),
            QStringLiteral("PC%1: the image was not saved to %2: %3. It stays loaded.")
                .arg(QString::number(slot), fileName, drives.images[slot]->lastSaveError()));
    else if (saved == 0 && server.briefAccount)
        qCDebug(exchangeAccount, "PC%d saved to %s: %lld bytes", slot, qUtf8Printable(fileName),
                qlonglong(QFileInfo(fileName).size()));
    return saved;
}

void Dorvane::unloadPC0()
{
    unloadimage(0);
}

void Dorvane::unloadPC1()
{
    unloadimage(1);
}

void Dorvane::unloadPC2()
{
    unloadimage(2);
}

void Dorvane::unloadPC3()
{
    unloadimage(3);
}
