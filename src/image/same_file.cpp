/*
 * Both functions ask the file system rather than compare spellings, so links resolve.
 */
#include "image/same_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

bool isSameFile(const QString &one, const QString &other)
{
    if (one.isEmpty() || other.isEmpty())
        return false;
    struct stat first;
    struct stat second;
    // The && order matters: each struct is read only after its stat succeeded.
    return ::stat(QFile::encodeName(one).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(other).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

QString canonicalImagePath(const QString &fileName)
{
    const QFileInfo info(fileName);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QFileInfo folder(info.absolutePath());
    // With /l linking to /d, a not yet existing /l/new.h8d gives /d/new.h8d.
    return folder.isDir() ? QDir(folder.canonicalFilePath()).filePath(info.fileName()) : QString();
}
