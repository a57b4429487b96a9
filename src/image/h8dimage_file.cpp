// H8DImage files: loading an H8D file into the image's buffer and saving the volume back.
#include "image/h8dimage.h"

#include <QDataStream>
#include <QDebug>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "image/save_record.h"
#include "log/brief_lines.h"
#include "state/state_folder.h"

#if defined(Q_OS_UNIX)
H8DImage::SyncCall H8DImage::folderSync = ::fsync;
#else
H8DImage::SyncCall H8DImage::folderSync = nullptr;
#endif

// QSaveFile puts the new file in place with a rename, which lives in the folder: until the folder
// reaches the disk, a power cut can bring the old file back. What comes after a save (the end of
// the image's write journal) relies on the new one being there for good, so a folder that cannot
// be synced fails the save. The rename happened in the folder of the file behind any symbolic
// link (QSaveFile writes the link's target), which the renamed file's canonical path names.
static QString syncFolderOf(const QString &fileName)
{
#if defined(Q_OS_UNIX)
    const QString folder = QFileInfo(QFileInfo(fileName).canonicalFilePath()).absolutePath();
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("the folder %1 could not be opened to sync it: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    int synced;
    do
        synced = H8DImage::folderSync(fd);
    while (synced != 0 && errno == EINTR);
    const int why = errno;
    ::close(fd);
    if (synced != 0)
        return QStringLiteral("the folder %1 did not reach the disk: %2")
            .arg(folder, QString::fromLocal8Bit(std::strerror(why)));
#else
    Q_UNUSED(fileName);
#endif
    return QString();
}

void (*H8DImage::beforeOpen)(const QString &fileName) = nullptr;

// Opens `fileName` for reading into `file` without blocking, and only a regular file.
static bool openRegularFile(QFile &file, const QString &fileName)
{
#if defined(Q_OS_UNIX)
    int fd;
    do
        fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    if (!takeOpenedFile(fd, OpenedFile::Regular) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    Q_UNUSED(fileName);
    return file.open(QIODevice::ReadOnly);
#endif
}

int H8DImage::loadFile(const QString &fileName)
{
    imageFileName = fileName;
    qDebug() << " Attempting load of image";
    SaveRecord::clearCutShort(fileName);
    h8dImageFile.setFileName(fileName);
    qDebug() << "h8dImageFile name set, Opening " << h8dImageFile.fileName();
    // Only a regular file (behind any links) holds a disk. A FIFO would block the window in its
    // open until some writer came, a device can stream for ever, and neither could be saved back;
    // so they are refused before anything opens them, like a file that does not open. The file
    // can be swapped after that look, so the open does not block either, and what it opened is
    // looked at again before a byte is read.
    const QFileInfo info(fileName);
    const bool regular = imageBuffer && info.isFile();
    if (regular && beforeOpen)
        beforeOpen(fileName);
    if (!regular || !openRegularFile(h8dImageFile, fileName)) {
        qCDebug(failureLines) << " Could not open image disk file";
        loaded = false;
        return -1;
    }

    loaded = true;
    QDataStream in(&h8dImageFile);
    const int wanted = std::min(kMaxImageFileBytes, capacity);
    bytesLoaded = in.readRawData(reinterpret_cast<char *>(imageBuffer), wanted);
    // An error after some bytes arrived still reports those bytes as the count; only the file's
    // error state tells it from a file that simply ended. It must be taken before close clears it.
    const bool readFailed = bytesLoaded < 0 || h8dImageFile.error() != QFileDevice::NoError;
    loadedFileSize = h8dImageFile.size();
    h8dImageFile.close();
    qDebug(" Image disk file opened: bytes read = %d, image size = %d", bytesLoaded, boundary);

    // A read error is a failed load: the image must not be served, however much was read.
    if (readFailed) {
        qCDebug(failureLines) << " Could not read image disk file";
        loaded = false;
        return -1;
    }

    boundary = bytesLoaded;
    qDebug("Limit reset to size of input file (%d)", boundary);
    loadedCanonicalPath = info.canonicalFilePath();

    readLabel();
    return 0;
}

void H8DImage::readLabel()
{
    volumeNumber = bufferByte(kLabelVolumeNumberOffset);
    diskSize = bufferByte(kLabelVolumeSizeOffset) + 256 * bufferByte(kLabelVolumeSizeOffset + 1);
    sectorsPerTrack = bufferByte(kLabelSectorsPerTrackOffset);
}

qint64 H8DImage::saveLength(bool quiet) const
{
    qint64 volumeBytes = qint64(diskSize) * kImageSectorSize;
    // A label claiming more than a load reads (the bytes of a random or foreign file) would have
    // the save write a file that no later load reads whole, and that no save may replace then.
    if (volumeBytes > kMaxImageFileBytes) {
        if (!quiet)
            qCDebug(
                noticeLines,
                "H8DImage(): the label's volume size of %d sectors is not believed: a load reads "
                "at most %d sectors, and no more of them count toward the save",
                diskSize, kMaxImageFileBytes / kImageSectorSize);
        volumeBytes = kMaxImageFileBytes;
    }
    // The label's volume size is only what sector 9 happens to say: a blank disk says 0, a CP/M
    // disk holds no HDOS label at all, and a label may be smaller than its disk. Writing less than
    // was loaded, or than the H89 wrote, would drop sectors from the operator's file.
    const qint64 bytes = std::max({volumeBytes, qint64(bytesLoaded), qint64(furthestWrite)});
    if (bytes == volumeBytes || quiet)
        return bytes;
    if (furthestWrite > bytesLoaded)
        qCDebug(noticeLines,
                "H8DImage(): saving %d bytes rather than the %d of the volume size: the H89 wrote "
                "sectors up to byte %d",
                int(bytes), int(volumeBytes), furthestWrite.load());
    else
        qCDebug(noticeLines,
                "H8DImage(): saving %d bytes rather than the %d of the volume size: the file "
                "loaded held %d bytes",
                int(bytes), int(volumeBytes), bytesLoaded);
    return bytes;
}

QByteArray H8DImage::saveCopy() const
{
    if (!loaded || !imageBuffer)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(imageBuffer), qsizetype(saveLength(true)));
}

int H8DImage::saveFile(const QString &fileName)
{
    return saveFile(fileName, QByteArray());
}

int H8DImage::saveFile(const QString &fileName, const QByteArray &copy)
{
    h8dImageFile.setFileName(fileName);
    saveError.clear();

    // An image whose load never succeeded holds no disk; saving it would replace the chosen file
    // with zeros.
    if (!loaded || !imageBuffer) {
        qCDebug(failureLines) << "H8DImage(): image not loaded, nothing saved";
        saveError = QStringLiteral("the image holds no disk, its load failed");
        return -1;
    }

    // Only the first part of a longer file was read; written back over that file, the save would
    // end it there and its tail would be gone. Another name gets what is in memory.
    if (loadedFileSize > bytesLoaded && !loadedCanonicalPath.isEmpty() &&
        QFileInfo(fileName).canonicalFilePath() == loadedCanonicalPath) {
        qCDebug(failureLines,
                "H8DImage(): not saved over the file it was loaded from: the file holds %lld "
                "bytes and only %d were loaded",
                loadedFileSize, bytesLoaded);
        saveError = QStringLiteral("the file holds %1 bytes and only the first %2 were loaded, "
                                   "so saving over it would cut off the rest")
                        .arg(loadedFileSize)
                        .arg(bytesLoaded);
        return -1;
    }

    // The file is written beside its final place and moved over it only once every byte is
    // written, so a failed save never destroys the file it was meant to replace. QSaveFile opens
    // an unnamed temporary file even for an empty name and fails only when it commits, so an
    // empty name (a cancelled dialog) is refused here as the file that cannot open.
    if (fileName.isEmpty()) {
        qCDebug(failureLines) << "H8DImage(): Could not open image disk file for write";
        saveError = QStringLiteral("no file name was given");
        return -1;
    }
    // Recorded before Qt's temporary file is made, so that a kill at any moment leaves nothing
    // that the next load or save of the file does not clear.
    const SaveRecord record(fileName);
    QSaveFile out(fileName);
    if (!out.open(QIODevice::WriteOnly)) {
        qCDebug(failureLines) << "H8DImage(): Could not open image disk file for write";
        saveError = out.errorString();
        return -1;
    }

    // The lines that say why the length is not the volume's come here, with or without a copy.
    const qint64 length = saveLength();
    const bool copied = !copy.isNull();
    const qint64 bytes = copied ? copy.size() : length;
    QDataStream stream(&out);
    const char *data = copied ? copy.constData() : reinterpret_cast<const char *>(imageBuffer);
    int written = 0;
    // A write cut short (a full disk, a file-size limit) reports no error of its own; asking for
    // the rest fails at once, and that failure carries the system's reason.
    while (written < bytes) {
        stream.resetStatus();
        const int chunk = stream.writeRawData(data + written, int(bytes) - written);
        if (chunk <= 0)
            break;
        written += chunk;
    }
    qDebug("H8dImage(): Image disk file opened and %d bytes written", written);
    if (written != bytes || !out.commit()) {
        saveError = out.errorString();
        out.cancelWriting();
        return -1;
    }
    saveError = syncFolderOf(fileName);
    if (!saveError.isEmpty()) {
        qCDebug(failureLines, "H8DImage(): %s", qPrintable(saveError));
        return -1;
    }
    bytesSaved = bytes;
    return 0;
}
