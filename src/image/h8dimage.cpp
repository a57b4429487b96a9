// H8DImage in memory: the buffer, the boundary test and the values of the label sector.
#include "image/h8dimage.h"

#include <QDebug>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/brief_lines.h"

H8DImage::H8DImage() = default;

H8DImage::~H8DImage()
{
    std::free(imageBuffer);
}

int H8DImage::allocate(int size)
{
    boundary = size;
    if (size < 0)
        return -1;
    // Zero-filled, so that bytes no file filled are zeros: never stale heap contents sent to the
    // H89 or written into a saved file.
    imageBuffer = static_cast<unsigned char *>(std::calloc(size > 0 ? size : 1, 1));
    if (!imageBuffer)
        return -1;
    capacity = size;
    return 0;
}

bool H8DImage::isLoaded()
{
    if (loaded)
        qCDebug(fullAccountLines) << "\t\trequested image is loaded";
    else
        qCDebug(fullAccountLines) << "\t\trequested image is NOT loaded";
    return loaded;
}

// Only the start of an access is tested against the boundary; a negative sector never comes from
// the link, and is refused here like one beyond the boundary so no negative offset is ever used.
static bool beyondBoundary(int sector, qint64 offset, int boundary)
{
    return sector < 0 || offset > boundary;
}

unsigned char *H8DImage::readData(int sector)
{
    const qint64 offset = qint64(sector) * kImageSectorSize;
    if (beyondBoundary(sector, offset, boundary)) {
        qCDebug(failureLines,
                "Attempted READ access beyond image boundry: attempted %d, boundary %d",
                int(offset), boundary);
        return nullptr;
    }
    if (!loaded) {
        qCDebug(fullAccountLines) << "H8DImage::readData(): image not loaded";
        return nullptr;
    }
    qCDebug(fullAccountLines, "H8DImage::readData():  reading sector %d, at image index %x", sector,
            unsigned(offset));
    return imageBuffer + offset;
}

int H8DImage::writeData(const char *data, int sector, int length)
{
    const qint64 offset = qint64(sector) * kImageSectorSize;
    if (beyondBoundary(sector, offset, boundary)) {
        qCDebug(failureLines,
                "Attempted WRITE access beyond image boundry: attempted %d, boundary %d",
                int(offset), boundary);
        return -1;
    }
    if (!loaded)
        return -1;
    // The last line of defence: callers keep within the buffer, but a length that would run past
    // it is refused whole rather than clipped, so the image is left exactly as it was.
    if (length < 0 || offset + length > capacity)
        return -1;
    std::memcpy(imageBuffer + offset, data, size_t(length));
    furthestWrite = std::max(furthestWrite.load(), int(offset + length));
    return 0;
}

int H8DImage::getVolumeNumber()
{
    return loaded ? volumeNumber : -1;
}

int H8DImage::getDiskSize()
{
    return loaded ? diskSize : -1;
}

int H8DImage::getSectorsPerTrack()
{
    return loaded ? sectorsPerTrack : -1;
}

QString H8DImage::getFileName()
{
    return imageFileName;
}

QString H8DImage::getDiskLabel(QString &out)
{
    if (!loaded)
        return QString();
    // The label ends at its first zero byte, after 60 bytes at most, and never past the buffer.
    const int room = std::clamp(capacity - kLabelTextOffset, 0, kLabelTextLength);
    const char *label = reinterpret_cast<const char *>(imageBuffer);
    int length = 0;
    if (room > 0) {
        label += kLabelTextOffset;
        const void *end = std::memchr(label, 0, size_t(room));
        length = end ? int(static_cast<const char *>(end) - label) : room;
    }
    out = QString::fromLatin1(label, length);
    return out;
}
