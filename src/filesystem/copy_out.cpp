#include "filesystem/copy_out.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace DiskFiles {

namespace {

// Characters a file name keeps as they are on every system the program runs on; the others (a
// folder separator, a wildcard, a control byte shown as \xNN) become "_".
bool keeps(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           QStringLiteral("!#$%&'()+,-.;=@[]^_`{}~").contains(c);
}

// Writes `bytes` to `path`: never over an existing file unless `overwrite`, and then through a
// file beside it that replaces the old one only once it is whole.
bool writeNew(const QString &path, const QByteArray &bytes, bool overwrite, QString &error)
{
    if (overwrite) {
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
            return true;
        error = file.errorString();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        error = file.exists() ? QStringLiteral("exists") : file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        error = file.errorString();
        file.close();
        file.remove();
        return false;
    }
    return true;
}

} // namespace

QString safeFileName(const QString &diskName, bool *changed)
{
    QString name = diskName;
    for (QChar &c : name)
        if (!keeps(c))
            c = QLatin1Char('_');
    // A name of dots alone would be the folder itself or its parent.
    if (name.isEmpty() || name.count(QLatin1Char('.')) == name.size())
        name.prepend(QLatin1Char('_'));
    if (changed)
        *changed = name != diskName;
    return name;
}

CopyOutcome copyOut(QByteArrayView image, const QList<DiskFile> &files, const QString &folder,
                    bool text, bool overwrite)
{
    CopyOutcome outcome;
    const QDir dir(folder);
    for (const DiskFile &file : files) {
        const QString diskName = file.fullName();
        if (!file.problem.isEmpty()) {
            outcome.notCopied.append(
                QStringLiteral("%1 not copied: %2").arg(diskName, file.problem));
            continue;
        }
        bool changed = false;
        const QString path = dir.filePath(safeFileName(diskName, &changed));
        const QByteArray bytes = fileBytes(image, file, text);
        QString error;
        if (!writeNew(path, bytes, overwrite, error)) {
            outcome.notCopied.append(
                error == QLatin1String("exists")
                    ? QStringLiteral("%1 not copied: %2 exists").arg(diskName, path)
                    : QStringLiteral("%1 not copied: cannot write %2 (%3)")
                          .arg(diskName, path, error));
            continue;
        }
        outcome.copied.append(
            QStringLiteral("copied %1 (%2 bytes) to %3%4")
                .arg(diskName)
                .arg(bytes.size())
                .arg(path, changed
                               ? QStringLiteral(", a safe name: the disk's is not a file name here")
                               : QString()));
    }
    return outcome;
}

} // namespace DiskFiles
