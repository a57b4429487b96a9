#include "journal/image_journal.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include "image/h8dimage.h"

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

int ImageJournal::sectors() const
{
    int count = 0;
    for (int sector = 0; sector < Journal::sectorsOf(kImageCapacity); ++sector) {
        bool held = file && file->holds(sector);
        for (const auto &other : restored)
            held = held || other->holds(sector);
        count += held;
    }
    return count;
}
