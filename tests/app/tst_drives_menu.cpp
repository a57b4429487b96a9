// The Drives menu and what the window says of each drive, with the scripted H89 on the link: a
// save that keeps the drive serving, Save As, Save All, write protection from the menu, blank
// images, and one disk in one drive.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QWindow>

#include <cerrno>
#include <memory>

#include <unistd.h>

#include "app/dorvane.h"
#include "app/options.h"
#include "debug_capture.h"
#include "dialog_driver.h"
#include "h89_exchanges.h"
#include "h89_packets.h"
#include "scripted_device.h"
#include "slot_fixture.h"
#include "state/state_folder.h"

using namespace H89Exchanges;
using namespace H89Packets;
using namespace SlotFixture;

namespace {

// Save As and New Blank Image must both offer exactly these filters, in this order, with the disk
// images first.
const QStringList kDiskFilters = {QStringLiteral("Disk Images (*.h8d *.H8D)"),
                                  QStringLiteral("All Files (*)")};
// The order matters: newBlankImage_data() picks a size by its index here. Entries 1 and 2 are both
// 204,800 bytes, so only their wording tells them apart.
const QStringList kBlankSizes = {QStringLiteral("Single-sided, 40 tracks (102,400 bytes)"),
                                 QStringLiteral("Double-sided, 40 tracks (204,800 bytes)"),
                                 QStringLiteral("Single-sided, 80 tracks (204,800 bytes)"),
                                 QStringLiteral("Double-sided, 80 tracks (409,600 bytes)")};

// Longer than a load reads, so the load takes only its start.
constexpr int kLongFileBytes = 800000;

// The title as the desktop shows it, with the modified mark resolved.
QString shownTitle(Dorvane &window)
{
    // A widget has no window handle until its native window is created; until then there is no
    // shown title, and the empty string makes a comparison fail instead of crashing.
    return window.windowHandle() ? window.windowHandle()->title() : QString();
}

// What the status bar says of the drives in full, one drive a line (its tooltip; the bar itself
// shows a short mark per drive).
QString stateText(Dorvane &window)
{
    return window.driveStateLabel->toolTip();
}

// The trailing star also catches names that go on after ".journal". A state folder that does not
// exist gives an empty list, the same as one without journals.
QStringList journalFiles()
{
    return QDir(stateFolderPath()).entryList({QStringLiteral("*.journal*")}, QDir::Files);
}

// Reads the drive's image in memory, neither its file nor the link, so a test can tell a refused
// write from one that was stored. The slot must hold an image, as the pointer is not checked. A
// sector without data gives an empty array, and the bytes are copied, so later writes do not
// change the result.
QByteArray imageSector(Dorvane &window, int slot, int sector)
{
    const unsigned char *data = window.drives.images[slot]->readData(sector);
    return data ? QByteArray(reinterpret_cast<const char *>(data), 256) : QByteArray();
}

} // namespace

// The tests work a real window through its menu actions and buttons while the scripted H89 reads
// and writes sectors, and then look for the same outcome in several places: the file's bytes, the
// journals in the state folder, the status text and the link's replies. Files are made in the
// current folder, and some tests compare its whole listing, so it has to start empty for them.
class TestDrivesMenu : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void menus();
    void driveMenusNameTheirDisks();
    void driveStates_data();
    void driveStates();
    void restoreCountsItsSectors();

    void saveKeepsTheDriveServing();
    void writesAfterASaveComeBackForTheSavedFile();
    void saveOverAPartlyLoadedFileIsRefused();
    void saveAsGoesToTheNewFile();
    void saveAsNotDone_data();
    void saveAsNotDone();
    void saveWhoseFolderSyncFailsKeepsTheJournal();
    void saveAllGoesOnPastAFailure();
    void unloadSaveOverAnotherDrivesFileIsRefused();
    void writeProtectionBetweenTwoWrites();
    void writeProtectionFromTheCommandLine();

    void newBlankImage_data();
    void newBlankImage();
    void newBlankImageCancelled_data();
    void newBlankImageCancelled();
    void blankImageTakesTheH89sWrites();
    void blankImageNotMadeOverALoadedDisk();

    void fileAlreadyInAnotherDrive_data();
    void fileAlreadyInAnotherDrive();
};

// Removing a folder that does not exist counts as success, so this passes on a first run too. The
// folder has to go before start() opens the window, not after.
void TestDrivesMenu::init()
{
    // The journals an earlier test's window kept would be offered to this one's loads.
    QVERIFY(QDir(stateFolderPath()).removeRecursively());
    start(Device::Opened);
}

void TestDrivesMenu::cleanup()
{
    stop();
}

// Pins the menus' order, texts, object names and shortcuts. Actions are compared by pointer with
// the window's own members, so the tests that trigger saveAction or protectAction work the very
// items the menu shows.
void TestDrivesMenu::menus()
{
    const QList<QAction *> bar = window->menuBar()->actions();
    QCOMPARE(bar.size(), 2);
    QCOMPARE(bar[0]->menu(), window->drivesMenu);
    QCOMPARE(bar[0]->text(), QStringLiteral("&Drives"));
    QCOMPARE(window->drivesMenu->objectName(), QStringLiteral("drivesMenu"));

    const QList<QAction *> drives = window->drivesMenu->actions();
    // The four beyond the drives are two separators, Save All and New Blank Image. The fixed
    // indexes 4 to 7 further down follow from four drive slots and move if that count changes.
    QCOMPARE(drives.size(), kDriveSlots + 4);
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        QMenu *drive = drives[slot]->menu();
        QVERIFY(drive);
        QCOMPARE(drive->objectName(), QStringLiteral("driveMenu%1").arg(slot));
        // The ampersand marks the digit as the mnemonic, so the third submenu shows as PC2: and
        // opens with the 2 key.
        QCOMPARE(drives[slot]->text(), QStringLiteral("PC&%1:").arg(slot));
        const QList<QAction *> actions = drive->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0], window->saveAction[slot]);
        QCOMPARE(actions[0]->objectName(), QStringLiteral("saveAction%1").arg(slot));
        QCOMPARE(actions[0]->text(), QStringLiteral("&Save"));
        // The shortcut's digit is the drive's own number: Ctrl+0 saves PC0 and Ctrl+3 saves PC3.
        QCOMPARE(actions[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+%1").arg(slot)));
        QCOMPARE(actions[1], window->saveAsAction[slot]);
        QCOMPARE(actions[1]->objectName(), QStringLiteral("saveAsAction%1").arg(slot));
        QCOMPARE(actions[1]->text(), QStringLiteral("Save &As..."));
        QCOMPARE(actions[2], window->protectAction[slot]);
        QCOMPARE(actions[2]->objectName(), QStringLiteral("protectAction%1").arg(slot));
        QCOMPARE(actions[2]->text(), QStringLiteral("&Write-Protect"));
        QVERIFY(actions[2]->isCheckable());
        QCOMPARE(actions[3], window->filesAction[slot]);
        QCOMPARE(actions[3]->objectName(), QStringLiteral("filesAction%1").arg(slot));
        QCOMPARE(actions[3]->text(), QStringLiteral("&Files..."));
    }
    QVERIFY(drives[4]->isSeparator());
    QCOMPARE(drives[5], window->saveAllAction);
    QCOMPARE(drives[5]->objectName(), QStringLiteral("saveAllAction"));
    QCOMPARE(drives[5]->text(), QStringLiteral("Save A&ll"));
    QCOMPARE(drives[5]->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    QVERIFY(drives[6]->isSeparator());
    QCOMPARE(drives[7], window->newImageAction);
    QCOMPARE(drives[7]->objectName(), QStringLiteral("newImageAction"));
    QCOMPARE(drives[7]->text(), QStringLiteral("&New Blank Image..."));

    QCOMPARE(bar[1]->menu(), window->helpMenu);
    QCOMPARE(bar[1]->text(), QStringLiteral("&Help"));
    QCOMPARE(window->helpMenu->objectName(), QStringLiteral("helpMenu"));
    QStringList help;
    for (QAction *action : window->helpMenu->actions())
        help << action->text();
    QCOMPARE(help, QStringList({"&About Dorvane", "About &Qt"}));

    // The drives' text lives in the status bar for good; temporary messages do not replace it.
    QCOMPARE(window->driveStateLabel->objectName(), QStringLiteral("driveStateLabel"));
    QCOMPARE(window->driveStateLabel->parentWidget(), window->statusBar());
    // QStatusBar hides its ordinary widgets while a temporary message shows and leaves the
    // permanent ones. The label still being visible is therefore the proof of how it was added.
    window->statusBar()->showMessage(QStringLiteral("passing"));
    QVERIFY(window->driveStateLabel->isVisible());
}

// Each drive's submenu says which disk its actions work on, through load, Save As and unload.
void TestDrivesMenu::driveMenusNameTheirDisks()
{
    // Reads the titles anew on each call, so one lambda serves before and after every step.
    const auto titles = [this] {
        QStringList shown;
        for (QMenu *menu : window->driveMenu)
            shown << menu->title();
        return shown;
    };
    QCOMPARE(titles(), QStringList({"PC&0:", "PC&1:", "PC&2:", "PC&3:"}));

    QVERIFY(load(0, writeFile("cpm.h8d", diskBytes(Disk()))));
    Disk other;
    other.seed = 5;
    QVERIFY(load(3, writeFile("work.h8d", diskBytes(other))));
    QCOMPARE(titles(), QStringList({"PC&0: cpm.h8d", "PC&1:", "PC&2:", "PC&3: work.h8d"}));

    DialogDriver driver;
    driver.chooseFile(QDir::current().absoluteFilePath("R&D.h8d"));
    QVERIFY(window->saveDriveAs(3));
    // In a menu title a single ampersand marks a mnemonic, so the one in the file name has to be
    // doubled. Left as it is, the title would show RD.h8d and claim the D as a second mnemonic.
    QCOMPARE(window->driveMenu[3]->title(), QStringLiteral("PC&3: R&&D.h8d"));
    // iconText() strips the mnemonic marks, which gives the title as it is read on screen: the
    // mark before the 3 goes and the doubled ampersand becomes one.
    QCOMPARE(window->drivesMenu->actions()[3]->iconText(), QStringLiteral("PC3: R&D.h8d"));

    // Unloading asks what to do with the disk even though nothing was written to it. Only PC0's
    // title is cleared; PC3 keeps the name that Save As gave it.
    driver.answerQuestion(DialogDriver::PressDiscard);
    window->unloadimage(0);
    QCOMPARE(titles(), QStringList({"PC&0:", "PC&1:", "PC&2:", "PC&3: R&&D.h8d"}));
}

// The marks column is the short form with three spaces between drives, the text column the long
// form with one drive a line. Drives with nothing to report appear in neither.
void TestDrivesMenu::driveStates_data()
{
    QTest::addColumn<bool>("loaded");       // PC0 holds a disk
    QTest::addColumn<QList<int>>("writes"); // the sectors the H89 writes into PC0, in order
    QTest::addColumn<bool>("protect0");     // PC0 write-protected from the menu, after the writes
    QTest::addColumn<bool>("protect3");
    QTest::addColumn<QString>("marks"); // the status bar's text
    QTest::addColumn<QString>("text");  // its tooltip
    QTest::addColumn<QString>("title");

    QTest::newRow("empty") << false << QList<int>() << false << false << ""
                           << ""
                           << "Dorvane";
    QTest::newRow("loaded") << true << QList<int>() << false << false << ""
                            << ""
                            << "Dorvane";
    // A sector written twice is one sector to save.
    QTest::newRow("loaded with writes")
        << true << QList<int>({3, 4, 3}) << false << false << "PC0: 2*"
        << "PC0: 2 unsaved"
        << "Dorvane*";
    // Protection belongs to the drive and not to the disk, so it can be set and is shown with no
    // disk loaded. It is no unsaved change either: the title stays without its star.
    QTest::newRow("protected") << false << QList<int>() << true << false << "PC0: WP"
                               << "PC0: write-protected"
                               << "Dorvane";
    // Protecting a drive afterwards must not hide or drop the writes it has already taken: both
    // facts are shown, the protection first.
    QTest::newRow("protected with writes")
        << true << QList<int>({7, 8}) << true << false << "PC0: WP, 2*"
        << "PC0: write-protected, 2 unsaved"
        << "Dorvane*";
    QTest::newRow("two drives") << true << QList<int>({5}) << false << true << "PC0: 1*   PC3: WP"
                                << "PC0: 1 unsaved\nPC3: write-protected"
                                << "Dorvane*";
}

// Checks that one state gives the same answer everywhere it is shown: both status texts, the
// title, the drive table and the enabled actions.
void TestDrivesMenu::driveStates()
{
    QFETCH(bool, loaded);
    QFETCH(QList<int>, writes);
    QFETCH(bool, protect0);
    QFETCH(bool, protect3);
    QFETCH(QString, marks);
    QFETCH(QString, text);
    QFETCH(QString, title);

    if (loaded)
        QVERIFY(load(0, writeFile("disk.h8d", diskBytes(Disk()))));
    // The writes have to come before the protection is switched on, or the drive would refuse them
    // and leave nothing unsaved.
    for (int sector : writes)
        QCOMPARE(h89Write(0, sector, sectorBytes('w', sector)), statusOk() + statusOk());
    // The action is checkable and starts unchecked, so a single trigger switches the protection
    // on; a second would lift it.
    if (protect0)
        window->protectAction[0]->trigger();
    if (protect3)
        window->protectAction[3]->trigger();

    QCOMPARE(window->driveStateLabel->text(), marks);
    QCOMPARE(stateText(*window), text);
    QCOMPARE(shownTitle(*window), title);
    // Unsaved writes alone decide the modified mark; write protection has no say in it.
    QCOMPARE(window->isWindowModified(), !writes.isEmpty());
    QCOMPARE(window->drives.hasUnsavedWrites(0), !writes.isEmpty());
    // Save and Save As need only a loaded disk, written to or not, while Save All needs at least
    // one unsaved write.
    QCOMPARE(window->saveAction[0]->isEnabled(), loaded);
    QCOMPARE(window->saveAsAction[0]->isEnabled(), loaded);
    QCOMPARE(window->protectAction[0]->isChecked(), protect0);
    QCOMPARE(window->protectAction[3]->isChecked(), protect3);
    QCOMPARE(window->saveAllAction->isEnabled(), !writes.isEmpty());
    // These drives hold no disk in any row. PC3 is protected in the last one, and even that must
    // not enable its saves.
    for (int slot = 1; slot < kDriveSlots; ++slot) {
        QVERIFY(!window->saveAction[slot]->isEnabled());
        QVERIFY(!window->saveAsAction[slot]->isEnabled());
    }
}

// Writes brought back from a journal must count as unsaved in the new window just as they did in
// the one that took them.
void TestDrivesMenu::restoreCountsItsSectors()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    for (int sector : {3, 4, 3})
        QCOMPARE(h89Write(0, sector, sectorBytes('r', sector)), statusOk() + statusOk());
    // Nothing was saved, so the file still has its first contents and the next window can know of
    // the writes only from the journal.
    reopenWindow();

    // Two dialogs are expected: the file dialog, then the question whether to restore, which is
    // accepted.
    QCOMPARE(loadAnswering(0, path, DialogDriver::PressAccept).size(), 2);

    // The H89 wrote sectors 3, 4 and 3 again: three writes but two distinct sectors, and it is
    // sectors that are counted.
    QCOMPARE(window->drives.unsavedSectorCount(0), 2);
    QCOMPARE(stateText(*window), QStringLiteral("PC0: 2 unsaved"));
    QCOMPARE(shownTitle(*window), QStringLiteral("Dorvane*"));
    QVERIFY(window->saveAllAction->isEnabled());
}

// Save must write the file and end the journal without unloading the disk, so that the H89 can go
// on reading and writing as if nothing had happened.
void TestDrivesMenu::saveKeepsTheDriveServing()
{
    const QByteArray original = diskBytes(Disk());
    const QString path = writeFile("disk.h8d", original);
    QVERIFY(load(1, path));
    const QByteArray sector3 = sectorBytes('3', 3);
    const QByteArray sector4 = sectorBytes('4', 4);
    QCOMPARE(h89Write(1, 3, sector3), statusOk() + statusOk());
    QCOMPARE(h89Write(1, 4, sector4), statusOk() + statusOk());
    // Both writes share one journal, and it is there before anyone asks for a save.
    QCOMPARE(journalFiles().size(), 1);
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 2 unsaved"));

    DialogDriver driver;
    window->saveAction[1]->trigger();

    // A plain save of a drive that has a file asks nothing. The driver was given no answers, so a
    // dialog here would be a failure.
    QCOMPARE(driver.seen().size(), 0);
    QByteArray expected = original;
    // The image is flat, 256 bytes a sector from sector 0 on: sector 3 starts at byte 768 and
    // sector 4 at 1024.
    expected.replace(3 * 256, 256, sector3);
    expected.replace(4 * 256, 256, sector4);
    QVERIFY(readFile(path) == expected);
    QCOMPARE(journalFiles(), QStringList());
    QCOMPARE(stateText(*window), QString());
    QCOMPARE(shownTitle(*window), QStringLiteral("Dorvane"));
    QVERIFY(!window->saveAllAction->isEnabled());

    // Still loaded and served; the next write is unsaved again, and in no file until saved.
    QVERIFY(window->saveAction[1]->isEnabled());
    QCOMPARE(h89Read(1, 4), sectorReply(sector4));
    const QByteArray sector5 = sectorBytes('5', 5);
    QCOMPARE(h89Write(1, 5, sector5), statusOk() + statusOk());
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 1 unsaved"));
    // The write to sector 5 was accepted, yet the file still equals the earlier save.
    QVERIFY(readFile(path) == expected);
}

// After a save the disk is the file as saved: a journal of the next writes must match that file,
// not the one first loaded, or a crash would leave writes no load offers back.
void TestDrivesMenu::writesAfterASaveComeBackForTheSavedFile()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    const QByteArray saved = sectorBytes('s', 2);
    const QByteArray late = sectorBytes('l', 6);
    QCOMPARE(h89Write(0, 2, saved), statusOk() + statusOk());
    QVERIFY(window->saveDrive(0));
    QCOMPARE(h89Write(0, 6, late), statusOk() + statusOk());
    // The window goes with only sector 6 unsaved: sector 2 is in the file by now and must not come
    // back from a journal.
    reopenWindow();

    const QList<DialogDriver::Seen> seen = loadAnswering(0, path, DialogDriver::PressAccept);
    QCOMPARE(seen.size(), 2);
    // The count is 1 and not 2, which shows that the journal was begun afresh after the save and
    // holds only the late write.
    QCOMPARE(seen[1].text,
             QStringLiteral("PC0: 1 sector writes from the H89 to disk.h8d were never saved."));
    // The two sectors come back by different ways: sector 2 from the saved file, sector 6 from the
    // journal laid over it.
    QCOMPARE(h89Read(0, 2), sectorReply(saved));
    QCOMPARE(h89Read(0, 6), sectorReply(late));
}

// The drive holds only the start of this file, so a save would replace the whole with a part. It
// must be refused, with both the file and the unsaved write kept.
void TestDrivesMenu::saveOverAPartlyLoadedFileIsRefused()
{
    QByteArray file = diskBytes(Disk());
    // Fills the file up to 800000 bytes behind an ordinary disk, so that it loads as a disk and
    // still has a tail.
    file.append(QByteArray(kLongFileBytes - file.size(), 't'));
    const QString path = writeFile("long.h8d", file);
    QVERIFY(load(0, path));
    const QByteArray written = sectorBytes('p', 3);
    QCOMPARE(h89Write(0, 3, written), statusOk() + statusOk());
    // Kept to show below that the refusal leaves the same image object in the drive, not one
    // loaded again.
    H8DImage *const image = window->drives.images[0];

    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressOk);
    QVERIFY(!window->saveDrive(0));

    QCOMPARE(driver.seen().size(), 1);
    QCOMPARE(driver.seen()[0].caption, QStringLiteral("Dorvane"));
    // The message gives both sizes: 800000 bytes less the 737536 loaded leaves 62464 that a save
    // would have cut off. It also names the drive and the path.
    QCOMPARE(driver.seen()[0].text,
             "PC0: the image was not saved to " + path +
                 ": the file holds 800000 bytes and only the first 737536 were loaded, so "
                 "saving over it would cut off the rest. It stays loaded.");
    QVERIFY(readFile(path) == file);
    QCOMPARE(window->drives.images[0], image);
    QCOMPARE(h89Read(0, 3), sectorReply(written));
    QCOMPARE(stateText(*window), QStringLiteral("PC0: 1 unsaved"));
    // The write is still in no file, so its journal has to stay.
    QCOMPARE(journalFiles().size(), 1);
}

// Save As moves the drive to the new file: unsaved writes go there, the old file stays as it was
// loaded, and from then on a plain save follows the new name.
void TestDrivesMenu::saveAsGoesToTheNewFile()
{
    const QByteArray original = diskBytes(Disk());
    const QString oldPath = writeFile("old.h8d", original);
    QVERIFY(load(2, oldPath));
    const QByteArray first = sectorBytes('a', 3);
    QCOMPARE(h89Write(2, 3, first), statusOk() + statusOk());
    const QString newPath = QDir::current().absoluteFilePath("new name.h8d");

    DialogDriver driver;
    driver.chooseFile(newPath);
    window->saveAsAction[2]->trigger();

    QCOMPARE(driver.seen().size(), 1);
    const DialogDriver::Seen dialog = driver.seen()[0];
    QCOMPARE(dialog.caption, QStringLiteral("Save PC2 As"));
    QVERIFY(dialog.saveMode && dialog.accepted);
    QCOMPARE(dialog.nameFilters, kDiskFilters);
    // Compared in canonical form, because the way to the current folder may itself lead through a
    // symbolic link.
    QCOMPARE(dialog.directory, QDir::current().canonicalPath());
    // The dialog opens with the drive's present file selected, so a new name starts from the old
    // one.
    QCOMPARE(dialog.selectedFile, oldPath);
    QCOMPARE(dialog.parent, window.get());

    QByteArray expected = original;
    expected.replace(3 * 256, 256, first);
    QVERIFY(readFile(newPath) == expected);
    // The write to sector 3 must not reach the old file on its way to the new one.
    QVERIFY(readFile(oldPath) == original);
    QCOMPARE(window->imageEdit[2]->text(), QStringLiteral("new name.h8d"));
    QCOMPARE(window->imageEdit[2]->toolTip(), QStringLiteral("new name.h8d"));
    QCOMPARE(stateText(*window), QString());
    // The journal ends although the old file never got the write: the new file holds it now, and
    // that is the drive's file.
    QCOMPARE(journalFiles(), QStringList());

    // Save now writes the new file; the old one is no longer the drive's.
    const QByteArray second = sectorBytes('b', 4);
    QCOMPARE(h89Write(2, 4, second), statusOk() + statusOk());
    QVERIFY(window->saveDrive(2));
    // The expected bytes build up over both saves: sector 3 from the Save As and sector 4 from the
    // plain save after it.
    expected.replace(4 * 256, 256, second);
    QVERIFY(readFile(newPath) == expected);
    QVERIFY(readFile(oldPath) == original);
}

// In the cancelled row no file is chosen, so hardLink means nothing there. The other two rows pick
// PC3's file, once by its own name and once by a second one.
void TestDrivesMenu::saveAsNotDone_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("dialog cancelled") << true << false;
    QTest::newRow("file of another drive") << false << false;
    QTest::newRow("another name of another drive's file") << false << true;
}

// A Save As that is cancelled or refused must change nothing: neither file, nor the drive's
// fields, nor the unsaved count, nor the journal.
void TestDrivesMenu::saveAsNotDone()
{
    QFETCH(bool, cancel);
    QFETCH(bool, hardLink);
    const QByteArray original = diskBytes(Disk());
    const QString path = writeFile("disk.h8d", original);
    QVERIFY(load(1, path));
    Disk otherDisk;
    otherDisk.seed = 4;
    const QString other = writeFile("other.h8d", diskBytes(otherDisk));
    QVERIFY(load(3, other));
    QCOMPARE(h89Write(1, 3, sectorBytes('n', 3)), statusOk() + statusOk());
    // Taken after the write, so that the comparison below shows what Save As did and not what the
    // write did.
    const QStringList fieldsBefore = fields(*window, 1);
    QString target = other;
    // A hard link has a path unlike the loaded one and is no link that could be resolved, so
    // comparing paths would let this target through.
    if (hardLink) {
        target = QDir::current().absoluteFilePath("second name.h8d");
        QCOMPARE(
            ::link(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()), 0);
    }

    DialogDriver driver;
    driver.chooseFile(cancel ? QString() : target);
    // The warning comes only when a file was picked, so an answer is prepared only for that case.
    if (!cancel)
        driver.answerQuestion(DialogDriver::PressOk);
    window->saveAsAction[1]->trigger();

    // Cancelling ends at the file dialog; a refused target adds the warning after it.
    QCOMPARE(driver.seen().size(), cancel ? 1 : 2);
    // Refused before anything asks whether to replace that file.
    QCOMPARE(driver.seen()[0].replaceQuestions, 0);
    if (!cancel) {
        QCOMPARE(driver.seen()[1].caption, QStringLiteral("Dorvane"));
        // The message names the file as the operator picked it, so the hard link appears under its
        // own name and not under the one PC3 was loaded with.
        QCOMPARE(driver.seen()[1].text, QStringLiteral("PC1: %1 is already in PC3.")
                                            .arg(hardLink ? "second name.h8d" : "other.h8d"));
    }
    QVERIFY(readFile(path) == original);
    QVERIFY(readFile(other) == diskBytes(otherDisk));
    QCOMPARE(fields(*window, 1), fieldsBefore);
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 1 unsaved"));
    QCOMPARE(journalFiles().size(), 1);
    // The drive is still the file it was loaded from.
    QVERIFY(window->saveDrive(1));
    // The plain save changed the first file, so the failed Save As did not move the drive to its
    // target.
    QVERIFY(readFile(path) != original);
}

// Until the folder of the rename is on the disk, a power cut can bring the old file back: the
// journal is the only copy of the writes that is sure to survive it.
void TestDrivesMenu::saveWhoseFolderSyncFailsKeepsTheJournal()
{
    const QByteArray original = diskBytes(Disk());
    const QString path = writeFile("disk.h8d", original);
    QVERIFY(load(1, path));
    QCOMPARE(h89Write(1, 3, sectorBytes('n', 3)), statusOk() + statusOk());
    QCOMPARE(journalFiles().size(), 1);

    // folderSync is a replaceable function that the image calls for the folder of its file. It
    // fails here as fsync() does, with -1 and errno set; EIO is where "Input/output error" in the
    // message comes from.
    H8DImage::folderSync = [](int) {
        errno = EIO;
        return -1;
    };
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressOk);
    // The result is kept and checked only after the real function is back. A failing QVERIFY
    // returns from the test at once, and since folderSync is static, the failing one would stay in
    // place for the tests that follow.
    const bool saved = window->saveDrive(1);
    H8DImage::folderSync = ::fsync;

    QVERIFY(!saved);
    QCOMPARE(driver.seen().size(), 1);
    QCOMPARE(driver.seen()[0].caption, QStringLiteral("Dorvane"));
    QCOMPARE(driver.seen()[0].text,
             "PC1: the image was not saved to " + path + ": the folder " +
                 QFileInfo(path).canonicalPath() +
                 " did not reach the disk: Input/output error. It stays loaded.");
    QCOMPARE(journalFiles().size(), 1);
    // The write counts as unsaved although the save got as far as the folder, so the operator is
    // still told to save again.
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 1 unsaved"));
    // Tried again on a disk that syncs, the save ends the journal.
    QVERIFY(window->saveDrive(1));
    QCOMPARE(journalFiles().size(), 0);
}

// Unload's own save dialog, like Save As, would otherwise put one drive's disk into the file of
// another: that drive's unsaved writes would no longer fit its file.
void TestDrivesMenu::unloadSaveOverAnotherDrivesFileIsRefused()
{
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    Disk otherDisk;
    otherDisk.seed = 4;
    const QByteArray other = diskBytes(otherDisk);
    const QString otherPath = writeFile("other.h8d", other);
    QVERIFY(load(3, otherPath));
    const QByteArray written = sectorBytes('n', 3);
    QCOMPARE(h89Write(3, 3, written), statusOk() + statusOk());
    const QStringList loaded = fields(*window, 0);

    QList<DialogDriver::Seen> seen;
    {
        // The answers are used in order: Save to the question about unloading, PC3's file in the
        // file dialog, OK to the warning that follows.
        DialogDriver driver;
        driver.answerQuestion(DialogDriver::PressSave);
        driver.chooseFile(otherPath);
        driver.answerQuestion(DialogDriver::PressOk);
        QTest::mouseClick(unloadButton(*window, 0), Qt::LeftButton);
        // Copied out because the driver, with all it has seen, ends with this block.
        seen = driver.seen();
    }

    QCOMPARE(seen.size(), 3);
    // The file dialog must not offer to replace a file that will be refused whatever the answer
    // is.
    QCOMPARE(seen[1].replaceQuestions, 0);
    QCOMPARE(seen[2].caption, QStringLiteral("Dorvane"));
    QCOMPARE(seen[2].icon, QMessageBox::Warning);
    QCOMPARE(seen[2].text, QStringLiteral("PC0: other.h8d is already in PC3."));
    QVERIFY(readFile(otherPath) == other);
    // A refused save stops the unload as well: PC0 keeps its disk, otherwise the operator would
    // lose it by picking a wrong name.
    QCOMPARE(fields(*window, 0), loaded);
    QCOMPARE(stateText(*window), QStringLiteral("PC3: 1 unsaved"));
    // PC3's file is still the one its journal was made for: its own save writes it whole.
    QVERIFY(window->saveDrive(3));
    QByteArray expected = other;
    expected.replace(3 * 256, 256, written);
    QVERIFY(readFile(otherPath) == expected);
}

// PC1 cannot be saved, as its file is longer than what was loaded. It stands between two drives
// that can, so PC3's file shows whether the saving went on after the failure.
void TestDrivesMenu::saveAllGoesOnPastAFailure()
{
    const QByteArray disk = diskBytes(Disk());
    QByteArray longFile = disk;
    longFile.append(QByteArray(kLongFileBytes - longFile.size(), 'x'));
    const QString paths[kDriveSlots] = {writeFile("pc0.h8d", disk), writeFile("pc1.h8d", longFile),
                                        writeFile("pc2.h8d", disk), writeFile("pc3.h8d", disk)};
    for (int slot = 0; slot < kDriveSlots; ++slot)
        QVERIFY(load(slot, paths[slot]));
    // PC2 is only read: nothing of it is saved.
    for (int slot : {0, 1, 3})
        QCOMPARE(h89Write(slot, 5, sectorBytes(char('0' + slot), slot)), statusOk() + statusOk());
    // With its file gone, any save of PC2 would show by making the file again.
    QVERIFY(QFile::remove(paths[2]));

    DebugCapture capture;
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressOk);
    window->saveAllAction->trigger();

    // One failure gives one message; the drives that were saved say nothing in a dialog.
    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(driver.seen()[0].text.startsWith("PC1: the image was not saved to " + paths[1]));
    // Each drive wrote other bytes to its sector 5, at byte 1280, so a disk saved into the wrong
    // file would be noticed.
    for (int slot : {0, 3}) {
        QByteArray expected = disk;
        expected.replace(5 * 256, 256, sectorBytes(char('0' + slot), slot));
        QVERIFY2(readFile(paths[slot]) == expected, qPrintable(paths[slot]));
    }
    QVERIFY(readFile(paths[1]) == longFile);
    QVERIFY(!QFile::exists(paths[2]));
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 1 unsaved"));
    // PC1 still has its unsaved write, so Save All stays available for another try.
    QVERIFY(window->saveAllAction->isEnabled());
    // The debug lines name the saved drives in slot order, with neither the failed PC1 nor the
    // unwritten PC2 among them.
    QCOMPARE(capture.lines().filter(QStringLiteral(" saved to ")),
             QStringList({"PC0 saved to " + paths[0], "PC3 saved to " + paths[3]}));
}

// Protection must take effect at once on a loaded disk: the H89's next write is refused, and after
// it is lifted the same write is accepted.
void TestDrivesMenu::writeProtectionBetweenTwoWrites()
{
    const QByteArray disk = diskBytes(Disk());
    QVERIFY(load(1, writeFile("disk.h8d", disk)));
    const QByteArray first = sectorBytes('1', 1);
    const QByteArray second = sectorBytes('2', 2);

    DebugCapture capture;
    QCOMPARE(h89Write(1, 3, first), statusOk() + statusOk());
    window->protectAction[1]->trigger();
    QCOMPARE(h89Write(1, 4, second), statusWriteError());
    QVERIFY(capture.lines().contains(QStringLiteral("PC1 write protection on")));
    // Read from memory: the write accepted earlier stays, while the refused one left sector 4 as
    // it was loaded.
    QCOMPARE(imageSector(*window, 1, 3), first);
    QCOMPARE(imageSector(*window, 1, 4), disk.mid(4 * 256, 256));
    // The refused write is not counted, so one sector is unsaved and not two.
    QCOMPARE(stateText(*window), QStringLiteral("PC1: write-protected, 1 unsaved"));

    window->protectAction[1]->trigger();
    QVERIFY(capture.lines().contains(QStringLiteral("PC1 write protection off")));
    // Nothing of the refusal lingers: the very same write goes through now and raises the count to
    // 2.
    QCOMPARE(h89Write(1, 4, second), statusOk() + statusOk());
    QCOMPARE(imageSector(*window, 1, 4), second);
    QCOMPARE(stateText(*window), QStringLiteral("PC1: 2 unsaved"));
}

// --write-protect sets what the menu shows, and the menu lifts it again.
void TestDrivesMenu::writeProtectionFromTheCommandLine()
{
    Options options;
    options.writeProtected[2] = true;
    // The same two calls that turn options into a running window are used here, so the option is
    // tested by its way through them and not by setting the drive's flag.
    configureWindow(*window, options);
    QCOMPARE(startWindow(*window, options), 0);
    QVERIFY(window->protectAction[2]->isChecked());
    QCOMPARE(stateText(*window), QStringLiteral("PC2: write-protected"));

    // The action came up checked, so this trigger unchecks it; were it out of step with the drive,
    // it would switch the protection on again.
    window->protectAction[2]->trigger();
    QVERIFY(!window->drives.writeProtected[2]);
    QCOMPARE(stateText(*window), QString());
}

// The size column is an index into kBlankSizes. The typed and made names differ where the program
// has to add .h8d: a bare name gets it, while blank.dsk keeps its own suffix.
void TestDrivesMenu::newBlankImage_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("typed"); // the name given in the file dialog
    QTest::addColumn<QString>("made");  // the file made
    QTest::addColumn<bool>("existing"); // a file of that name is there already
    QTest::newRow("SS 40") << 0 << 102400 << "blank.h8d"
                           << "blank.h8d" << false;
    // The Load dialog's filter shows only .h8d files.
    QTest::newRow("DS 40, bare name") << 1 << 204800 << "blank"
                                      << "blank.h8d" << false;
    QTest::newRow("SS 80, a suffix of its own") << 2 << 204800 << "blank.dsk"
                                                << "blank.dsk" << false;
    QTest::newRow("DS 80, over an older file") << 3 << 409600 << "blank.h8d"
                                               << "blank.h8d" << true;
    // The question about replacing is asked of the file the name comes to.
    QTest::newRow("bare name of an older file") << 0 << 102400 << "blank"
                                                << "blank.h8d" << true;
}

void TestDrivesMenu::newBlankImage()
{
    QFETCH(int, size);
    QFETCH(int, bytes);
    QFETCH(QString, typed);
    QFETCH(QString, made);
    QFETCH(bool, existing);
    const QString path = QDir::current().absoluteFilePath(made);
    // The older file holds an ordinary disk and not zeros, so the contents checked below show that
    // it was really replaced.
    if (existing)
        QVERIFY(!writeFile(made, diskBytes(Disk())).isEmpty());

    DebugCapture capture;
    DialogDriver driver;
    // The size list comes first and the file dialog second, so the answers are given in that
    // order.
    driver.chooseItem(kBlankSizes[size]);
    driver.chooseFile(QDir::current().absoluteFilePath(typed));
    window->newImageAction->trigger();

    QCOMPARE(driver.seen().size(), 2);
    const DialogDriver::Seen list = driver.seen()[0];
    QVERIFY(list.expected && list.accepted);
    QCOMPARE(list.caption, QStringLiteral("New Blank Image"));
    QCOMPARE(list.labelText, QStringLiteral("Disk size:"));
    QCOMPARE(list.items, kBlankSizes);
    QVERIFY(!list.editable);
    const DialogDriver::Seen file = driver.seen()[1];
    QVERIFY(file.saveMode && file.accepted);
    QCOMPARE(file.caption, QStringLiteral("New Blank Image"));
    QCOMPARE(file.nameFilters, kDiskFilters);
    // An existing file is asked about once and a new name not at all. For the bare name, the
    // question has to concern blank.h8d, since no file called blank is there.
    QCOMPARE(file.replaceQuestions, existing ? 1 : 0);

    QVERIFY(readFile(path) == QByteArray(bytes, '\0'));
    QCOMPARE(capture.lines(),
             QStringList(QStringLiteral("New blank image %1 made: %2 bytes").arg(path).arg(bytes)));
    // Hidden files are listed too, so a temporary file left behind by the writing would fail this.
    QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden), QStringList(made));
    // The window's sign that it was made, by the short name the status bar has room for.
    QCOMPARE(window->windowMessageLabel->text(),
             QStringLiteral("New blank image %1 made: %2 bytes").arg(made).arg(bytes));
    QCOMPARE(window->windowMessageLabel->toolTip(),
             QStringLiteral("New blank image %1 made: %2 bytes").arg(path).arg(bytes));
    // Making an image only writes the file; it is put into no drive.
    for (H8DImage *image : window->drives.images)
        QVERIFY(!image);
}

void TestDrivesMenu::newBlankImageCancelled_data()
{
    QTest::addColumn<bool>("atSize");
    QTest::newRow("size list") << true;
    QTest::newRow("file dialog") << false;
}

// Cancelling at either dialog must end the whole action, with no file made and no debug line
// written.
void TestDrivesMenu::newBlankImageCancelled()
{
    QFETCH(bool, atSize);
    DebugCapture capture;
    DialogDriver driver;
    // An empty choice stands for cancelling. In the second row a size is picked, so that the file
    // dialog is reached and cancelled instead.
    driver.chooseItem(atSize ? QString() : kBlankSizes[0]);
    if (!atSize)
        driver.chooseFile(QString());
    window->newImageAction->trigger();

    QCOMPARE(driver.seen().size(), atSize ? 1 : 2);
    // Every prepared answer was used, so the action got exactly as far as the row means it to.
    QCOMPARE(driver.unanswered(), 0);
    QCOMPARE(capture.lines(), QStringList());
    QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Follows a blank image through its use: made, loaded, written to by the H89 and saved. A disk of
// nothing but zeros has to be accepted by the load.
void TestDrivesMenu::blankImageTakesTheH89sWrites()
{
    const QString path = QDir::current().absoluteFilePath("blank.h8d");
    {
        DialogDriver driver;
        driver.chooseItem(kBlankSizes[0]);
        driver.chooseFile(path);
        window->newImageAction->trigger();
    }
    QVERIFY(QFile::exists(path));

    QVERIFY(load(0, path));
    QCOMPARE(fields(*window, 0), QStringList({"", "blank.h8d", "0", "0", "0"}));
    const QByteArray formatted = sectorBytes('F', 9);
    QCOMPARE(h89Write(0, 9, formatted), statusOk() + statusOk());
    QVERIFY(window->saveDrive(0));

    QByteArray expected(102400, '\0');
    // Sector 9 starts at byte 2304. All the rest must still be zeros and the size still 102400, so
    // the save neither shortens nor pads the image.
    expected.replace(9 * 256, 256, formatted);
    QVERIFY(readFile(path) == expected);
}

// Writing zeros over a file that a drive has loaded would leave the disk in memory without its
// file, so the action refuses the name.
void TestDrivesMenu::blankImageNotMadeOverALoadedDisk()
{
    const QByteArray bytes = diskBytes(Disk());
    const QString path = writeFile("disk.h8d", bytes);
    QVERIFY(load(1, path));
    const QStringList loaded = fields(*window, 1);

    QList<DialogDriver::Seen> seen;
    {
        DialogDriver driver;
        driver.chooseItem(kBlankSizes[0]);
        driver.chooseFile(path);
        driver.answerQuestion(DialogDriver::PressOk);
        window->newImageAction->trigger();
        seen = driver.seen();
    }

    QCOMPARE(seen.size(), 3);
    // The refusal comes before any question about replacing: agreeing to replace the file would
    // not have helped.
    QCOMPARE(seen[1].replaceQuestions, 0);
    QCOMPARE(seen[2].caption, QStringLiteral("Dorvane"));
    QCOMPARE(seen[2].icon, QMessageBox::Warning);
    QCOMPARE(seen[2].text,
             QStringLiteral("disk.h8d is the disk in PC1: no blank image is made over it."));
    QVERIFY(readFile(path) == bytes);
    QCOMPARE(fields(*window, 1), loaded);
    // Only the status at the head of the reply is compared: it shows that PC1 still serves the
    // disk, whatever the sector holds.
    QCOMPARE(h89Read(1, 9).left(12), statusOk());
}

void TestDrivesMenu::fileAlreadyInAnotherDrive_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("same name") << QString();
    QTest::newRow("through a symbolic link") << QStringLiteral("symbolic");
    // Two names of one file, neither a link to the other: only the inode tells.
    QTest::newRow("through a hard link") << QStringLiteral("hard");
}

// One file in two drives would have two sets of unsaved writes, each save undoing the other's. The
// second load is refused by whatever name the file is chosen, and the first drive is left as it
// was.
void TestDrivesMenu::fileAlreadyInAnotherDrive()
{
    QFETCH(QString, link);
    const bool throughLink = !link.isEmpty();
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    const QStringList loaded = fields(*window, 0);
    QString chosen = path;
    if (throughLink) {
        chosen = QDir::current().absoluteFilePath("link.h8d");
        // The two calls report success differently: the POSIX link() with 0, QFile::link() with
        // true. Both make the chosen name lead to the loaded file.
        QVERIFY(link == QLatin1String("hard") ? ::link(QFile::encodeName(path).constData(),
                                                       QFile::encodeName(chosen).constData()) == 0
                                              : QFile::link(path, chosen));
    }

    QList<DialogDriver::Seen> seen;
    {
        DialogDriver driver;
        driver.chooseFile(chosen);
        driver.answerQuestion(DialogDriver::PressOk);
        QTest::mouseClick(loadButton(*window, 2), Qt::LeftButton);
        seen = driver.seen();
    }

    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].caption, QStringLiteral("Dorvane"));
    QCOMPARE(seen[1].icon, QMessageBox::Warning);
    QCOMPARE(
        seen[1].text,
        QStringLiteral("PC2: %1 is already in PC0.").arg(throughLink ? "link.h8d" : "disk.h8d"));
    // The refusal leaves PC2 truly empty: no image, blank fields, and a not-loaded status for the
    // H89.
    QVERIFY(!window->drives.images[2]);
    QCOMPARE(fields(*window, 2), QStringList({"", "", "", "", ""}));
    QCOMPARE(fields(*window, 0), loaded);
    QCOMPARE(h89Read(2, 9), statusNotLoaded());

    // Once out of PC0, the disk goes into another drive as any other.
    {
        // This driver lives only for the unload, so its answer cannot be taken by the load that
        // comes after.
        DialogDriver unload;
        unload.answerQuestion(DialogDriver::PressDiscard);
        QTest::mouseClick(unloadButton(*window, 0), Qt::LeftButton);
    }
    // The refusal hung on PC0 holding the file and not on the name: the same link loads without
    // complaint once PC0 is empty.
    QVERIFY(load(2, chosen));
    QVERIFY(window->drives.images[2] && window->drives.images[2]->hasDisk());
}

// The tests open real windows and dialogs, so they need the full application object that
// QTEST_MAIN makes and not the guiless one.
QTEST_MAIN(TestDrivesMenu)
#include "tst_drives_menu.moc"
