// Dorvane: the main window and the one object that holds all of the program's state.
//
// The class is declared here; its member functions are implemented in the folder of the
// subsystem that owns them (usb/, protocol/, slots/), so each subsystem can be read on its own.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <bitset>
#include <functional>
#include <optional>

#include "drives/drives.h"
#include "form/disk_files_dialog.h"
#include "form/line_edit_text.h"
#include "form/mainform.h"
#include "image/h8dimage.h"
#include "journal/image_journal.h"
#include "protocol/disk_server.h"
#include "protocol/packets.h"
#include "session/session_file.h"
#include "usb/device_link.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;

class Dorvane : public QMainWindow
{
    Q_OBJECT
    // The control socket's commands over this window (app/window_commands.cpp).
    friend class WindowCommands;

public:
    explicit Dorvane(QWidget *parent = nullptr);
    ~Dorvane() override;

    Dorvane(const Dorvane &) = delete;
    Dorvane &operator=(const Dorvane &) = delete;

    // The order of these slots fixes their meta-object indexes; keep it.
public slots:
    void loadimage(int idx);
    void selectDevice(int num);
    void getCommand();
    void timtic();
    void unloadPC0();
    void unloadPC1();
    void unloadPC2();
    void unloadPC3();
    void loadPC0();
    void loadPC1();
    void loadPC2();
    void loadPC3();

public:
    // Drive slots (slots/).
    // Loads `fileName` into `slot` as the slot's Load button does once its dialog has returned.
    // Returns 0 when the slot ends Loaded with this file, -1 otherwise.
    int loadImageFile(int slot, const QString &fileName);
    void unloadimage(int slot);
    // The unload once saved or discarded: the disk leaves the drive with its journal.
    void removeDisk(int slot);
    int saveimage(int slot);
    // Refreshes the slot's five fields (label, sectors per track, volume number, disk size, file
    // name) from the image in it; an empty slot's fields are emptied.
    void showImageFields(int slot);

    // The Drives menu (slots/drive_saves.cpp). Save writes the drive's disk to the file it was
    // loaded from (or last saved as), with no dialog and by the rules of the unload's save; the
    // drive stays loaded. True on success; a failure has shown its warning box.
    bool saveDrive(int slot);
    // Asks for a new name; on success the drive refers to the new file. True on success, false
    // after a cancel or a failure.
    bool saveDriveAs(int slot);
    // Save As once the name is known: the rules and boxes after the dialog.
    bool saveDriveTo(int slot, const QString &fileName);
    // Save for every drive with unsaved writes, in drive order; true when all of them saved.
    bool saveAllDrives();
    // The H89's writes to the drive are refused from its next command on.
    void setDriveWriteProtected(int slot, bool on);
    // Opens (or raises) the drive's Files dialog, which reads the disk as it is in memory.
    void showDriveFiles(int slot);
    // The drive's label field's tooltip: the label, and what the disk holds.
    void showDiskContents(int slot);
    // Brings a label field's tooltip up to date as it is shown.
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Asks for a size and a name and writes a blank disk of zero bytes; loads nothing.
    void newBlankImage();
    // New Blank Image once its size (an index into the dialog's list) and name are known.
    bool makeBlankImage(const QString &fileName, int size);
    // Tells the operator that `fileName`, wanted for `slot`, is the disk in `holder` already.
    void warnAlreadyInDrive(int slot, const QString &fileName, int holder);
    // The lock of `fileName` for `slot` (drives/image_lock.h), before a load or a save puts that
    // file in the drive. Own: the drive holds that file's lock already; Taken: `lock` holds it;
    // None: no lock can be kept, which a line says, and the file goes in all the same; Refused:
    // another Dorvane has the file in a drive, `imageInOtherDorvane` names it and a line says so.
    enum class ImageLockResult { Own, Taken, None, Refused };
    ImageLockResult lockImageFile(int slot, const QString &fileName,
                                  std::unique_ptr<ImageLock> &lock);
    // Whether the load's `image` of `fileName` (`loaded`: read whole) may take the drive's place:
    // not when it did not load and the drive holds a disk, nor when another Dorvane holds the
    // file's journals (claimImageJournals). False leaves the drive as it was.
    bool loadMayReplaceDisk(int slot, H8DImage &image, bool loaded, const QString &fileName);
    // The load's image goes into the drive in place of the disk there, with the lock `locked`
    // says (a disk that did not load holds none), no unsaved writes, and its fields shown.
    void putImageInDrive(int slot, H8DImage *image, bool loaded, ImageLockResult locked,
                         std::unique_ptr<ImageLock> &lock);
    // Tells the operator that `fileName`, wanted for `slot`, is in a drive of another Dorvane.
    void warnImageInOtherDorvane(int slot, const QString &fileName);
    // Brings the status bar's drive states, the title's modified flag and the Drives menu in
    // line with the drives; showDriveStatesIfChanged() does so only when a write changed them,
    // which the poll calls once per served command.
    void showDriveStates();
    void showDriveStatesIfChanged()
    {
        if (drives.statesChanged)
            showDriveStates();
    }
    // Called at the end of every showDriveStates(), so another front end learns of each change
    // of the drives as the window shows it. Not a signal: the slots' meta-object indexes stay.
    std::function<void()> driveStatesShown;

    // The session (session/session_record.cpp): recorded in the state folder after every load,
    // unload, Save As, protection change and device open, for a start with --restore; only by a
    // window that keeps the session (keepsSession), so a one-off start beside the service leaves
    // the service's session alone.
    void recordSession();
    // While held, recording waits; let go, what changed meanwhile is recorded once.
    void holdSession(bool hold);
    // The device just opened becomes the session's.
    void recordDeviceOpened();
    // Loads a drive of the recorded session as --pcN would; a file that has gone or no longer
    // loads leaves the drive empty, with a line and a status-bar message. True when it loaded.
    bool restoreDrive(int slot, const QString &fileName);

    // What the window has to tell besides the drives' states (dorvane.cpp). Each stays until
    // replaced: no menu's status tip, no timer takes it away, so the operator can look only once
    // the H89 stops answering; an empty text takes it away.
    //
    // A device message, until the next device change: at the menu bar's right, where the device
    // lines are, since the status bar's one line has no room beside the drives' states for the
    // longest of them. The link's own messages come here by its signal.
    void showDeviceMessage(const QString &text);
    // A message of a drive or of the Drives menu, in the status bar beside the drives' states,
    // until another one: `text` as shown, `full` (when it says more, such as a whole path) in its
    // tooltip.
    void showWindowMessage(const QString &text, const QString &full = QString());

    // Write journals of the slots' images (slots/slot_journal.cpp): started for a loaded image,
    // with the question whether to restore what earlier journals of the file hold; written to
    // for every accepted sector write; ended by a save or a Discard; kept at a replacing load and
    // when the window closes.
    //
    // Before a load puts its image into the slot, claimImageJournals takes the journals of its
    // file for it. When another Dorvane holds one of them, and still does after a second, it
    // returns false and the load must be refused: that program has writes the file lacks.
    // `journalHeldElsewhere` then names the journal; warnJournalInUse is the Load button's box.
    bool claimImageJournals(int slot, H8DImage &image);
    // Opens the journals in `waiting` for the load of `fileName` into `slot`, into
    // claimedJournals, waiting a while for those held by a Dorvane just killed; false (none
    // claimed, journalHeldElsewhere set) when one stays held.
    bool openWaitingJournals(int slot, QStringList waiting, const QString &fileName);
    // Moves the journals of `slot` named in `ownSlot` into claimedJournals, still locked.
    void takeOverOwnJournals(int slot, const QStringList &ownSlot);
    // The answer to the restore question of the next load, given beforehand by a front end with
    // no dialog; Ask: the question is asked as ever.
    enum class RestoreAnswer {
        Ask,
        Restore,
        Discard,
    };
    RestoreAnswer restoreAnswer = RestoreAnswer::Ask;
    void warnJournalInUse(int slot, const QString &fileName);
    void startImageJournal(int slot);
    void journalSectorWrite(int slot, int sector, const unsigned char *data, int length);
    void endImageJournal(int slot);
    void keepImageJournals();

    // The state is public on purpose: there is exactly one instance, and the test harness, the
    // benchmark and the fuzzer inspect what the H89 and the operator would see through it.
    MainForm *form;
    // The USB link to the H89. Its signals fill the device list and the open-status field and
    // show its messages.
    DeviceLink link;
    QLineEdit *lineEditDiskLabel[kDriveSlots];
    QLineEdit *lineEditDiskSize[kDriveSlots];
    QLineEdit *imageEdit[kDriveSlots];
    QLineEdit *lineEditSPT[kDriveSlots];
    QLineEdit *lineEditVolNum[kDriveSlots];
    // The drives and what each holds.
    Drives drives;
    // The disk server over the link and the drives; the poll timer's ticks are its own.
    DiskServer server{link, drives};
    QString lastImagePath;

    // Started with --restore: the session is read at start and recorded after each change. Any
    // other start neither reads nor writes it.
    bool keepsSession = false;
    // What was last written to the session file, and the serial of the device last opened.
    Session recordedSession;
    bool sessionRecorded = false;
    QString sessionDevice;
    bool sessionDeviceKnown = false;
    bool sessionHeld = false;
    bool sessionPending = false;
    bool sessionFailureShown = false;
    // Per drive, a recorded disk that could not be loaded again at this start (a share not yet
    // mounted, a disk unplugged): the session keeps naming it while its drive stays empty, so a
    // later start brings it back; a load into the drive ends that.
    QString sessionAwaited[kDriveSlots];

    // The device message shown, if any.
    QString deviceMessage;
    // The device message; the window's message and the drives' states (short marks, the full
    // texts in its tooltip), side by side in the status bar.
    QLabel *deviceMessageLabel = nullptr;
    QLabel *windowMessageLabel = nullptr;

    QMenu *drivesMenu = nullptr;
    // Each drive's submenu, titled with the drive and the short name of its disk's file.
    QMenu *driveMenu[kDriveSlots] = {};
    QAction *saveAction[kDriveSlots] = {};
    QAction *saveAsAction[kDriveSlots] = {};
    QAction *protectAction[kDriveSlots] = {};
    // Each drive's Files dialog while it is open.
    QAction *filesAction[kDriveSlots] = {};
    QPointer<DiskFilesDialog> filesDialog[kDriveSlots];
    QAction *saveAllAction = nullptr;
    QAction *newImageAction = nullptr;
    QMenu *helpMenu = nullptr;
    QLabel *driveStateLabel = nullptr;

private:
    void buildDrivesMenu();
    void buildHelpMenu();
    // The status bar's permanent labels and the device message in the menu bar's corner.
    void buildStatusLabels();
    // The four drives' fields of the form, gathered into the per-drive arrays.
    void collectDriveFields();
    // Writes the drive's disk to `fileName` by the unload's rules; shows the warning box when it
    // fails (but not for an empty name, a cancelled dialog). 0 on success.
    int saveImageTo(int slot, const QString &fileName);
    // Whether the disk stays in its drive as the saved file (Save, Save As) or leaves the drive
    // once saved (the save of an Unload).
    enum class SaveUse { StaysInDrive, BeforeUnload };
    // The one save path of every entry point once the file is named: refused over the file of
    // another drive, or of a drive of another Dorvane, then written by saveImageTo. A disk that
    // stays takes the new file's lock first (lockImageFile: `locked`, and `lock` when Taken); one
    // that leaves takes none. 0 on success; a refusal has shown its box.
    int saveGuardedTo(int slot, const QString &fileName, SaveUse use,
                      std::unique_ptr<ImageLock> &lock, ImageLockResult &locked);
    // After a save that stays loaded: the disk now is the file as saved, so its unsaved writes and
    // the journal of them end, and a journal of the next write is made for that file.
    void driveSaved(int slot, const QString &fileName);

    // The link's signals to the widgets, and its first listing, which fills the device list
    // before the window is first shown.
    void connectDeviceLink();

    // The server's signals to the command field and the drives' states.
    void connectDiskServer();
    // Holds the command field's repaints from "Command Off" to the next text.
    std::optional<LineEditRepaintHold> commandFieldHold;

    void keepImageJournal(int slot);
    void offerJournalRecovery(int slot);
    struct FoundJournal;
    std::vector<FoundJournal> readClaimedJournals(int slot);
    // `stoppedAt`: when the first of the journals that stopped at a failure did; null when none.
    bool askToRestore(int slot, H8DImage &image, int sectors, const QDateTime &stoppedAt);
    void restoreWrites(int slot, const QVector<Journal::SectorWrite> &writes);
    void carryOnJournals(int slot, std::vector<FoundJournal> &found,
                         const QVector<Journal::SectorWrite> &writes);
    // One line and the status bar: the H89's writes to the slot's image are not journalled.
    void journalMissing(int slot, const QString &why);
    // Every journal of the slot not yet stopped is (WriteJournal::stop), with a line each.
    void stopSlotJournals(int slot);
    void clearJournalMissing(int slot);
};
