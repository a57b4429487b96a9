#include "journal/image_journal.h"

#include <QCryptographicHash>
#include <QFileInfo>

Journal::ImageIdentity imageIdentity(const QString &fileName, QByteArrayView loadedBytes)
{
    Journal::ImageIdentity identity;
    const QFileInfo info(fileName);
    // A file removed right after its load has no canonical path; its absolute path still finds
    // its journals if it comes back.
    identity.canonicalPath = info.canonicalFilePath();
    if (identity.canonicalPath.isEmpty())
        identity.canonicalPath = info.absoluteFilePath();
    identity.length = loadedBytes.size();
    identity.sha256 = QCryptographicHash::hash(loadedBytes, QCryptographicHash::Sha256);
    return identity;
}
