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

    // Appends one record with a single write (pwrite(2)) and has it synced in the background. After
    // a failed append the journal takes nothing more: a record behind a torn one would never be
    // read. False with `error` set on failure, and on the first append after a failed sync.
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

    QString filePath;
    int fd = -1;
    int folderFd = -1;
    JournalSync &sync;
    std::vector<bool> sectorSeen;
    int sectorCount = 0;
    bool failed = false;
    qint64 end = 0;      // where the next record goes: after the last whole one
    qint64 reserved = 0; // the file's size, grown ahead of `end`
    QByteArray record;   // reused, so an append allocates nothing once it has grown
};

// The journal file names of an image file: a digest of its canonical path (so that the same file
// reached through other names or links finds the same journals), "-2", "-3" ... added for a second
// journal of the same file (loaded into two slots, or a journal kept that does not match).
QString journalFileName(const QString &canonicalPath, int number = 1);
// The journals of `canonicalPath` that exist in `folder`, first made first.
QStringList journalFilesOf(const QString &folder, const QString &canonicalPath);
