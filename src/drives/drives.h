// Drives: the four drives of the disk server and what each holds, with no widget in it, so that
// every front end (the window, the control socket, the web page) shows the same state and a test
// of the drives needs no window.
#pragma once

#include <QObject>
#include <QString>

#include <bitset>
#include <functional>
#include <memory>
#include <vector>

#include "drives/image_lock.h"
#include "image/h8dimage.h"
#include "journal/image_journal.h"
#include "protocol/packets.h"

class Drives : public QObject
{
    Q_OBJECT

public:
    explicit Drives(QObject *parent = nullptr);
    ~Drives() override;

    Drives(const Drives &) = delete;
    Drives &operator=(const Drives &) = delete;

    // The sectors the H89 wrote into the drive's disk since it was loaded or last saved
    // (restored ones included), each counted once.
    bool hasUnsavedWrites(int slot) const;
    int unsavedSectorCount(int slot) const;
    // Called for every sector write the disk took from the H89, or restored from a journal: each
    // is one whole sector.
    void markSectorUnsaved(int slot, int sector);
    // The drive other than `except` whose disk is the file `fileName`, or -1.
    int driveHolding(const QString &fileName, int except) const;

    // Keeps a sector write the drive's disk took from the H89 in the drive's journal; the disk
    // server calls it before the H89 is told the write succeeded. Set by the window, which tells
    // the operator of a journal that fails.
    std::function<void(int slot, int sector, const unsigned char *data, int length)>
        journalSectorWrite;

    // The state is public on purpose: the test harness, the benchmark and the fuzzer inspect
    // what the H89 and the operator would see through it.
    H8DImage *images[kDriveSlots] = {nullptr, nullptr, nullptr, nullptr};
    // Drives whose writes the H89 is refused, by drive slot; they stay protected whatever disk
    // is loaded into them.
    bool writeProtected[kDriveSlots] = {false, false, false, false};
    // When each drive last took a write, on the link clock (-1: never), so that an unattended
    // save waits for the H89 to leave the drive alone. Kept by the exchange's account.
    qint64 lastWriteMs[kDriveSlots] = {-1, -1, -1, -1};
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
    // the exchange.
    bool statesChanged = false;
};
