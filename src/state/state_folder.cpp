#include "state/state_folder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtGlobal>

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
    if (!dir.exists()) {
        if (!QDir().mkpath(path)) {
            if (error)
                *error = QStringLiteral("could not create %1").arg(path);
            return QString();
        }
        // What the H89 wrote and the account of a session are the operator's business alone.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    }
    return path;
}
