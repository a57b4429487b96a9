/*
 * Turns a Session into an INI file in the state folder and back. Both directions share the same
 * group and key names, so a change to one of them must suit the other, and files already written
 * under the old names would read back as empty. Reading checks the folder and the file before
 * QSettings opens anything. Writing fills a temporary file in the same folder and gives it the
 * final name as its last step that can fail.
 */
#include "session/session_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "state/state_folder.h"

namespace {

const QString kSessionFileName = QStringLiteral("session.ini");
const QString kFileKey = QStringLiteral("file");
const QString kProtectedKey = QStringLiteral("writeProtected");
// The slash makes a group: the value is stored as "serial" under [device], beside the drive groups
// such as [PC0].
const QString kDeviceKey = QStringLiteral("device/serial");

QString driveGroup(int slot)
{
    return QStringLiteral("PC%1").arg(slot);
}

} // namespace

bool Session::operator==(const Session &other) const
{
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        if (images[slot] != other.images[slot] ||
            writeProtected[slot] != other.writeProtected[slot])
            return false;
    }
    return device == other.device;
}

QString sessionFilePath()
{
    return QDir(stateFolderPath()).filePath(kSessionFileName);
}

// A missing file returns false with `error` untouched, so a caller tells it from a failure by an
// `error` still empty. `session` is changed only on the way to true.
bool readSession(Session &session, QString *error)
{
    const QString path = sessionFilePath();
    const QFileInfo info(path);
    // exists() follows links, so a link to nothing counts as missing; isSymLink() lets it through
    // to the refusal below.
    if (!info.exists() && !info.isSymLink())
        return false;
    const QString problem = stateFolderProblem(stateFolderPath());
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    // A link in its place was put there by someone else: what it points to is not ours to read.
    if (info.isSymLink() || !info.isFile()) {
        *error = QStringLiteral("%1 is not a file of its own").arg(path);
        return false;
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("%1 could not be read").arg(path);
        return false;
    }
    // A key the file lacks gives an empty string or false, so an absent group reads as an empty,
    // unprotected drive.
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        settings.beginGroup(driveGroup(slot));
        session.images[slot] = settings.value(kFileKey).toString();
        session.writeProtected[slot] = settings.value(kProtectedKey, false).toBool();
        settings.endGroup();
    }
    session.device = settings.value(kDeviceKey).toString();
    return true;
}

bool writeSession(const Session &session, QString *error, bool *made)
{
    const QString folder = ensureStateFolder(error);
    if (folder.isEmpty())
        return false;
    const QString path = QDir(folder).filePath(kSessionFileName);

    // A fresh name no one else can have taken (made exclusively, owner-only). QSettings writes it
    // through a file of its own that takes over the rights of the one it replaces: owner-only.
    QTemporaryFile next(QDir(folder).filePath(QStringLiteral("session-XXXXXX.ini")));
    if (!next.open()) {
        *error = next.errorString();
        return false;
    }
    next.close();
    {
        // The inner block destroys this object before the rename, so nothing is left to write to
        // the temporary name afterwards.
        QSettings settings(next.fileName(), QSettings::IniFormat);
        for (int slot = 0; slot < kDriveSlots; ++slot) {
            settings.beginGroup(driveGroup(slot));
            settings.setValue(kFileKey, session.images[slot]);
            settings.setValue(kProtectedKey, session.writeProtected[slot]);
            settings.endGroup();
        }
        settings.setValue(kDeviceKey, session.device);
        // Writes now, so that status() reports the result of the write itself.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("QSettings could not write %1").arg(next.fileName());
            return false;
        }
    }

    // Looked at before the rename, after which the name exists in either case.
    const QFileInfo before(path);
    *made = !before.exists() && !before.isSymLink();
    // rename(2) replaces whatever has the name, a link included, in one step.
    if (std::rename(QFile::encodeName(next.fileName()).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Until here each early return lets `next` delete its file; now that name has moved away and
    // there is nothing to remove.
    next.setAutoRemove(false);
    return true;
}
