/*
 * Keeps the disk images of one folder and turns the names in requests into paths inside it.
 * Reading and listing both go through pathOf, which first applies nameProblem and then checks
 * where a symbolic link leads; a caller that writes gets its path from pathOf too, because write
 * takes the path as given. The only state is the folder's absolute path, so each call looks at the
 * disk afresh and sees files that were added or removed meanwhile. Problems come back as text, and
 * an empty text means there is none.
 */
#include "web/disk_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>

#include "image/h8dimage.h"
#include "image/same_file.h"

DiskLibrary::DiskLibrary(const QString &folder) : root(QDir(folder).absolutePath()) {}

QString DiskLibrary::nameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("no disk name is given");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("\"%1\" is a path, not a plain name of a disk in the library")
            .arg(name);
    // This also catches "." and "..", which hold no slash and so pass the test above.
    if (name.startsWith(QLatin1Char('.')))
        return QStringLiteral("\"%1\" is not a name of a disk in the library: it begins with "
                              "a dot")
            .arg(name);
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("a disk's name holds no control characters");
    }
    // The limit counts UTF-8 bytes, not characters: 126 letters "ä" with ".h8d" make 2 * 126 + 4 =
    // 256 bytes and are refused, though the name has only 130 characters.
    if (name.toUtf8().size() > 255)
        return QStringLiteral("a disk's name is at most 255 bytes long");
    if (!name.endsWith(QStringLiteral(".h8d"), Qt::CaseInsensitive))
        return QStringLiteral("\"%1\" does not end in .h8d").arg(name);
    return QString();
}

QString DiskLibrary::pathOf(const QString &name, QString *problem) const
{
    *problem = nameProblem(name);
    if (!problem->isEmpty())
        return QString();
    const QString path = root + QLatin1Char('/') + name;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        // A link is followed only to a file that is itself in the library.
        const QString target = info.canonicalFilePath();
        // The canonical path is empty for a link whose target does not exist. The target must lie
        // directly in the folder, so one in a subfolder is refused as well. The root is made
        // canonical for the comparison, or a library folder that is itself reached through a link
        // would match no target.
        if (target.isEmpty() || QFileInfo(target).path() != QFileInfo(root).canonicalFilePath()) {
            *problem = QStringLiteral("%1 is a link that leads out of the library").arg(name);
            return QString();
        }
    }
    return path;
}

QByteArray DiskLibrary::read(const QString &name, qint64 most, Read *read) const
{
    const QString path = pathOf(name, &read->problem);
    if (path.isEmpty()) {
        read->status = 400;
        return QByteArray();
    }
    QFile file(path);
    // The file type is tested before the open, because opening a FIFO for reading would wait for a
    // writer. A folder whose name ends in .h8d gets the same 404.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        read->status = 404;
        read->problem = QStringLiteral("%1 is not in the library").arg(name);
        return QByteArray();
    }
    // A disk shorter than `most` gives just the bytes it has, and `status` keeps the value the
    // caller's Read came with.
    return file.read(most);
}

QJsonArray DiskLibrary::list(const QStringList &driveFiles) const
{
    QJsonArray disks;
    const QDir folder(root);
    for (const QString &name :
         folder.entryList({QStringLiteral("*.h8d"), QStringLiteral("*.H8D")},
                          QDir::Files | QDir::System, QDir::Name | QDir::IgnoreCase)) {
        QString problem;
        const QString path = pathOf(name, &problem);
        // The System filter also lets FIFOs and links with no target into the listing; they are
        // dropped here, as are links out of the library.
        if (path.isEmpty() || !QFileInfo(path).isFile())
            continue;
        QFile file(path);
        QJsonObject disk{{QStringLiteral("name"), name},
                         {QStringLiteral("size"), QFileInfo(path).size()}};
        // The label sector as a load would read it; a FIFO put here is not waited for.
        if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            const QByteArray head = file.read(kLabelSectorsPerTrackOffset + 1);
            const auto byte = [&head](int at) {
                // A file too short to hold the byte gives 0. The cast keeps bytes from 0x80 up
                // positive where char is signed.
                return at < head.size() ? int(static_cast<unsigned char>(head[at])) : 0;
            };
            QByteArray label = head.mid(kLabelTextOffset, kLabelTextLength);
            // The label ends at its first NUL, or fills the whole field when there is none.
            label.truncate(label.indexOf('\0') < 0 ? label.size() : label.indexOf('\0'));
            disk.insert(QStringLiteral("label"), QString::fromLatin1(label).trimmed());
            disk.insert(QStringLiteral("volume"), byte(kLabelVolumeNumberOffset));
            // The count is stored low byte first: 0x90 then 0x01 gives 144 + 256 * 1 = 400
            // sectors.
            disk.insert(QStringLiteral("sectors"),
                        byte(kLabelVolumeSizeOffset) + 256 * byte(kLabelVolumeSizeOffset + 1));
        }
        int drive = -1;
        for (int each = 0; each < driveFiles.size(); ++each) {
            // Empty entries are drives without a file. The loop does not stop at a match, so a
            // disk that is in two drives is reported with the higher number.
            if (!driveFiles[each].isEmpty() && isSameFile(driveFiles[each], path))
                drive = each;
        }
        disk.insert(QStringLiteral("drive"), drive);
        disks.append(disk);
    }
    return disks;
}

QString DiskLibrary::uploadProblem(const QByteArray &bytes)
{
    if (bytes.size() > kMaxUploadBytes)
        return QStringLiteral("an image is at most %1 bytes; this one has %2")
            .arg(kMaxUploadBytes)
            .arg(bytes.size());
    if (bytes.size() % kImageSectorSize != 0)
        return QStringLiteral("an image is whole sectors of %1 bytes; %2 bytes are not")
            .arg(kImageSectorSize)
            .arg(bytes.size());
    return QString();
}

bool DiskLibrary::write(const QString &path, const QByteArray &bytes, QString *error)
{
    // Written beside its place and moved there whole: a disk it replaces is never half gone.
    QSaveFile file(path);
    // The order matters: commit runs only when all bytes were taken. After a short write the
    // QSaveFile is destroyed without a commit, which drops the temporary file and leaves an old
    // disk as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
