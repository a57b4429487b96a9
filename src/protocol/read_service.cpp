// The read-sector service: a status reply, and the requested bytes when the image has them.
#include "protocol/disk_server.h"

#include <QDebug>

#include <cstring>

#include "log/brief_lines.h"

void DiskServer::sendSector(int unit, int sector, int bytesRequested)
{
    qCDebug(fullAccountLines) << "\nCalling sendSector() for Unit Number:  " << unit;

    H8DImage *image = loadedUnitImage(unit);
    if (!image)
        return;

    qCDebug(fullAccountLines, "\tSending Sector Number: %d for Unit: %d", sector, unit);
    transferBuffer[0] = kReadDataMarker;
    transferBuffer[1] = static_cast<unsigned char>(bytesRequested / kImageSectorSize);

    const unsigned char *data = image->readData(sector);
    if (!data) {
        sendData(statusReadError, kStatusReplySize);
        return;
    }

    // The image only checks where a read starts; the H89 picks the length, so it is checked
    // against the buffer here before a single byte is copied.
    const qint64 start = qint64(sector) * kImageSectorSize;
    if (bytesRequested < 0 || bytesRequested > kMaxBytesRequested ||
        start + bytesRequested > image->getCapacity()) {
        sendData(statusReadError, kStatusReplySize);
        return;
    }

    sendData(statusOk, kStatusReplySize);
    std::memcpy(transferBuffer + kReadDataHeaderSize, data, size_t(bytesRequested));
    sendData(transferBuffer, bytesRequested + kReadDataHeaderSize);
}
