#include "journal/write_journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/h8dimage.h"
#include "journal/journal_sync.h"
#include "state/state_folder.h"

namespace {

// Far more journals of one file than two slots and a few kept ones could ever make.
constexpr int kMaxJournalsPerFile = 100;
// An append-only journal of an earlier version this large holds more writes than any session
// makes; reading it whole could exhaust memory, so it is not read.
constexpr qint64 kMaxAppendOnlyBytes = qint64(1) << 30;
// A journal of the present format is never larger than its header with the longest path and
// its slots.
constexpr qint64 kMaxJournalBytes =
    Journal::journalSize(Journal::kHeaderFixedSize + Journal::kMaxPathBytes, kImageCapacity);
constexpr int kSectors = Journal::sectorsOf(kImageCapacity);
constexpr int kDigestHexChars = 32;
constexpr char kJournalSuffix[] = ".journal";
// The name a journal is made under before it appears as a journal.
constexpr char kNewSuffix[] = ".new";

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// Writes all of `bytes` at `offset`, however the kernel splits the write.
bool writeAllAt(int fd, const char *bytes, qsizetype length, qint64 offset, int *error)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, bytes, size_t(length), off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (written == 0) {
            *error = EIO;
            return false;
        }
        bytes += written;
        length -= written;
        offset += written;
    }
    return true;
}

bool readAllAt(int fd, QByteArray *bytes, qint64 limit, int *error)
{
    bytes->resize(qsizetype(limit));
    qsizetype have = 0;
    while (have < bytes->size()) {
        const ssize_t got = ::pread(fd, bytes->data() + have, size_t(bytes->size() - have), have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errno;
            return false;
        }
        if (got == 0)
            break;
        have += got;
    }
    bytes->truncate(have);
    return true;
}

QString digestOf(const QString &canonicalPath)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(canonicalPath.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(kDigestHexChars));
}

// The time of a write, in nanoseconds: so that the writes of two journals of the same file (two
// slots, two sessions) can be ordered too, and the newer of a sector's writes wins a restore.
quint64 clockNow()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return quint64(now.tv_sec) * 1000000000u + quint64(now.tv_nsec);
}

} // namespace

QString journalFileName(const QString &canonicalPath, int number)
{
    const QString base = digestOf(canonicalPath);
    return number <= 1 ? base + QLatin1String(kJournalSuffix)
                       : QStringLiteral("%1-%2%3").arg(base).arg(number).arg(kJournalSuffix);
}

QStringList journalFilesOf(const QString &folder, const QString &canonicalPath)
{
    QStringList found;
    for (int number = 1; number <= kMaxJournalsPerFile; ++number) {
        const QString path = QDir(folder).filePath(journalFileName(canonicalPath, number));
        // A link in a journal's place is listed too, so that its refusal is told.
        const QFileInfo info(path);
        if (info.exists() || info.isSymLink())
            found.append(path);
    }
    return found;
}

WriteJournal::WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync)
    : filePath(path), fd(fd), folderFd(folderFd), sync(sync), nextSlot(kSectors, 0),
      sectorSeen(kSectors, false)
{
}

WriteJournal::~WriteJournal()
{
    close();
}

std::unique_ptr<WriteJournal> WriteJournal::create(const QString &folder,
                                                   const Journal::ImageIdentity &image,
                                                   JournalSync &sync, QString *error)
{
    const QString problem = stateFolderProblem(folder);
    if (!problem.isEmpty()) {
        *error = problem;
        return nullptr;
    }
    const int folderFd = openOwnFile(folder, O_RDONLY | O_DIRECTORY);
    if (folderFd < 0) {
        *error = QStringLiteral("%1: %2").arg(folder, systemError(errno));
        return nullptr;
    }

    // Made under a name of this process's own first, locked, allocated whole and given its
    // header: a journal that appears under its name is complete and held, so another Dorvane
    // that finds it waits for it instead of taking an empty file for a damaged one.
    const QString made = QDir(folder).filePath(QStringLiteral(".%1.%2%3")
                                                   .arg(digestOf(image.canonicalPath))
                                                   .arg(::getpid())
                                                   .arg(QLatin1String(kNewSuffix)));
    // Left by a process of this number that is gone: this one is the only one that uses it.
    ::unlink(nativePath(made).constData());
    const int fd = openOwnFile(made, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(made, systemError(errno));
        ::close(folderFd);
        return nullptr;
    }
    std::unique_ptr<WriteJournal> journal(new WriteJournal(made, fd, folderFd, sync));
    const auto fail = [&](int failure) {
        *error = systemError(failure);
        journal->remove(nullptr);
        return nullptr;
    };
    ::flock(fd, LOCK_EX | LOCK_NB); // a file no one else knows yet

    const QByteArray header = Journal::encodeHeader(image);
    // posix_fallocate gives the blocks themselves, not a hole that a full disk could refuse
    // later, in the middle of an exchange.
    const int allocated =
        ::posix_fallocate(fd, 0, off_t(Journal::journalSize(header.size(), kImageCapacity)));
    if (allocated != 0)
        return fail(allocated);
    int failure = 0;
    if (!writeAllAt(fd, header.constData(), header.size(), 0, &failure))
        return fail(failure);
    journal->headerSize = header.size();
    journal->writable = true;

    for (int number = 1; number <= kMaxJournalsPerFile; ++number) {
        const QString path = QDir(folder).filePath(journalFileName(image.canonicalPath, number));
        // link, not rename: it refuses a name already taken (a journal kept for a later load,
        // another slot's, or anything planted there) instead of replacing it.
        if (::link(nativePath(made).constData(), nativePath(path).constData()) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(errno);
        }
        ::unlink(nativePath(made).constData());
        journal->filePath = path;
        // The folder's new entry must reach the disk as well as the file's bytes.
        sync.markDirty(fd, folderFd);
        return journal;
    }
    *error = QStringLiteral("no free journal name for %1").arg(image.canonicalPath);
    journal->remove(nullptr);
    return nullptr;
}

std::unique_ptr<WriteJournal> WriteJournal::open(const QString &path, JournalSync &sync,
                                                 QString *error, bool *busy, bool *gone)
{
    *busy = false;
    *gone = false;
    // O_NONBLOCK: a FIFO planted in a journal's place must not hold up the load.
    const int fd = openOwnFile(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        *gone = errno == ENOENT;
        *error = errno == ELOOP ? QStringLiteral("it is a symbolic link, not followed")
                                : systemError(errno);
        return nullptr;
    }
    std::unique_ptr<WriteJournal> journal(new WriteJournal(path, fd, -1, sync));
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = QStringLiteral("not a regular file");
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *error = systemError(errno);
        return nullptr;
    }
    // Its holder may have saved or discarded its writes, and removed it, while this one waited
    // for the lock: what it holds is no longer unsaved. A journal started since under the same
    // name is another file, held by its maker: it is tried again like any held one.
    struct stat named;
    if (::lstat(nativePath(path).constData(), &named) != 0) {
        *gone = errno == ENOENT;
        *error = *gone ? QStringLiteral("removed meanwhile") : systemError(errno);
        return nullptr;
    }
    if (::fstat(fd, &status) != 0 || status.st_nlink == 0 || named.st_ino != status.st_ino ||
        named.st_dev != status.st_dev) {
        *busy = true;
        *error = QStringLiteral("replaced meanwhile");
        return nullptr;
    }
    return journal;
}

bool WriteJournal::readAll(QByteArray *bytes, QString *error) const
{
    QByteArray start;
    int failure = 0;
    if (!readAllAt(fd, &start, Journal::kMagicSize + Journal::kVersionSize, &failure)) {
        *error = systemError(failure);
        return false;
    }
    // Only an append-only journal can be longer than the present format's fixed size.
    const QByteArray appendOnly =
        Journal::encodeHeader({}, Journal::kAppendOnlyVersion).left(start.size());
    const qint64 limit = start == appendOnly ? kMaxAppendOnlyBytes : kMaxJournalBytes;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        *error = systemError(errno);
        return false;
    }
    if (status.st_size > limit) {
        *error = QStringLiteral("larger than any journal this program writes");
        return false;
    }
    // Locked: no writer of ours makes it longer meanwhile.
    if (!readAllAt(fd, bytes, status.st_size, &failure)) {
        *error = systemError(failure);
        return false;
    }
    return true;
}

bool WriteJournal::continueAfter(const Journal::Replay &replay, QString *error)
{
    if (replay.status != Journal::Replay::Valid || replay.version != Journal::kFormatVersion) {
        *error = QStringLiteral("a journal of an earlier format takes no new writes");
        return false;
    }
    headerSize = replay.headerSize;
    lastSequence = replay.lastSequence;
    for (const Journal::SectorWrite &write : replay.writes) {
        if (write.sector < 0 || write.sector >= kSectors || write.slot < 0)
            continue;
        // Never over the sector's last write: that one stays until its successor is whole.
        nextSlot[size_t(write.sector)] = quint8(1 - write.slot);
        countSector(write.sector);
    }
    writable = true;
    return true;
}

bool WriteJournal::append(int sector, const char *data, int length, QString *error)
{
    if (failed || fd < 0 || !writable)
        return false;
    // A packet of the header and its last byte alone: nothing of the sector changed.
    if (length == 0)
        return true;
    if (length != kImageSectorSize || sector < 0 || sector >= kSectors) {
        *error =
            QStringLiteral("a write of %1 bytes to sector %2 has no slot").arg(length).arg(sector);
        failed = true;
        return false;
    }
    // Above the last one even when the clock went back: within one journal the order is sure.
    lastSequence = std::max(lastSequence + 1, clockNow());
    std::array<char, Journal::kSlotSize> slot;
    Journal::encodeSlot(slot.data(), sector, lastSequence, data);
    const int into = nextSlot[size_t(sector)];
    int failure = 0;
    if (!writeAllAt(fd, slot.data(), slot.size(), Journal::slotOffset(headerSize, sector, into),
                    &failure)) {
        *error = systemError(failure);
        failed = true;
        return false;
    }
    nextSlot[size_t(sector)] = quint8(1 - into);
    countSector(sector);
    if (!sync.markDirty(fd)) {
        *error = QStringLiteral("the journal did not reach the disk (fdatasync failed)");
        failed = true;
        return false;
    }
    return true;
}

bool WriteJournal::syncNow(QString *error)
{
    if (fd < 0)
        return false;
    if (!retryingSync(::fdatasync, fd) || (folderFd >= 0 && !retryingSync(::fsync, folderFd))) {
        *error = systemError(errno);
        return false;
    }
    return true;
}

bool WriteJournal::holds(int sector) const
{
    return sector >= 0 && sector < int(sectorSeen.size()) && sectorSeen[size_t(sector)];
}

void WriteJournal::countSector(int sector)
{
    if (sector >= 0 && sector < int(sectorSeen.size()) && !sectorSeen[size_t(sector)]) {
        sectorSeen[size_t(sector)] = true;
        ++sectorCount;
    }
}

void WriteJournal::close()
{
    if (fd < 0)
        return;
    sync.forget(fd);
    // Outside any exchange: a load, an unload or the window closing, where a wait for the disk
    // holds up no H89.
    ::fdatasync(fd);
    if (folderFd >= 0)
        ::fsync(folderFd);
    ::close(fd); // releases the lock
    fd = -1;
    if (folderFd >= 0)
        ::close(folderFd);
    folderFd = -1;
}

bool WriteJournal::remove(QString *error)
{
    // Unlinked while still locked, so that no other slot or program can take it in between; one
    // that waits for the lock finds it gone.
    const bool removed = ::unlink(nativePath(filePath).constData()) == 0;
    if (!removed && error)
        *error = systemError(errno);
    if (fd >= 0) {
        sync.forget(fd);
        ::close(fd);
        fd = -1;
    }
    if (folderFd >= 0)
        ::close(folderFd);
    folderFd = -1;
    return removed;
}
