// The read-sector service: a status reply, and the requested bytes when the image has them.
#include "app/dorvane.h"

#include <QDebug>

#include <cstring>

#include "log/brief_lines.h"

static_assert(kReadDataHeaderSize + kMaxBytesRequested <= kImageCapacity,
              "the largest read the H89 can ask for must fit in the transfer buffer");

void Dorvane::sendSector()
{
    qCDebug(fullAccountLines) << "\nCalling sendSector() for Unit Number:  " << unitNumber;

    H8DImage *image = loadedUnitImage();
    if (!image)
        return;

    qCDebug(fullAccountLines, "\tSending Sector Number: %d for Unit: %d", sectorNumber, unitNumber);
    transferBuffer[0] = kReadDataMarker;
    transferBuffer[1] = static_cast<unsigned char>(bytesRequested / kImageSectorSize);

    const unsigned char *sector = image->readData(sectorNumber);
    if (!sector) {
        sendData(statusReadError, kStatusReplySize);
        return;
    }

    // The image only checks where a read starts; the H89 picks the length, so it is checked
    // against the buffer here before a single byte is copied.
    const qint64 start = qint64(sectorNumber) * kImageSectorSize;
    if (bytesRequested < 0 || start + bytesRequested > image->getCapacity()) {
        sendData(statusReadError, kStatusReplySize);
        return;
    }

    sendData(statusOk, kStatusReplySize);
    std::memcpy(transferBuffer + kReadDataHeaderSize, sector, size_t(bytesRequested));
    sendData(transferBuffer, bytesRequested + kReadDataHeaderSize);
}
