// The Drives menu, and what the window shows of each drive's state: the status bar's text, the
// title's modified mark and which of the menu's actions apply.
#include "app/dorvane.h"

#include <QAction>
#include <QDebug>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSaveFile>
#include <QSignalBlocker>

#include <iterator>

#include "form/operator_dialogs.h"
#include "log/brief_lines.h"
#include "slots/image_save_dialog.h"
#include "slots/image_short_name.h"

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

// Between two drives' texts in the status bar.
const QString kDriveStateSeparator = QStringLiteral("   ");

} // namespace

void Dorvane::buildDrivesMenu()
{
    drivesMenu = menuBar()->addMenu(tr("&Drives"));
    drivesMenu->setObjectName(QStringLiteral("drivesMenu"));
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        QMenu *drive = drivesMenu->addMenu(tr("PC&%1:").arg(slot));
        drive->setObjectName(QStringLiteral("driveMenu%1").arg(slot));
        driveMenu[slot] = drive;

        saveAction[slot] = drive->addAction(tr("&Save"));
        saveAction[slot]->setObjectName(QStringLiteral("saveAction%1").arg(slot));
        saveAction[slot]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + slot)));
        connect(saveAction[slot], &QAction::triggered, this, [this, slot] { saveDrive(slot); });

        saveAsAction[slot] = drive->addAction(tr("Save &As..."));
        saveAsAction[slot]->setObjectName(QStringLiteral("saveAsAction%1").arg(slot));
        connect(saveAsAction[slot], &QAction::triggered, this, [this, slot] { saveDriveAs(slot); });

        protectAction[slot] = drive->addAction(tr("&Write-Protect"));
        protectAction[slot]->setObjectName(QStringLiteral("protectAction%1").arg(slot));
        protectAction[slot]->setCheckable(true);
        connect(protectAction[slot], &QAction::toggled, this,
                [this, slot](bool on) { setDriveWriteProtected(slot, on); });

        filesAction[slot] = drive->addAction(tr("&Files..."));
        filesAction[slot]->setObjectName(QStringLiteral("filesAction%1").arg(slot));
        connect(filesAction[slot], &QAction::triggered, this,
                [this, slot] { showDriveFiles(slot); });
    }

    drivesMenu->addSeparator();
    saveAllAction = drivesMenu->addAction(tr("Save A&ll"));
    saveAllAction->setObjectName(QStringLiteral("saveAllAction"));
    saveAllAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(saveAllAction, &QAction::triggered, this, [this] { saveAllDrives(); });

    drivesMenu->addSeparator();
    newImageAction = drivesMenu->addAction(tr("&New Blank Image..."));
    newImageAction->setObjectName(QStringLiteral("newImageAction"));
    connect(newImageAction, &QAction::triggered, this, &Dorvane::newBlankImage);
}

void Dorvane::showDriveStates()
{
    drives.statesChanged = false;
    // Four drives' full texts are wider than the fixed window, so the status bar shows a short
    // mark per drive ("WP" for write-protected, the count of unsaved sectors with the title's
    // modified star) and the tooltip the full texts, one drive a line.
    QStringList marks;
    QStringList said;
    bool unsaved = false;
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        const int count = drives.unsavedSectorCount(slot);
        unsaved = unsaved || count > 0;
        if (drives.writeProtected[slot] && count > 0) {
            marks << QStringLiteral("PC%1: WP, %2*").arg(slot).arg(count);
            said << QStringLiteral("PC%1: write-protected, %2 unsaved").arg(slot).arg(count);
        } else if (drives.writeProtected[slot]) {
            marks << QStringLiteral("PC%1: WP").arg(slot);
            said << QStringLiteral("PC%1: write-protected").arg(slot);
        } else if (count > 0) {
            marks << QStringLiteral("PC%1: %2*").arg(slot).arg(count);
            said << QStringLiteral("PC%1: %2 unsaved").arg(slot).arg(count);
        }

        const bool loaded = drives.images[slot] && drives.images[slot]->hasDisk();
        // Which disk the drive's actions work on; an "&" of the file's name is shown as itself.
        QString title = tr("PC&%1:").arg(slot);
        if (loaded)
            title += QLatin1Char(' ') + imageShortName(drives.images[slot]->getFileName())
                                            .replace(QLatin1Char('&'), QStringLiteral("&&"));
        if (driveMenu[slot]->title() != title)
            driveMenu[slot]->setTitle(title);
        saveAction[slot]->setEnabled(loaded);
        saveAsAction[slot]->setEnabled(loaded);
        filesAction[slot]->setEnabled(loaded);
        // Set from here also when --write-protect set the flag; that is no change of the
        // operator's to act on again.
        const QSignalBlocker quiet(protectAction[slot]);
        protectAction[slot]->setChecked(drives.writeProtected[slot]);
    }
    // The same text again lays nothing out and repaints nothing.
    driveStateLabel->setText(marks.join(kDriveStateSeparator));
    const QString full = said.join(QLatin1Char('\n'));
    if (driveStateLabel->toolTip() != full)
        driveStateLabel->setToolTip(full);
    saveAllAction->setEnabled(unsaved);
    setWindowModified(unsaved);
    if (driveStatesShown)
        driveStatesShown();
}

void Dorvane::newBlankImage()
{
    QStringList sizes;
    for (const BlankDisk &disk : kBlankDisks)
        sizes << tr(disk.name);
    bool chosen = false;
    const QString size = QInputDialog::getItem(this, tr("New Blank Image"), tr("Disk size:"), sizes,
                                               0, false, &chosen);
    const int index = int(sizes.indexOf(size));
    if (!chosen || index < 0)
        return;
    // A file of a loaded disk is refused before the dialog asks whether to replace it:
    // makeBlankImage refuses it, with its line and box, as it does a name given without the
    // dialog. A bare name gets ".h8d", which the Load dialog's filter shows.
    const ImageSaveName name = askImageSaveName(
        this, tr("New Blank Image"), "./", tr("Disk Images (*.h8d *.H8D);;All Files (*)"),
        QStringLiteral("h8d"),
        [this](const QString &file) { return drives.driveHolding(file, -1) >= 0; });
    makeBlankImage(name.refused.isEmpty() ? name.chosen : name.refused, index);
}

bool Dorvane::makeBlankImage(const QString &fileName, int size)
{
    if (size < 0 || size >= int(std::size(kBlankDisks)) || fileName.isEmpty())
        return false;
    // Zeros over the file of a loaded disk would leave the drive's only other copy in memory,
    // and its journal would no longer match the file it was made for.
    const int holder = drives.driveHolding(fileName, -1);
    if (holder >= 0) {
        qCDebug(failureLines, "New blank image %s not made: it is the disk in PC%d",
                qPrintable(fileName), holder);
        warnOperator(this, QStringLiteral("Dorvane"),
                     QStringLiteral("%1 is the disk in PC%2: no blank image is made over it.")
                         .arg(imageShortName(fileName))
                         .arg(holder));
        return false;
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
        warnOperator(this, QStringLiteral("Dorvane"),
                     QStringLiteral("The blank image %1 was not made: %2.").arg(fileName, reason));
        return false;
    }
    qDebug("New blank image %s made: %d bytes", qPrintable(fileName), bytes);
    // Nothing else in the window changes: this says it was made, by its short name, which fits
    // the status bar beside the drives' states (the path is in the tooltip).
    showWindowMessage(QStringLiteral("New blank image %1 made: %2 bytes")
                          .arg(imageShortName(fileName))
                          .arg(bytes),
                      QStringLiteral("New blank image %1 made: %2 bytes").arg(fileName).arg(bytes));
    return true;
}
