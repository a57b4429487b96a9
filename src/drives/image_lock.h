// ImageLock: one image file in the drives of one Dorvane at a time. Two programs serving the same
// file would each take some of the H89's writes, and whichever saved last would undo the other's
// with no journal left to bring them back; so a load takes the file's lock, and keeps it for as
// long as the disk is in the drive.
#pragma once

#include <QString>

#include <memory>

class ImageLock
{
public:
    // Lets go of the lock; the lock file goes with it.
    ~ImageLock();

    ImageLock(const ImageLock &) = delete;
    ImageLock &operator=(const ImageLock &) = delete;

    enum class Outcome {
        Taken,
        // Another running Dorvane has the file in a drive.
        HeldElsewhere,
        // No lock can be kept (the state folder is unfit, the lock file cannot be made): `error`
        // says why.
        Unavailable,
    };

    // Takes the lock of the image file `fileName` (which need not exist yet: a Save As makes it)
    // in the state folder. The lock is an flock on a file of its own there, named from a digest
    // of the image's canonical path, so that every name of the file through symbolic links finds
    // the same lock, and so that the lock of a Dorvane that was killed is free at once.
    static std::unique_ptr<ImageLock> take(const QString &fileName, Outcome *outcome,
                                           QString *error);

    // Whether another Dorvane has `fileName` in a drive now, for a save that does not put the
    // file into a drive (the save of an Unload); no lock is made.
    static bool heldElsewhere(const QString &fileName);

    // The canonical path of the image file the lock is for.
    QString imagePath() const { return canonicalPath; }
    QString path() const { return lockPath; }

private:
    ImageLock(const QString &canonicalPath, const QString &lockPath, int fd);

    QString canonicalPath;
    QString lockPath;
    int fd = -1;
};

// The name of the lock file for the image file whose canonical path (canonicalImagePath) is
// `canonicalPath`.
QString imageLockFileName(const QString &canonicalPath);
