// WriteJournal: one journal file in the state folder, open for the H89's sector writes into one
// loaded image, and locked so that no other slot or program takes it meanwhile.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

#include "journal/journal_format.h"

class JournalSync;

class WriteJournal
{
public:
    ~WriteJournal(); // close()

    WriteJournal(const WriteJournal &) = delete;
    WriteJournal &operator=(const WriteJournal &) = delete;

    // A new journal for `image` in `folder`, under the first free name of the image's file
    // (journalFileName), with its whole size allocated and its header written: it never runs out
    // of space afterwards. It appears under its name only complete and locked, so no other
    // Dorvane ever finds it half made. nullptr with `error` set (the system's reason) when it
    // cannot be made; then no file of it is left.
    static std::unique_ptr<WriteJournal> create(const QString &folder,
                                                const Journal::ImageIdentity &image,
                                                JournalSync &sync, QString *error);

    // An existing journal file, not followed through a symbolic link, locked for this slot.
    // nullptr with `error` set when it cannot be opened, with `busy` true when another slot or
    // another running Dorvane holds it, and with `gone` true when it was removed while this one
    // waited for it (its writes were saved or discarded).
    static std::unique_ptr<WriteJournal> open(const QString &path, JournalSync &sync,
                                              QString *error, bool *busy, bool *gone);

    // All the bytes of the file (of a journal of the present format, at most its fixed size).
    bool readAll(QByteArray *bytes, QString *error) const;

    // Goes on from what replay() found in this journal: the file is synced first, so each
    // sector's last write in it is on the disk, and the sector's next writes go to the other slot;
    // the sequence numbers go on above every one in the file. False with `error` set for a journal
    // of another format (which takes no writes), a stopped one, or when the sync fails.
    bool continueAfter(const Journal::Replay &replay, QString *error);
    // The next write's sequence number is above `sequence` too: that of another journal restored
    // with this one, whose writes this one's must come after.
    void keepAbove(quint64 sequence) { lastSequence = std::max(lastSequence, sequence); }

    // Writes the sector with one pwrite, and has it synced in the background: once this returns,
    // a crash or kill of the program loses nothing. Until a completed sync has taken a sector's
    // last write to the disk, its writes go over the slot that does not hold its last synced one,
    // so a power cut that tears any of them leaves that one whole. A write of no bytes records
    // nothing. A failed write, or the first write after a failed sync, stops the journal (stop());
    // it takes nothing more. False with `error` set on failure.
    bool append(int sector, const char *data, int length, QString *error);

    // Takes what is written to stable storage now, and the folder's entry with it; for a journal
    // that takes over the writes of another, before that one is removed.
    bool syncNow(QString *error);

    // Marks the journal as one that misses writes: renamed to a stopped journal's name of its own
    // (stoppedJournalFileName, the time of now), which a rename gives without a new data block,
    // and kept locked. A later load offers its writes as those from before the failure. False
    // with `error` set when the rename, or the sync of the folder after it, fails.
    bool stop(QString *error);
    bool stopped() const { return !stoppedAt.isNull(); }

    QString path() const { return filePath; }
    // Different sectors the journal holds.
    int sectors() const { return sectorCount; }
    bool holds(int sector) const;
    bool broken() const { return failed; }

    // Syncs what is written and closes the file, which stays for a later load to offer. False with
    // `error` set when a sync of it failed, now or in the background since its last write; it is
    // then stopped (stop()) before it is closed, so no later load takes it for a whole one.
    bool close(QString *error = nullptr);
    // Removes the file and closes it.
    bool remove(QString *error);

private:
    WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync);
    void countSector(int sector);
    bool fail(const QString &why, QString *error);

    QString filePath;
    int fd = -1;
    int folderFd = -1;
    JournalSync &sync;
    qint64 headerSize = 0;
    bool writable = false; // a journal of the present format, its slots known
    // Per sector: the slot of its last write (-1: none), that write's mark (JournalSync), and the
    // slot holding its last write that a completed sync took to the disk (-1: none), which no
    // write touches. The window's thread alone uses them; what the sync thread shares (how far
    // the syncs got) stays in JournalSync, under its mutex, and is asked for at each write.
    std::vector<qint8> lastSlot;
    std::vector<quint64> lastMark;
    std::vector<qint8> syncedSlot;
    quint64 lastSequence = 0;
    std::vector<bool> sectorSeen;
    int sectorCount = 0;
    bool failed = false;
    QDateTime stoppedAt;
};

// The journal file names of an image file: a digest of its canonical path (so that the same file
// reached through other names or links finds the same journals), "-2", "-3" ... added for a second
// journal of the same file (loaded into two slots, or a journal kept that does not match).
QString journalFileName(const QString &canonicalPath, int number = 1);
// The name a journal of `canonicalPath` takes when it stops (WriteJournal::stop), at `when`: the
// digest of the path, the time in UTC and ".stopped", "-2", "-3" ... added before it when the name
// is taken.
QString stoppedJournalFileName(const QString &canonicalPath, const QDateTime &when, int number = 1);
// When the journal at `path` stopped, from its name; null for a journal that did not stop.
QDateTime journalStoppedAt(const QString &path);
// The journals of `canonicalPath` that exist in `folder`, first made first, stopped ones last.
QStringList journalFilesOf(const QString &folder, const QString &canonicalPath);
// Removes the journals of `canonicalPath` in `folder` that a Dorvane killed while it made them
// left under the name they are made under, and that no running Dorvane is making now; returns
// their paths.
QStringList clearAbandonedJournals(const QString &folder, const QString &canonicalPath);
