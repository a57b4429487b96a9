#include "journal/write_journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <csetjmp>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/h8dimage.h"
#include "journal/journal_sync.h"

namespace {

// Far more journals of one file than two slots and a few kept ones could ever make.
constexpr int kMaxJournalsPerFile = 100;
// A journal this large holds more writes than any session makes; reading it whole could exhaust
// memory, so it is not read.
constexpr qint64 kMaxJournalBytes = qint64(1) << 30;
constexpr int kSectorSlots = kImageCapacity / kImageSectorSize + 1;
constexpr int kDigestHexChars = 32;
constexpr char kJournalSuffix[] = ".journal";
// Room for about 250 records, by which the file is grown ahead of them.
constexpr qint64 kReserveBytes = 64 * 1024;

// A file system that must still find room when a mapped page is first written (a copy-on-write
// one, on a full disk) answers that write with SIGBUS, which would end the program and every
// drive in it. The copy into the mapping is guarded: the signal returns to the append, which
// then writes the record the plain way and gets the error as an error.
// volatile: the handler reads it, so its stores around the copy must really happen there.
thread_local sigjmp_buf *volatile copyGuard = nullptr;

void onBusError(int signal)
{
    if (copyGuard)
        siglongjmp(*copyGuard, 1);
    // Not ours: as the system would have it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool guardedCopy(char *dest, const char *src, size_t size)
{
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_handler = onBusError;
        // Not blocked while handled, so that leaving the handler by siglongjmp leaves the signal
        // mask as it was without a system call to save and restore it on every append.
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    if (!installed)
        return false;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        copyGuard = nullptr;
        return false;
    }
    copyGuard = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(dest, src, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copyGuard = nullptr;
    return true;
}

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
        bytes += written;
        length -= written;
        offset += written;
    }
    return true;
}

QString digestOf(const QString &canonicalPath)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(canonicalPath.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(kDigestHexChars));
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
        if (QFileInfo::exists(path))
            found.append(path);
    }
    return found;
}

WriteJournal::WriteJournal(const QString &path, int fd, int folderFd, JournalSync &sync)
    : filePath(path), fd(fd), folderFd(folderFd), sync(sync), sectorSeen(kSectorSlots, false)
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
    const int folderFd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        *error = QStringLiteral("%1: %2").arg(folder, systemError(errno));
        return nullptr;
    }
    for (int number = 1; number <= kMaxJournalsPerFile; ++number) {
        const QString path = QDir(folder).filePath(journalFileName(image.canonicalPath, number));
        // O_EXCL: a name already taken belongs to a journal kept for a later load, or to another
        // slot's; the next free one is this image's.
        const int fd =
            ::open(nativePath(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *error = QStringLiteral("%1: %2").arg(path, systemError(errno));
            ::close(folderFd);
            return nullptr;
        }
        std::unique_ptr<WriteJournal> journal(new WriteJournal(path, fd, folderFd, sync));
        ::flock(fd, LOCK_EX | LOCK_NB);
        const QByteArray header = Journal::encodeHeader(image);
        int failure = 0;
        if (!writeAllAt(fd, header.constData(), header.size(), 0, &failure)) {
            *error = QStringLiteral("%1: %2").arg(path, systemError(failure));
            journal->remove(nullptr);
            return nullptr;
        }
        journal->end = journal->reserved = header.size();
        // The folder's new entry must reach the disk as well as the file's bytes.
        sync.markDirty(fd, folderFd);
        return journal;
    }
    *error = QStringLiteral("%1: no free journal name for %2").arg(folder, image.canonicalPath);
    ::close(folderFd);
    return nullptr;
}

std::unique_ptr<WriteJournal> WriteJournal::open(const QString &path, JournalSync &sync,
                                                 QByteArray *bytes, QString *error, bool *busy)
{
    *busy = false;
    const int fd = ::open(nativePath(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError(errno);
        return nullptr;
    }
    std::unique_ptr<WriteJournal> journal(new WriteJournal(path, fd, -1, sync));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        *error = systemError(errno);
        return nullptr;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kMaxJournalBytes) {
        *error = QStringLiteral("not a journal file of a size this program writes");
        return nullptr;
    }
    bytes->resize(qsizetype(status.st_size));
    qsizetype have = 0;
    while (have < bytes->size()) {
        const ssize_t got = ::pread(fd, bytes->data() + have, size_t(bytes->size() - have), have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = systemError(errno);
            return nullptr;
        }
        if (got == 0)
            break;
        have += got;
    }
    bytes->truncate(have);
    return journal;
}

bool WriteJournal::continueAfter(const Journal::Replay &replay, QString *error)
{
    if (replay.ignoredBytes > 0 && ::ftruncate(fd, replay.goodLength) != 0) {
        *error = systemError(errno);
        failed = true;
        return false;
    }
    end = reserved = replay.goodLength;
    for (const Journal::SectorWrite &write : replay.writes)
        countSector(write.sector);
    return true;
}

bool WriteJournal::append(int sector, const char *data, int length, QString *error)
{
    if (failed || fd < 0)
        return false;
    // resize, not clear: clear frees the buffer, and the next append would allocate it again.
    record.resize(0);
    Journal::appendSectorWrite(record, sector, data, length);
    // A system call in every write exchange would cost more than the rest of the exchange's own
    // work. So the file is given its space ahead, a piece at a time, really allocated (a full disk
    // shows then, not as a fault on a mapped page), and a record is copied into a shared mapping
    // of that space: from then on it is the kernel's, in the page cache, as a pwrite's bytes
    // would be. The zeros past the last record read as the end of the journal. Where no space
    // can be had, the record is written the plain way, as far as that goes.
    if (!mapUpTo(end + record.size()) ||
        !guardedCopy(mapping + end, record.constData(), size_t(record.size()))) {
        int failure = 0;
        if (!writeAllAt(fd, record.constData(), record.size(), end, &failure)) {
            *error = systemError(failure);
            failed = true;
            return false;
        }
    }
    end += record.size();
    reserved = std::max(reserved, end);
    countSector(sector);
    if (!sync.markDirty(fd)) {
        *error = QStringLiteral("the journal did not reach the disk (fdatasync failed)");
        return false;
    }
    return true;
}

bool WriteJournal::mapUpTo(qint64 needed)
{
    if (needed <= mapped)
        return true;
    const qint64 wanted = (needed / kReserveBytes + 1) * kReserveBytes;
    if (wanted > reserved) {
        // posix_fallocate gives the blocks themselves, not a hole that a full disk could refuse
        // later, when a mapped page is written back.
        if (::posix_fallocate(fd, off_t(reserved), off_t(wanted - reserved)) != 0)
            return false;
        reserved = wanted;
    }
    unmap();
    void *view = ::mmap(nullptr, size_t(reserved), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return false;
    mapping = static_cast<char *>(view);
    mapped = reserved;
    return true;
}

void WriteJournal::unmap()
{
    if (mapping)
        ::munmap(mapping, size_t(mapped));
    mapping = nullptr;
    mapped = 0;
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
    unmap();
    // A journal kept ends with its last record, without the space grown ahead.
    if (reserved > end && ::ftruncate(fd, off_t(end)) == 0)
        reserved = end;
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
    // Unlinked while still locked, so that no other slot or program can take it in between.
    const bool removed = ::unlink(nativePath(filePath).constData()) == 0;
    if (!removed && error)
        *error = systemError(errno);
    if (fd >= 0) {
        sync.forget(fd);
        unmap();
        ::close(fd);
        fd = -1;
    }
    if (folderFd >= 0)
        ::close(folderFd);
    folderFd = -1;
    return removed;
}
