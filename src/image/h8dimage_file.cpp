// H8DImage files: loading an H8D file into the image's buffer and saving the volume back.
#include "image/h8dimage.h"

#include <QDataStream>
#include <QDebug>
#include <QSaveFile>

#include <algorithm>

int H8DImage::loadFile(const QString &fileName)
{
    imageFileName = fileName;
    qDebug() << " Attempting load of image";
    h8dImageFile.setFileName(fileName);
    qDebug() << "h8dImageFile name set, Opening " << h8dImageFile.fileName();
    if (!imageBuffer || !h8dImageFile.open(QIODevice::ReadOnly)) {
        qDebug() << " Could not open image disk file";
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
    h8dImageFile.close();
    qDebug(" Image disk file opened: bytes read = %d, image size = %d", bytesLoaded, boundary);

    // A read error is a failed load: the image must not be served, however much was read.
    if (readFailed) {
        qDebug() << " Could not read image disk file";
        loaded = false;
        return -1;
    }

    boundary = bytesLoaded;
    qDebug("Limit reset to size of input file (%d)", boundary);

    readLabel();
    return 0;
}

void H8DImage::readLabel()
{
    volumeNumber = bufferByte(kLabelVolumeNumberOffset);
    diskSize = bufferByte(kLabelVolumeSizeOffset) + 256 * bufferByte(kLabelVolumeSizeOffset + 1);
    sectorsPerTrack = bufferByte(kLabelSectorsPerTrackOffset);
}

int H8DImage::saveFile(const QString &fileName)
{
    qint64 bytes = qint64(diskSize) * kImageSectorSize;
    h8dImageFile.setFileName(fileName);

    // An image whose load never succeeded holds no disk; saving it would replace the chosen file
    // with zeros.
    if (!loaded || !imageBuffer) {
        qDebug() << "H8DImage(): image not loaded, nothing saved";
        return -1;
    }

    // The file is written beside its final place and moved over it only once every byte is
    // written, so a failed save never destroys the file it was meant to replace. QSaveFile opens
    // an unnamed temporary file even for an empty name and fails only when it commits, so an
    // empty name (a cancelled dialog) is refused here as the file that cannot open.
    QSaveFile out(fileName);
    if (fileName.isEmpty() || !out.open(QIODevice::WriteOnly)) {
        qDebug() << "H8DImage(): Could not open image disk file for write";
        return -1;
    }

    if (bytes > capacity) {
        qDebug("H8DImage(): volume size of %d sectors is larger than the image, saving %d bytes",
               diskSize, capacity);
        bytes = capacity;
    }

    QDataStream stream(&out);
    const int written =
        stream.writeRawData(reinterpret_cast<const char *>(imageBuffer), int(bytes));
    const bool committed = written == bytes && out.commit();
    qDebug("H8dImage(): Image disk file opened and %d bytes written", written);
    if (!committed) {
        out.cancelWriting();
        return -1;
    }
    return 0;
}
