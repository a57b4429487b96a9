// WriteJournal: one journal file in the state folder, open for appending the H89's sector writes
// into one loaded image, and locked so that no other slot or program takes it meanwhile.
#pragma once

#include <QByteArray>
#include <QString>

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
    // (journalFileName), its header written. nullptr with `error` set when it cannot be made.
    static std::unique_ptr<WriteJournal> create(const QString &folder,
                                                const Journal::ImageIdentity &image,
                                                JournalSync &sync, QString *error);

    // An existing journal file, locked for this slot, with all of its bytes in `bytes`. nullptr
    // with `error` set when it cannot be opened or read, and with `busy` true when another slot
    // or another running Dorvane holds it.
    static std::unique_ptr<WriteJournal> open(const QString &path, JournalSync &sync,
                                              QByteArray *bytes, QString *error, bool *busy);

    // Goes on from what replay() found in an opened journal: a torn tail is cut off first, so a
    // new record never lands behind bytes that would end the reading. False with `error` set when
    // the file cannot be cut.
    bool continueAfter(const Journal::Replay &replay, QString *error);

    // Appends one record and has it synced in the background. The record is copied into a shared
    // mapping of space already allocated to the file, so it is in the kernel's page cache, safe
    // from a crash or kill of the program, without a system call; where no such space can be had
    // it is written with pwrite(2). After a failed append the journal takes nothing more: a record
    // behind a torn one would never be read. False with `error` set on failure, and on the first
    // append after a failed sync.
    bool append(int sector, const char *data, int length, QString *error);

    QString path() const { return filePath; }
    // Different sectors the journal holds.
    int sectors() const { return sectorCount; }
    bool broken() const { return failed; }

    // Syncs what is written and closes the file, which stays for a later load to offer.
    void close();
    // Removes the file and closes it.
    bool remove(QString *error);

private:
    WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync);
    void countSector(int sector);
    // Space allocated to the file and mapped up to at least `needed` bytes; false when it cannot
    // be had (a full disk, a size limit), and the record must be written the plain way.
    bool mapUpTo(qint64 needed);
    void unmap();

    QString filePath;
    int fd = -1;
    int folderFd = -1;
    JournalSync &sync;
    std::vector<bool> sectorSeen;
    int sectorCount = 0;
    bool failed = false;
    qint64 end = 0;          // where the next record goes: after the last whole one
    qint64 reserved = 0;     // the file's size, grown ahead of `end`
    char *mapping = nullptr; // the file's first `mapped` bytes, shared with the page cache
    qint64 mapped = 0;
    QByteArray record; // reused, so an append allocates nothing once it has grown
};

// The journal file names of an image file: a digest of its canonical path (so that the same file
// reached through other names or links finds the same journals), "-2", "-3" ... added for a second
// journal of the same file (loaded into two slots, or a journal kept that does not match).
QString journalFileName(const QString &canonicalPath, int number = 1);
// The journals of `canonicalPath` that exist in `folder`, first made first.
QStringList journalFilesOf(const QString &folder, const QString &canonicalPath);
