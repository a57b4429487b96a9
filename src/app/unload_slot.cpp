// Unloading a drive slot, after asking whether to save its image.
#include "app/dorvane.h"

#include <QDebug>
#include <QMessageBox>

#include "form/image_save_dialog.h"
#include "form/operator_dialogs.h"
#include "log/brief_lines.h"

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

    if (answer == QMessageBox::Discard) {
        drives.unload(slot, Drives::UnsavedWrites::Discard);
        return;
    }
    // Saved over the file of another drive, that drive's disk would no longer be its file: its
    // journal would fit the file no more, and its own save would undo this one. Refused before
    // any question about replacing it.
    const ImageSaveName name = askImageSaveName(
        this, tr("Open File"), "./", tr("Images (*)"), QString(),
        [this, slot](const QString &file) { return drives.driveHolding(file, slot) >= 0; });
    // A cancelled dialog's empty name saves nothing: the disk stays in its drive.
    const QString fileName = name.refused.isEmpty() ? name.chosen : name.refused;
    const DriveResult unloaded = drives.unload(slot, Drives::UnsavedWrites::Save, fileName);
    if (!unloaded.done) {
        warnDrive(unloaded);
        qCDebug(failureLines, "Unload of PC%d abandoned: the image was not saved", slot);
    }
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
