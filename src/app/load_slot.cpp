// Loading a drive slot from an H8D file chosen by the operator.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "form/operator_dialogs.h"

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
    const DriveResult loaded =
        drives.load(slot, fileName, Drives::WaitingWrites::Ask, restoreQuestion());
    // The refusals for another Dorvane's hold are told by the caller, which knows what to say.
    if (!loaded.done && !loaded.refusal.isEmpty() && drives.imageInOtherDorvane.isEmpty() &&
        drives.journalHeldElsewhere.isEmpty())
        warnDrive(loaded);
    return loaded.done ? 0 : -1;
}

Drives::RestoreQuestion Dorvane::restoreQuestion()
{
    // With nobody to answer, the drives take the answer that loses nothing.
    if (!dialogsCanWait())
        return Drives::RestoreQuestion();
    return [this](const QString &text) {
        QMessageBox question(this);
        question.setWindowTitle(QStringLiteral("Dorvane"));
        question.setIcon(QMessageBox::Question);
        question.setText(text);
        question.setInformativeText(QStringLiteral("Restore them into the loaded image?"));
        QPushButton *const restore =
            question.addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
        QAbstractButton *const discard = question.addButton(QMessageBox::Discard);
        question.setDefaultButton(restore);
        // Escape and closing the box keep the writes: that answer loses nothing.
        question.setEscapeButton(restore);
        question.exec();
        return question.clickedButton() != discard;
    };
}

void Dorvane::warnDrive(const DriveResult &result)
{
    if (!result.done && !result.refusal.isEmpty())
        warnOperator(this, QStringLiteral("Dorvane"), result.refusal);
}

void Dorvane::warnImageInOtherDorvane(int slot, const QString &fileName)
{
    warnOperator(this, QStringLiteral("Dorvane"), Drives::inOtherDorvaneText(slot, fileName));
}

void Dorvane::warnJournalInUse(int slot, const QString &fileName)
{
    warnOperator(this, QStringLiteral("Dorvane"), Drives::journalInUseText(slot, fileName));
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
