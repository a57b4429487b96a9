// Dorvane: the main window and the one object that holds all of the program's state.
//
// The class is declared here; its member functions are implemented in the folder of the
// subsystem that owns them (usb/, protocol/), so each subsystem can be read on its own; those of
// the drives' widgets and dialogs are in app/ (the drives themselves are in drives/).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <bitset>
#include <functional>

#include "drives/drives.h"
#include "form/disk_files_dialog.h"
#include "form/mainform.h"
#include "image/h8dimage.h"
#include "journal/image_journal.h"
#include "protocol/packets.h"
#include "session/session_record.h"
#include "usb/ftd2xx.h"
#include "usb/known_devices.h"

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QSocketNotifier;
class QTimer;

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
    // USB link (usb/device_link.cpp).
    void sendData(const void *data, int size);

    // Lost-device watch (usb/device_watch.cpp). The watch timer's tick: while the open device is
    // lost, lists the devices and reopens it when it is back.
    void watchForDevice();

    // Disk-server protocol (protocol/).
    void processCommand();
    void sendSector();
    void getSector();
    int writeLogFile(const unsigned char *data, int length);
    void resynchronise();

    // What the H89 was answered in the exchange under way, for the one-line account (protocol/).
    void beginExchange();
    void endExchange();
    // What sendData sent, and whether all of it went.
    void noteSent(const void *data, bool whole);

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

    // Closes the open device, or ends the watch for a lost one; the H89 is served no more.
    void closeDevice();

    // What the window has to tell besides the drives' states (dorvane.cpp). Each stays until
    // replaced: no menu's status tip, no timer takes it away, so the operator can look only once
    // the H89 stops answering; an empty text takes it away.
    //
    // A device message, until the next device change: at the menu bar's right, where the device
    // lines are, since the status bar's one line has no room beside the drives' states for the
    // longest of them.
    void showDeviceMessage(const QString &text);
    // A message of a drive or of the Drives menu, in the status bar beside the drives' states,
    // until another one: `text` as shown, `full` (when it says more, such as a whole path) in its
    // tooltip.
    void showWindowMessage(const QString &text, const QString &full = QString());

    // The state is public on purpose: there is exactly one instance, and the test harness, the
    // benchmark and the fuzzer inspect what the H89 and the operator would see through it.
    MainForm *form;
    FT_HANDLE ftHandle = nullptr;
    FT_STATUS ftStatus = FT_OK;
    DWORD RxBytes = 0;
    DWORD TxBytes = 0;
    DWORD EventDWord = 0;
    DWORD bytesRead = 0;
    DWORD bytesWritten = 0;
    QTimer *pollTimer = nullptr;
    QLineEdit *lineEditDiskLabel[kDriveSlots];
    QLineEdit *lineEditDiskSize[kDriveSlots];
    QLineEdit *imageEdit[kDriveSlots];
    QLineEdit *lineEditSPT[kDriveSlots];
    QLineEdit *lineEditVolNum[kDriveSlots];
    // The drives and what each holds.
    Drives drives;
    FT_DEVICE_LIST_INFO_NODE *deviceInfoList = nullptr;
    qint32 numDevs = 0;
    unsigned char commandPacket[kSectorDataPacketSize];
    bool deviceOpen = false;
    bool commandEnabled = true;
    qint32 byteCount = 0;
    qint32 sectorNumber = 0;
    qint32 bytesRequested = 0;
    qint32 unitNumber = 0;
    // How the last command packet arrived: the chip's latency period when its read began, how
    // long the read waited for its last bytes, and what was queued behind it (the status of that
    // look, and the count).
    int commandLatencyMs = 0;
    qint64 commandWaitMs = 0;
    FT_STATUS behindStatus = FT_OK;
    DWORD bytesBehindCommand = 0;
    // A resynchronisation that a failing driver call cut short: the stream is still out of step.
    bool resyncPending = false;
    // Where the read reply is assembled: as large as an image buffer, and so well above the
    // largest packet the H89 can ask for (65,535 + 2 bytes).
    unsigned char transferBuffer[kImageCapacity];
    unsigned char statusOk[kStatusReplyStorage];
    unsigned char statusNotLoaded[kStatusReplyStorage];
    unsigned char statusWriteError[kStatusReplyStorage];
    unsigned char statusReadError[kStatusReplyStorage];
    unsigned char statusUnknownUnit[kStatusReplyStorage];
    QString lastImagePath;

    // Longest wait for a write's sector data, in milliseconds. A member rather than the constant
    // itself, so that a harness that plays the H89 faster than any real one can shorten it.
    int sectorDataWaitMs = kSectorDataWaitMs;

    // One line per exchange instead of the full account (written by endExchange()).
    bool briefAccount = false;
    struct Exchange
    {
        int command = 0;
        // The last status reply sent, one of the five prepared ones; null: none was sent.
        const unsigned char *reply = nullptr;
        bool writeProtected = false;
        // A transmit of the exchange did not go out whole.
        bool sendFailed = false;
    } exchange;
    // Reads and writes the H89 was answered "ok", for the account's last line (and each drive's
    // last write, in drives.lastWriteMs). Kept by endExchange().
    qint64 readsServed = 0;
    qint64 writesServed = 0;
    // The same by drive, for the web page's activity lights.
    qint64 readsServedBy[kDriveSlots] = {0, 0, 0, 0};
    qint64 writesServedBy[kDriveSlots] = {0, 0, 0, 0};
    // Once a second while the open device is lost; stopped otherwise.
    QTimer *deviceWatchTimer = nullptr;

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
    // Runs the poll timer exactly while there is a device to poll.
    void pollWhileDeviceOpen();
    void listDevices();

    // A fresh listing: numDevs and deviceInfoList describe it, every known device learns its
    // index in it, and devices not seen before get an item at the end of the list.
    bool refreshDeviceList();
    // The rest of a listing whose count call returned `counted` and `count`.
    bool takeListing(FT_STATUS counted, DWORD count);
    // FT_Open and FT_SetTimeouts on known device `item`, and on success the open state.
    FT_STATUS openKnownDevice(int item);
    void showFailedOpen();
    QString deviceName(int item) const;

    // A failed status query of getCommand: its line at most once a second for the same failure.
    void reportStatusFailure(FT_STATUS status);
    void endStatusFailure();
    // A fresh listing, at most once a second, in which the open device is missing.
    bool openDeviceGone();
    void loseOpenDevice();

    // Arrival notice (usb/arrival_notice.cpp): while nothing waits in the device's receive queue
    // the poll timer stops and the window's thread sleeps, until the driver signals an eventfd
    // that the event loop watches. Asks the driver of the device just opened for the notice.
    void listenForArrivals();
    // A poll whose status query found nothing waiting: the timer stops if the notice is on.
    void restUntilArrival();
    // The driver signals arrivals on the open device; without that the poll never stops.
    bool arrivalNoticeOn = false;
    // Watches the eventfd and owns it; made at the first open, a child of the window, so it is
    // closed only after the window's destructor has closed the device.
    QSocketNotifier *arrivalNotifier = nullptr;

    KnownDevices knownDevices;
    // The known device that ftHandle belongs to, or the lost one being watched for; -1 if none.
    int openedDevice = -1;
    qint64 goneCheckMs = 0;
    bool goneChecked = false;
    // Checks in a row that found the open device listed while its status queries kept failing.
    int listedWhileFailing = 0;
    // A status query of sendData failed during the command being served.
    bool statusFailedInCommand = false;
    FT_STATUS failingStatus = FT_OK;
    qint64 statusFailureShownMs = 0;
    int statusFailuresNotShown = 0;
    bool reopenFailureShown = false;
    void fillStatusReplies();
    // The loaded image of unitNumber's slot, or nullptr once the H89 has had the error reply.
    H8DImage *loadedUnitImage();
    // Whether the command packet just decoded is one the H89 sent whole; says why when not.
    bool commandInStep();
    // The poll's steps: one status query (false when nothing waits, or the device is found gone),
    // the read of a command packet (true when all 12 bytes came and what is queued behind them
    // has been looked at), and the serving of the command read.
    bool bytesWaiting();
    bool readCommandPacket();
    void serveCommand();
    // The write service's steps. Whether nothing arrived before the acknowledgement (says why
    // when not); the wait for the sector data, which returns the longest pause inside it; the
    // read of what came, true when it is one whole packet sent as one (says why not, where the
    // count alone does not); its store and the reply; the final status query.
    bool nothingQueuedBeforeAck();
    qint64 waitForSectorData();
    bool readSectorData(qint64 longestPause);
    void storeSectorData(H8DImage *image, bool whole);
    void affirmDeviceOpen();
};
