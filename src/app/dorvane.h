// Dorvane: the main window and the one object that holds all of the program's state.
//
// The class is declared here; its member functions are implemented in the folder of the
// subsystem that owns them, so each subsystem can be read on its own; those of the drives'
// widgets and dialogs are in app/ (the drives themselves are in drives/, the device link in usb/,
// the disk server in protocol/).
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
#include "session/session_record.h"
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
    // The drives' Load and Unload buttons and fields (app/load_slot.cpp, unload_slot.cpp,
    // drive_fields.cpp).
    // Loads `fileName` into `slot` as the slot's Load button does once its dialog has returned.
    // Returns 0 when the slot ends Loaded with this file, -1 otherwise.
    int loadImageFile(int slot, const QString &fileName);
    void unloadimage(int slot);
    // Refreshes the slot's five fields (label, sectors per track, volume number, disk size, file
    // name) from the image in it; an empty slot's fields are emptied.
    void showImageFields(int slot);

    // The Drives menu (app/drive_saves.cpp, drives_menu.cpp). Save writes the drive's disk to the
    // file it was loaded from (or last saved as), with no dialog and by the rules of the unload's
    // save; the drive stays loaded. True on success; a failure has shown its warning box.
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
    // Tells the operator that `fileName`, wanted for `slot`, is in a drive of another Dorvane,
    // or that another Dorvane holds the journal of its unsaved writes.
    void warnImageInOtherDorvane(int slot, const QString &fileName);
    void warnJournalInUse(int slot, const QString &fileName);
    // The warning box of a drive operation's refusal, if it has a text.
    void warnDrive(const DriveResult &result);
    // The restore question of a load, in a box; none where nobody can answer it.
    Drives::RestoreQuestion restoreQuestion();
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

    // The session's record of the device just opened (app/session_restore.cpp).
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

    // The session, recorded in the state folder after every change of the drives and every
    // device open, for a start with --restore.
    SessionRecord session{drives};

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
    // What the window shows follows each change of the drives.
    void connectDrives();
    void buildHelpMenu();
    // The status bar's permanent labels and the device message in the menu bar's corner.
    void buildStatusLabels();
    // The four drives' fields of the form, gathered into the per-drive arrays.
    void collectDriveFields();
    // The link's signals to the widgets, and its first listing, which fills the device list
    // before the window is first shown.
    void connectDeviceLink();
    // The server's signals to the command field and the drives' states.
    void connectDiskServer();
    // Holds the command field's repaints from "Command Off" to the next text.
    std::optional<LineEditRepaintHold> commandFieldHold;
};
