// Drives: the four drives of the disk server and what each holds, with no widget in it, so that
// every front end (the window, the control socket, the web page) shows the same state and a test
// of the drives needs no window.
#pragma once

#include <QObject>
#include <QString>

#include <QDateTime>

#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "drives/image_lock.h"
#include "image/h8dimage.h"
#include "journal/image_journal.h"
#include "protocol/packets.h"

// How an operation on a drive came out: done, or refused. A refusal that the operator is told
// of (a warning box in the window, the refusal of a control command) carries its text; a cancel,
// a file that could not be read or one the caller explains itself carries none.
struct DriveResult
{
    bool done = false;
    QString refusal;
};

// Writes the refusal's text, if any, as the warning line that stands for the window's box where
// no box is shown (one line: a line break of the text becomes a blank).
void writeRefusalLine(const DriveResult &result);

class Drives : public QObject
{
    Q_OBJECT

public:
    explicit Drives(QObject *parent = nullptr);
    ~Drives() override;

    Drives(const Drives &) = delete;
    Drives &operator=(const Drives &) = delete;

    // What a load does with the writes that journals of its file hold and the file lacks: put
    // them back, drop them, or ask whoever can answer (the window's question box).
    enum class WaitingWrites { Ask, Restore, Discard };
    // The restore question's text; true restores. Only a front end that can show the question
    // passes one: without it, Ask restores, which loses nothing.
    using RestoreQuestion = std::function<bool(const QString &text)>;
    // Loads `fileName` into `slot`: refused over the file of another drive, over a file in a
    // drive of another Dorvane (imageInOtherDorvane names it) or whose journals another Dorvane
    // holds (journalHeldElsewhere names the journal), and a file that cannot be read never costs
    // the drive the disk in it. Done when the drive ends Loaded with this file.
    DriveResult load(int slot, const QString &fileName, WaitingWrites writes,
                     const RestoreQuestion &ask = RestoreQuestion());

    // What an unload does with the H89's writes that no save has written: none given, a drive
    // that holds some keeps its disk.
    enum class UnsavedWrites { None, Save, Discard };
    // Takes the disk out of `slot`, saved first with Save: to `saveTo` by the unload's rules
    // (refused over the file of another drive or of a drive of another Dorvane), or, with no
    // name, to its own file as Save does. A save that fails leaves the disk in the drive.
    DriveResult unload(int slot, UnsavedWrites unsaved,
                       const std::optional<QString> &saveTo = std::nullopt);
    // Writes the drive's disk to the file it was loaded from (or last saved as); it stays loaded.
    DriveResult save(int slot);
    // Writes the drive's disk to `fileName`, which the drive refers to from then on.
    DriveResult saveAs(int slot, const QString &fileName);
    // The H89's writes to the drive are refused from its next command on.
    void protect(int slot, bool on);
    // A drive whose file did not load (it holds its name, but no disk) is left empty, as it would
    // be had the load not been tried.
    void emptyUnloadedDrive(int slot);
    // The sizes newBlankImage makes, as the window's list names them.
    static QStringList blankImageSizes();
    // Writes a blank disk of size `size` (an index into blankImageSizes) to `fileName`, whole or
    // not at all; never over the file of a loaded disk. Loads nothing.
    DriveResult newBlankImage(const QString &fileName, int size);

    // Write journals of the drives' disks: started for a loaded image, with the question whether
    // to restore what earlier journals of the file hold; written to for every accepted sector
    // write; ended by a save or a Discard; kept at a replacing load and when the program ends.
    //
    // Before a load puts its image into the slot, claimImageJournals takes the journals of its
    // file for it. When another Dorvane holds one of them, and still does after a second, it
    // returns false and the load must be refused: that program has writes the file lacks.
    // `journalHeldElsewhere` then names the journal.
    bool claimImageJournals(int slot, H8DImage &image);
    void startImageJournal(int slot, WaitingWrites writes = WaitingWrites::Ask,
                           const RestoreQuestion &ask = RestoreQuestion());
    // With stateMutex held.
    void journalSectorWrite(int slot, int sector, const unsigned char *data, int length);
    void endImageJournal(int slot);
    void keepImageJournals();

    // The lock of `fileName` for `slot` (drives/image_lock.h), before a load or a save puts that
    // file in the drive. Own: the drive holds that file's lock already; Taken: `lock` holds it;
    // None: no lock can be kept, which a line says, and the file goes in all the same; Refused:
    // another Dorvane has the file in a drive, `imageInOtherDorvane` names it and a line says so.
    enum class ImageLockResult { Own, Taken, None, Refused };
    ImageLockResult lockImageFile(int slot, const QString &fileName,
                                  std::unique_ptr<ImageLock> &lock);

    // The texts the operator is told of a refusal.
    static QString alreadyInDriveText(int slot, const QString &fileName, int holder);
    static QString inOtherDorvaneText(int slot, const QString &fileName);
    static QString journalInUseText(int slot, const QString &fileName);

    // The sectors the H89 wrote into the drive's disk since it was loaded or last saved
    // (restored ones included), each counted once.
    bool hasUnsavedWrites(int slot) const;
    int unsavedSectorCount(int slot) const;
    // Called, with stateMutex held, for every sector write the disk took from the H89, or
    // restored from a journal: each is one whole sector.
    void markSectorUnsaved(int slot, int sector);

    // What the window, the control socket and the web page read of the bytes of a drive's disk,
    // taken under stateMutex, so that a sector the H89 writes meanwhile is either in it or not:
    // the disk as it is in memory (empty for a drive without one), and its label.
    QByteArray diskCopy(int slot) const;
    QString diskLabel(int slot) const;

    // The drive state that the service of the H89's reads and writes shares with the operations
    // on the drives: images[] (the pointers, and the bytes and the write extent of each image),
    // journals[] and journalSync, unsavedSectors, writtenSinceCopy, diskChanges and heldFromH89.
    // The server takes it for the moment it reads a sector out or stores one (with the journal's
    // append and the unsaved mark before its reply); the operations, all on the window's thread,
    // take it only while they swap, change or copy that state, never across a file's read or
    // write, a wait for another Dorvane's journals or a question to the operator. The window's
    // thread reads the pointers of images[] without it: only that thread changes them.
    mutable std::mutex stateMutex;
    // Per drive, counted up under stateMutex each time its disk is swapped, taken out or held
    // from the H89: a write whose sector data comes after such a change is refused, since it was
    // acknowledged for a disk that is no longer the one served.
    quint64 diskChanges[kDriveSlots] = {0, 0, 0, 0};
    // Per drive, under stateMutex: an operation is putting the disk into place (a load until its
    // journal is ready, an unload while it saves), and the H89 is answered as for an empty
    // drive meanwhile.
    bool heldFromH89[kDriveSlots] = {false, false, false, false};
    // Per drive, under stateMutex: the sectors stored into its disk since the last save took its
    // copy, so that the save knows which of the H89's writes it did not write.
    std::bitset<kImageCapacity / kImageSectorSize> writtenSinceCopy[kDriveSlots];
    // The drive's disk as the server may use it, with stateMutex held: null for an empty drive,
    // one whose load failed and one held from the H89.
    H8DImage *servedImage(int slot) const;
    // The drive other than `except` whose disk is the file `fileName`, or -1.
    int driveHolding(const QString &fileName, int except) const;

    // The state is public on purpose: the test harness, the benchmark and the fuzzer inspect
    // what the H89 and the operator would see through it.
    H8DImage *images[kDriveSlots] = {nullptr, nullptr, nullptr, nullptr};
    // Drives whose writes the H89 is refused, by drive slot; they stay protected whatever disk
    // is loaded into them. Atomic: set by the window, the control socket and the web page, and
    // read at each write command by whichever thread serves the H89, with no lock between them.
    std::atomic<bool> writeProtected[kDriveSlots] = {false, false, false, false};
    // When each drive last took a write, on the link clock (-1: never), so that an unattended
    // save waits for the H89 to leave the drive alone. Kept by the exchange's account.
    // Atomic: the exchange's account sets it, an unattended save on the window's thread reads it.
    std::atomic<qint64> lastWriteMs[kDriveSlots] = {-1, -1, -1, -1};
    // Started with the first journal, stopped when the drives are kept at the close.
    std::unique_ptr<JournalSync> journalSync;
    ImageJournal journals[kDriveSlots];
    // Taken by claimImageJournals for the load under way, offered by startImageJournal.
    std::vector<std::unique_ptr<WriteJournal>> claimedJournals;
    // Why the journals of the load under way are not used (the state folder is unfit); empty
    // when they are.
    QString claimedJournalProblem;
    // The journal another Dorvane held when the last load was refused for it; empty otherwise.
    QString journalHeldElsewhere;
    // Per drive, the lock of the file its disk is, for as long as the disk is in it; none for an
    // empty drive or where no lock could be kept. Released at unload, at the load of another disk
    // into the drive and when the drives are destroyed.
    std::unique_ptr<ImageLock> imageLocks[kDriveSlots];
    // The file another Dorvane had in a drive when the last load was refused for it; empty
    // otherwise.
    QString imageInOtherDorvane;

    // Per drive, the sectors of its disk the H89 wrote that no save has written yet.
    std::bitset<kImageCapacity / kImageSectorSize> unsavedSectors[kDriveSlots];
    // A served write changed what the drives' states show (an unsaved write more); the window
    // brings its status bar and menu up to date once the command has been served, not inside
    // the exchange. Atomic: set by the server, taken by the window.
    std::atomic<bool> statesChanged{false};
    // A save's account line, in the one-line account of the exchanges.
    bool briefAccount = false;

signals:
    // The drive's disk, protection or unsaved writes changed by an operation, once it is done.
    void driveChanged(int slot);
    // What the drive's fields show changed in the middle of an operation (the disk went in, or
    // writes from a journal were put back into it).
    void fieldsChanged(int slot);
    // The load of `fileName` found no memory for its image, which so does not know its file's
    // name: the drive's file field shows what was tried.
    void unreadFileTried(int slot, const QString &fileName);
    // The load into `slot` ended with the disk in it.
    void diskLoaded(int slot);
    // A message for the window's status bar: `text` as shown, `full` in its tooltip.
    void message(const QString &text, const QString &full);
    // The message that the drive's writes are not journalled applies no more.
    void journalMessageEnded(int slot);

private:
    bool validSlot(int slot) const { return slot >= 0 && slot < kDriveSlots; }
    bool loadMayReplaceDisk(int slot, H8DImage &image, bool loaded, const QString &fileName);
    void putImageInDrive(int slot, H8DImage *image, bool loaded, ImageLockResult locked,
                         std::unique_ptr<ImageLock> &lock);
    // Writes the drive's disk to `fileName`; the refusal carries the failure's text (none for an
    // empty name, a cancelled dialog). The bytes written are a copy taken under stateMutex (which
    // clears writtenSinceCopy), so the H89 is served throughout.
    DriveResult saveImageTo(int slot, const QString &fileName);
    // Under stateMutex: the H89 is answered as for an empty drive (on) or served again (off).
    void holdFromH89(int slot, bool on);
    // Under stateMutex: puts `image` (or none) into the drive in place of the disk it held, which
    // it returns for the caller to delete outside the lock, with no unsaved write; the H89 is
    // answered as for an empty drive while `held`.
    H8DImage *exchangeImage(int slot, H8DImage *image, bool held);
    // Whether the disk stays in its drive as the saved file (Save, Save As) or leaves the drive
    // once saved (the save of an Unload).
    enum class SaveUse { StaysInDrive, BeforeUnload };
    // The one save path of every entry point once the file is named: refused over the file of
    // another drive, or of a drive of another Dorvane, then written by saveImageTo. A disk that
    // stays takes the new file's lock first (lockImageFile: `locked`, and `lock` when Taken); one
    // that leaves takes none.
    DriveResult saveGuardedTo(int slot, const QString &fileName, SaveUse use,
                              std::unique_ptr<ImageLock> &lock, ImageLockResult &locked);
    // After a save that stays loaded: the disk now is the file as saved, so its unsaved writes and
    // the journal of them end, and a journal of the next write is made for that file.
    // The H89's writes after the save's copy (writtenSinceCopy) are not in the file: they stay
    // unsaved, and go into the journal of the file as saved.
    void driveSaved(int slot, const QString &fileName);
    // The unload once saved or discarded: the disk leaves the drive with its journal.
    void removeDisk(int slot);
    // The bytes the last save wrote, for the identity of the next journal; the window's thread's
    // alone.
    QByteArray savedCopy;
    // Removes the files of `ending`, a journal taken out of `slot`, whose writes a save or a
    // Discard has made needless; each with its line.
    void endJournalFiles(int slot, ImageJournal &ending);

    // Opens the journals in `waiting` for the load of `fileName` into `slot`, into
    // claimedJournals, waiting a while for those held by a Dorvane just killed; false (none
    // claimed, journalHeldElsewhere set) when one stays held.
    bool openWaitingJournals(int slot, QStringList waiting, const QString &fileName);
    // Moves the journals of `slot` named in `ownSlot` into claimedJournals, still locked.
    void takeOverOwnJournals(int slot, const QStringList &ownSlot);
    void keepImageJournal(int slot);
    void offerJournalRecovery(int slot, WaitingWrites writes, const RestoreQuestion &ask);
    struct FoundJournal;
    std::vector<FoundJournal> readClaimedJournals(int slot);
    // `stoppedAt`: when the first of the journals that stopped at a failure did; null when none.
    bool askToRestore(int slot, H8DImage &image, int sectors, const QDateTime &stoppedAt,
                      WaitingWrites writes, const RestoreQuestion &ask);
    void restoreWrites(int slot, const QVector<Journal::SectorWrite> &writes);
    void carryOnJournals(int slot, std::vector<FoundJournal> &found,
                         const QVector<Journal::SectorWrite> &writes);
    // One line and the status bar: the H89's writes to the slot's image are not journalled.
    void journalMissing(int slot, const QString &why);
    // Every journal of the slot not yet stopped is (WriteJournal::stop), with a line each.
    void stopSlotJournals(int slot);
};
