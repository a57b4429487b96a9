#include "image/save_record.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/same_file.h"
#include "log/brief_lines.h"
#include "state/state_folder.h"

namespace {

// QSaveFile's temporary file: the final name, a dot and six letters or digits.
constexpr int kTemporarySuffixLength = 6;
// A record lists a few names; anything longer is no record of this program's.
constexpr qint64 kMaxRecordBytes = 64 * 1024;

QString recordPath(const QString &folder, const QString &canonical)
{
    return QDir(folder).filePath(stateFileStem(canonical) + QStringLiteral(".save-record"));
}

bool isTemporaryName(const QString &entry, const QString &name)
{
    if (entry.size() != name.size() + 1 + kTemporarySuffixLength ||
        !entry.startsWith(name + QLatin1Char('.')))
        return false;
    for (const QChar c : entry.mid(name.size() + 1)) {
        if (c.unicode() > 0x7f || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

// The names of a temporary file's shape beside `canonical` now.
QStringList temporaryNames(const QString &canonical)
{
    const QFileInfo target(canonical);
    QStringList found;
    const QStringList entries =
        QDir(target.absolutePath())
            .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (isTemporaryName(entry, target.fileName()))
            found.append(entry);
    }
    return found;
}

// Removes what the save the record at `path` was made for left; false when that save is still
// under way in another process.
bool clearRecorded(const QString &path, const QString &canonical)
{
    const int fd = openOwnFile(path, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;
    struct stat opened;
    struct stat named;
    if (!takeOpenedFile(fd, OpenedFile::OwnRegular) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::fstat(fd, &opened) != 0 || opened.st_size > kMaxRecordBytes ||
        ::lstat(QFile::encodeName(path).constData(), &named) != 0 ||
        named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
        ::close(fd);
        return false;
    }
    QFile record;
    QStringList lines;
    if (record.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        lines = QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'));
    record.close();
    // The first line names the image file, the others what was beside it before the save.
    if (lines.value(0) == canonical) {
        const QString folder = QFileInfo(canonical).absolutePath();
        for (const QString &entry : temporaryNames(canonical)) {
            if (lines.contains(entry))
                continue;
            const QString leftover = QDir(folder).filePath(entry);
            struct stat status;
            // Only a file this user's save could have made.
            if (::lstat(QFile::encodeName(leftover).constData(), &status) != 0 ||
                !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1)
                continue;
            if (::unlink(QFile::encodeName(leftover).constData()) == 0)
                qCDebug(noticeLines,
                        "H8DImage(): %s, left by a save of %s that was cut short, "
                        "removed",
                        qPrintable(leftover), qPrintable(canonical));
        }
    }
    ::unlink(QFile::encodeName(path).constData());
    ::close(fd);
    return true;
}

} // namespace

SaveRecord::SaveRecord(const QString &fileName)
{
    // A folder or a device in the file's place: no save of it makes a temporary file.
    const QFileInfo info(fileName);
    const QString canonical = canonicalImagePath(fileName);
    const QString folder =
        canonical.isEmpty() || (info.exists() && !info.isFile()) ? QString() : ensureStateFolder();
    if (folder.isEmpty())
        return;
    const QString made = recordPath(folder, canonical);
    if (!clearRecorded(made, canonical))
        return;
    fd = openOwnFile(made, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    ::flock(fd, LOCK_EX | LOCK_NB); // a file no one else has opened yet
    path = made;
    QByteArray text = canonical.toUtf8() + '\n';
    for (const QString &entry : temporaryNames(canonical))
        text += entry.toUtf8() + '\n';
    QFile record;
    if (record.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
        record.write(text);
    qDebug("H8DImage(): save record %s made for %s", qPrintable(path), qPrintable(canonical));
}

SaveRecord::~SaveRecord()
{
    if (fd < 0)
        return;
    ::unlink(QFile::encodeName(path).constData());
    ::close(fd);
}

void SaveRecord::clearCutShort(const QString &fileName)
{
    const QString canonical = canonicalImagePath(fileName);
    const QString folder = stateFolderPath();
    if (canonical.isEmpty() || !stateFolderProblem(folder).isEmpty())
        return;
    clearRecorded(recordPath(folder, canonical), canonical);
}
