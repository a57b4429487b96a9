// WriteJournal: one journal file in the state folder, open for the H89's sector writes into one
// loaded image, and locked so that no other slot or program takes it meanwhile.
#pragma once

#include <QByteArray>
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

    // Goes on from what replay() found in this journal: each sector's next write goes to the slot
    // that does not hold its last one, with a sequence number above every one in the file. False
    // with `error` set for a journal of another format, which takes no writes.
    bool continueAfter(const Journal::Replay &replay, QString *error);
    // The next write's sequence number is above `sequence` too: that of another journal restored
    // with this one, whose writes this one's must come after.
    void keepAbove(quint64 sequence) { lastSequence = std::max(lastSequence, sequence); }

    // Writes the sector into the older of its two slots with one pwrite, and has it synced in the
    // background: once this returns, a crash or kill of the program loses nothing. A write of no
    // bytes records nothing. After a failed write the journal takes nothing more. False with
    // `error` set on failure, and on the first write after a failed sync.
    bool append(int sector, const char *data, int length, QString *error);

    // Takes what is written to stable storage now, and the folder's entry with it; for a journal
    // that takes over the writes of another, before that one is removed.
    bool syncNow(QString *error);

    QString path() const { return filePath; }
    // Different sectors the journal holds.
    int sectors() const { return sectorCount; }
    bool holds(int sector) const;
    bool broken() const { return failed; }

    // Syncs what is written and closes the file, which stays for a later load to offer.
    void close();
    // Removes the file and closes it.
    bool remove(QString *error);

private:
    WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync);
    void countSector(int sector);

    QString filePath;
    int fd = -1;
    int folderFd = -1;
    JournalSync &sync;
    qint64 headerSize = 0;
    bool writable = false; // a journal of the present format, its slots known
    // Per sector, the slot its next write goes to: the one not holding its last write.
    std::vector<quint8> nextSlot;
    quint64 lastSequence = 0;
    std::vector<bool> sectorSeen;
    int sectorCount = 0;
    bool failed = false;
};

// The journal file names of an image file: a digest of its canonical path (so that the same file
// reached through other names or links finds the same journals), "-2", "-3" ... added for a second
// journal of the same file (loaded into two slots, or a journal kept that does not match).
QString journalFileName(const QString &canonicalPath, int number = 1);
// The journals of `canonicalPath` that exist in `folder`, first made first.
QStringList journalFilesOf(const QString &folder, const QString &canonicalPath);
