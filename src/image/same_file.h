// Which file a name reaches: whether two names are one file (the same device and inode, so that a
// hard link, a symbolic link or ".." under another name all count as the file itself), and the
// one path of a file that the program's own files about it are keyed by.
#pragma once

#include <QString>

// True when both names exist and are one file behind any symbolic links; a name that does not
// exist is no file at all.
bool isSameFile(const QString &one, const QString &other);

// The canonical path of `fileName`, or for a file not made yet (a Save As makes it) the canonical
// path of its folder with its name; empty when there is no such folder.
QString canonicalImagePath(const QString &fileName);
