/*
 * Locates and prepares the folder for the program's own files, and opens, checks and names such
 * files. ensureStateFolder() takes the path from stateFolderPath(), makes the folder if it is
 * missing, and returns it only when stateFolderProblem() finds nothing wrong. Folder and file
 * checks use fstat on an open descriptor, so swapping the path afterwards cannot change what was
 * judged.
 */
#include "state/state_folder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString stateFolderPath()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Qt 6.4 has no state location; the XDG rule is short enough to follow here. A relative value
    // is invalid under the rule and ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/dorvane"));
#else
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
#endif
}

QString ensureStateFolder(QString *error)
{
    const QString path = stateFolderPath();
    QDir dir(path);
    // A symbolic link, even a dangling one for which exists() is false, skips the making and is
    // refused by the check below.
    if (!QFileInfo(path).isSymLink() && !dir.exists()) {
        if (!QDir().mkpath(path)) {
            if (error)
                *error = QStringLiteral("could not create %1").arg(path);
            return QString();
        }
        // What the H89 wrote and the account of a session are the operator's business alone.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    }
    // A folder that already existed is checked too, but its mode is left alone: one with 0755 is
    // refused, not tightened.
    const QString problem = stateFolderProblem(path);
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return QString();
    }
    return path;
}

QString stateFolderProblem(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return QStringLiteral("%1 does not exist").arg(path);
        return QStringLiteral("%1 is not a folder owned by you with mode 0700").arg(path);
    }
    struct stat status;
    // Only the nine permission bits count: 0750 fails, while 01700 passes because the mask drops
    // the sticky bit.
    const bool fit = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
                     status.st_uid == ::geteuid() && (status.st_mode & 0777) == 0700;
    ::close(fd);
    if (fit)
        return QString();
    return QStringLiteral("%1 is not a folder owned by you with mode 0700").arg(path);
}

int openOwnFile(const QString &path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// On false the descriptor stays open, and closing it is left to the caller.
bool takeOpenedFile(int fd, OpenedFile wanted)
{
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (wanted == OpenedFile::OwnRegular && (status.st_uid != ::geteuid() || status.st_nlink != 1))
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags together, so the present ones are read first and others,
    // such as O_APPEND, survive.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

QString stateFileStem(const QString &canonicalPath)
{
    const QByteArray digest =
        QCryptographicHash::hash(canonicalPath.toUtf8(), QCryptographicHash::Sha256).toHex();
    // 32 hex digits keep the first 16 of the digest's 32 bytes.
    return QString::fromLatin1(digest.left(32));
}
