// Whether two names reach one file: the same device and inode, so that a hard link, a symbolic
// link or ".." under another name all count as the file itself.
#pragma once

#include <QString>

// True when both names exist and are one file behind any symbolic links; a name that does not
// exist is no file at all.
bool isSameFile(const QString &one, const QString &other);
