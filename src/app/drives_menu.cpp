// The Drives menu, and what the window shows of each drive's state: the status bar's text, the
// title's modified mark and which of the menu's actions apply.
#include "app/dorvane.h"

#include <QAction>
#include <QDebug>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSignalBlocker>

#include "drives/image_short_name.h"
#include "form/image_save_dialog.h"
#include "form/line_edit_text.h"
#include "form/operator_dialogs.h"

namespace {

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

void Dorvane::connectDrives()
{
    connect(&drives, &Drives::driveChanged, this, &Dorvane::showDriveStates);
    connect(&drives, &Drives::fieldsChanged, this, &Dorvane::showImageFields);
    connect(&drives, &Drives::unreadFileTried, this, [this](int slot, const QString &fileName) {
        replaceTextShowingStart(imageEdit[slot], imageShortName(fileName));
    });
    connect(&drives, &Drives::message, this, &Dorvane::showWindowMessage);
    connect(&drives, &Drives::journalMessageEnded, this, [this](int slot) {
        if (windowMessageLabel->text().startsWith(
                QStringLiteral("PC%1: writes are not journalled: ").arg(slot)))
            showWindowMessage(QString());
    });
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
    const QStringList sizes = Drives::blankImageSizes();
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
    const DriveResult made = drives.newBlankImage(fileName, size);
    warnDrive(made);
    return made.done;
}
