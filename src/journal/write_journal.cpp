#include "journal/write_journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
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
constexpr char kStoppedSuffix[] = ".stopped";
// The time of a stopped journal's failure in its name, in UTC.
constexpr char kStoppedTimeFormat[] = "yyyyMMdd'T'HHmmss'Z'";
constexpr int kStoppedTimeChars = 16;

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

namespace {

QString stoppedName(const QString &digest, const QDateTime &when, int number)
{
    const QString time = when.toUTC().toString(QLatin1String(kStoppedTimeFormat));
    const QLatin1String suffix(kStoppedSuffix);
    return number <= 1 ? QStringLiteral("%1.%2%3").arg(digest, time, suffix)
                       : QStringLiteral("%1.%2-%3%4").arg(digest, time).arg(number).arg(suffix);
}

} // namespace

QString journalFileName(const QString &canonicalPath, int number)
{
    const QString base = digestOf(canonicalPath);
    return number <= 1 ? base + QLatin1String(kJournalSuffix)
                       : QStringLiteral("%1-%2%3").arg(base).arg(number).arg(kJournalSuffix);
}

QString stoppedJournalFileName(const QString &canonicalPath, const QDateTime &when, int number)
{
    return stoppedName(digestOf(canonicalPath), when, number);
}

QDateTime journalStoppedAt(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    if (!name.endsWith(QLatin1String(kStoppedSuffix)) || name.size() < kDigestHexChars + 1)
        return QDateTime();
    QDateTime when = QDateTime::fromString(name.mid(kDigestHexChars + 1, kStoppedTimeChars),
                                           QLatin1String(kStoppedTimeFormat));
    when.setTimeSpec(Qt::UTC);
    return when;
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
    // Stopped journals have names of their own, so they never take one a new journal needs.
    const QStringList stopped = QDir(folder).entryList(
        {digestOf(canonicalPath) + QStringLiteral(".*") + QLatin1String(kStoppedSuffix)},
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : stopped) {
        if (journalStoppedAt(name).isValid())
            found.append(QDir(folder).filePath(name));
    }
    return found;
}

QStringList clearAbandonedJournals(const QString &folder, const QString &canonicalPath)
{
    QStringList removed;
    const QString digest = digestOf(canonicalPath);
    const QRegularExpression made(
        QStringLiteral("^\\.%1\\.(\\d+)%2$")
            .arg(digest, QRegularExpression::escape(QLatin1String(kNewSuffix))));
    const QStringList names = QDir(folder).entryList(
        {QStringLiteral(".") + digest + QStringLiteral(".*") + QLatin1String(kNewSuffix)},
        QDir::Files | QDir::System | QDir::Hidden);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = made.match(name);
        if (!match.hasMatch())
            continue;
        const qint64 pid = match.captured(1).toLongLong();
        // Its maker is this process (which makes one journal at a time, and none now) or gone;
        // a Dorvane of that number that still runs may be making it this moment.
        const bool makerGone = pid == ::getpid() || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
        const QString path = QDir(folder).filePath(name);
        const int fd = openOwnFile(path, O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status;
        // Its maker locks it at once and holds it until it is linked under a journal's name.
        const bool free = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (makerGone && free && ::unlink(nativePath(path).constData()) == 0)
            removed.append(path);
        ::close(fd);
    }
    return removed;
}

WriteJournal::WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync)
    : filePath(path), fd(fd), folderFd(folderFd), sync(sync), lastSlot(kSectors, -1),
      lastMark(kSectors, 0), syncedSlot(kSectors, -1), sectorSeen(kSectors, false)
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
    if (stopped() || journalStoppedAt(filePath).isValid()) {
        *error = QStringLiteral("a stopped journal takes no new writes");
        return false;
    }
    if (replay.lastSequence > Journal::kMaxContinuedSequence) {
        *error = QStringLiteral("its sequence numbers are near their end");
        return false;
    }
    // What an earlier session wrote may still be in the page cache only: the slots the next
    // writes must leave alone are those on the disk.
    if (!retryingSync(::fdatasync, fd)) {
        *error = systemError(errno);
        return false;
    }
    headerSize = replay.headerSize;
    lastSequence = replay.lastSequence;
    for (const Journal::SectorWrite &write : replay.writes) {
        if (write.sector < 0 || write.sector >= kSectors || write.slot < 0)
            continue;
        // Never over the sector's last write: that one stays until its successor is synced.
        lastSlot[size_t(write.sector)] = qint8(write.slot);
        syncedSlot[size_t(write.sector)] = qint8(write.slot);
        lastMark[size_t(write.sector)] = 0;
        countSector(write.sector);
    }
    writable = true;
    return true;
}

bool WriteJournal::fail(const QString &why, QString *error)
{
    failed = true;
    *error = why;
    QString stopError;
    if (!stop(&stopError))
        *error += QStringLiteral("; it could not be marked as stopped (%1)").arg(stopError);
    return false;
}

bool WriteJournal::append(int sector, const char *data, int length, QString *error)
{
    if (failed || fd < 0 || !writable)
        return false;
    // A packet of the header and its last byte alone: nothing of the sector changed.
    if (length == 0)
        return true;
    if (length != kImageSectorSize || sector < 0 || sector >= kSectors)
        return fail(
            QStringLiteral("a write of %1 bytes to sector %2 has no slot").arg(length).arg(sector),
            error);
    // Above the last one even when the clock went back: within one journal the order is sure.
    lastSequence = std::max(lastSequence + 1, clockNow());
    std::array<char, Journal::kSlotSize> slot;
    Journal::encodeSlot(slot.data(), sector, lastSequence, data);

    // The sector's last write counts as on the disk only once a completed sync covers it; until
    // then every write of the sector goes over the other slot, however often the H89 writes it.
    const size_t at = size_t(sector);
    if (lastSlot[at] >= 0 && lastMark[at] <= sync.syncedMark(fd))
        syncedSlot[at] = lastSlot[at];
    const int into = syncedSlot[at] >= 0 ? 1 - syncedSlot[at] : 0;
    int failure = 0;
    if (!writeAllAt(fd, slot.data(), slot.size(),
                    Journal::slotOffset(headerSize, kImageCapacity, sector, into), &failure))
        return fail(systemError(failure), error);
    countSector(sector);
    quint64 mark = 0;
    const bool syncedBefore = sync.markDirty(fd, -1, &mark);
    lastSlot[at] = qint8(into);
    lastMark[at] = mark;
    if (!syncedBefore)
        return fail(QStringLiteral("the journal did not reach the disk (fdatasync failed)"), error);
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
    sync.syncedByOwner(fd);
    return true;
}

bool WriteJournal::stop(QString *error)
{
    if (stopped())
        return true;
    const QDateTime now =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const QFileInfo info(filePath);
    const QString folder = info.absolutePath();
    const QString digest = info.fileName().left(kDigestHexChars);
    for (int number = 1; number <= kMaxJournalsPerFile; ++number) {
        const QString target = QDir(folder).filePath(stoppedName(digest, now, number));
        // Never over another file: a stopped journal of the same second keeps its name.
        if (::renameat2(AT_FDCWD, nativePath(filePath).constData(), AT_FDCWD,
                        nativePath(target).constData(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            *error = systemError(errno);
            return false;
        }
        filePath = target;
        stoppedAt = now;
        // The new name must outlive a power cut as the writes do.
        const int dirFd = folderFd >= 0 ? folderFd : openOwnFile(folder, O_RDONLY | O_DIRECTORY);
        const bool synced = dirFd >= 0 && retryingSync(::fsync, dirFd);
        if (!synced)
            *error = QStringLiteral("fsync of %1: %2").arg(folder, systemError(errno));
        if (dirFd >= 0 && dirFd != folderFd)
            ::close(dirFd);
        return synced;
    }
    *error = QStringLiteral("no free name for a stopped journal in %1").arg(folder);
    return false;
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

bool WriteJournal::close(QString *error)
{
    if (fd < 0)
        return true;
    QString why;
    if (!sync.forget(fd))
        why = QStringLiteral("a sync in the background failed");
    // Outside any exchange: a load, an unload or the window closing, where a wait for the disk
    // holds up no H89.
    if (!retryingSync(::fdatasync, fd))
        why = QStringLiteral("fdatasync: %1").arg(systemError(errno));
    else if (folderFd >= 0 && !retryingSync(::fsync, folderFd))
        why = QStringLiteral("fsync of its folder: %1").arg(systemError(errno));
    const bool ok = why.isEmpty();
    if (!ok) {
        failed = true;
        QString stopError;
        if (!stop(&stopError))
            why += QStringLiteral("; it could not be marked as stopped (%1)").arg(stopError);
    }
    ::close(fd); // releases the lock
    fd = -1;
    if (folderFd >= 0)
        ::close(folderFd);
    folderFd = -1;
    if (!ok && error)
        *error = why;
    return ok;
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
