// Copying a disk's files out into a folder of the PC, for the command line's extract and the
// window's Copy Out alike: each under its disk name, never over an existing file unless asked.
#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include "filesystem/disk_files.h"

namespace DiskFiles {

struct CopyOutcome
{
    // One line per file copied ("copied ED.ASM (39936 bytes) to /home/me/ED.ASM").
    QStringList copied;
    // One line per file not copied, with the reason ("ED.ASM not copied: /home/me/ED.ASM
    // exists").
    QStringList notCopied;
};

// A file name for this system from a disk's "NAME.EXT": the same text when it is one; otherwise
// every character that could not be in a file name here is made "_", and `changed` says so.
QString safeFileName(const QString &diskName, bool *changed = nullptr);

// Copies `files` of `listing` (read from `image`) into `folder`: a file with a problem is not
// copied, nor one whose name is taken in the folder unless `overwrite`; with `text`, as
// fileBytes() gives text.
CopyOutcome copyOut(QByteArrayView image, const QList<DiskFile> &files, const QString &folder,
                    bool text, bool overwrite);

} // namespace DiskFiles
