#include "drives/image_lock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/same_file.h"
#include "state/state_folder.h"

namespace {

// A holder lets go of its lock by removing the file first; one that opened the file just before
// tries again on the new one. More rounds than that would take are a file that keeps changing.
constexpr int kLockAttempts = 8;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Takes the lock of the lock file open at `fd` (`path`), without waiting; when it cannot, closes
// `fd`, says why (HeldElsewhere when another holds it) and returns false.
bool lockOpened(int fd, const QString &path, ImageLock::Outcome *outcome, QString *error)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) {
        *outcome = ImageLock::Outcome::HeldElsewhere;
        *error = QStringLiteral("%1 is held").arg(path);
    } else {
        *error = QStringLiteral("%1: %2").arg(path, systemError(why));
    }
    return false;
}

} // namespace

QString imageLockFileName(const QString &canonicalPath)
{
    return stateFileStem(canonicalPath) + QStringLiteral(".drive-lock");
}

bool ImageLock::heldElsewhere(const QString &fileName)
{
    const QString canonical = canonicalImagePath(fileName);
    const QString folder = stateFolderPath();
    if (canonical.isEmpty() || !stateFolderProblem(folder).isEmpty())
        return false;
    // No lock file: nobody holds it. One that a killed Dorvane left is free.
    const int fd =
        openOwnFile(QDir(folder).filePath(imageLockFileName(canonical)), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat opened;
    const bool held = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

ImageLock::ImageLock(const QString &canonicalPath, const QString &lockPath, int fd)
    : canonicalPath(canonicalPath), lockPath(lockPath), fd(fd)
{
}

ImageLock::~ImageLock()
{
    // Removed while still held, so that nobody takes it in between; one that opened it meanwhile
    // finds it gone once it has the lock, and makes a new one.
    ::unlink(QFile::encodeName(lockPath).constData());
    ::close(fd);
}

std::unique_ptr<ImageLock> ImageLock::take(const QString &fileName, Outcome *outcome,
                                           QString *error)
{
    *outcome = Outcome::Unavailable;
    const QString canonical = canonicalImagePath(fileName);
    if (canonical.isEmpty()) {
        *error = QStringLiteral("its folder does not exist");
        return nullptr;
    }
    // A folder that others can reach into could hold a lock planted to keep the operator's disks
    // out of every drive; it holds no locks, as it holds no journals.
    const QString folder = ensureStateFolder(error);
    if (folder.isEmpty())
        return nullptr;
    const QString path = QDir(folder).filePath(imageLockFileName(canonical));
    const QByteArray name = QFile::encodeName(path);

    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // O_NONBLOCK: a FIFO in the lock's place must not hold up the load.
        bool made = false;
        int fd = openOwnFile(path, O_RDWR | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = openOwnFile(path, O_RDWR | O_NONBLOCK | O_CREAT | O_EXCL, 0600);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST)
                continue;
        }
        if (fd < 0) {
            *error = QStringLiteral("%1: %2").arg(path, systemError(errno));
            return nullptr;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            *error = QStringLiteral("%1 is not a regular file").arg(path);
            return nullptr;
        }
        if (!lockOpened(fd, path, outcome, error))
            return nullptr;
        // Its holder may have let go and removed it while this one waited: that file locks
        // nothing any more.
        struct stat named;
        if (::lstat(name.constData(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            ::close(fd);
            continue;
        }
        if (made)
            qDebug("Drive lock %s made for %s", qPrintable(path), qPrintable(canonical));
        *outcome = Outcome::Taken;
        return std::unique_ptr<ImageLock>(new ImageLock(canonical, path, fd));
    }
    *error = QStringLiteral("%1 kept changing").arg(path);
    return nullptr;
}
