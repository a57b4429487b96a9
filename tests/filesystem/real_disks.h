// The real disks the file-system tests read, and their expected listings: the folder
// ../shared/disks beside the project (DORVANE_DISKS in the environment names another). They are
// only read, never written: a test that damages one damages a copy in memory.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

inline QString realDisksFolder()
{
    const QString named = qEnvironmentVariable("DORVANE_DISKS");
    return named.isEmpty() ? QStringLiteral(DORVANE_DISKS_DIR) : named;
}

inline QString realDiskPath(const QString &name)
{
    return realDisksFolder() + QLatin1Char('/') + name;
}

// The image's bytes; empty when it cannot be read.
inline QByteArray realDisk(const QString &name)
{
    QFile file(realDiskPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
