// The read-sector service: a status reply, and the requested bytes when the image has them.
#include "protocol/disk_server.h"

#include <QDebug>

#include <cstring>

#include "drives/drives.h"
#include "log/brief_lines.h"

void DiskServer::sendSector(int unit, int sector, int bytesRequested)
{
    qCDebug(fullAccountLines) << "\nCalling sendSector() for Unit Number:  " << unit;

    // The sector is copied out under the drives' lock, and sent without it: a send may wait for
    // the chip, and the operator's loads and saves must not wait for the H89.
    const unsigned char *reply = statusOk;
    {
        std::lock_guard<std::mutex> hold(drives.stateMutex);
        reply = copySector(unit, sector, bytesRequested);
    }
    sendData(reply, kStatusReplySize);
    if (reply == statusOk)
        sendData(transferBuffer, bytesRequested + kReadDataHeaderSize);
}

const unsigned char *DiskServer::copySector(int unit, int sector, int bytesRequested)
{
    const unsigned char *refusal = nullptr;
    H8DImage *image = loadedUnitImage(unit, refusal);
    if (!image)
        return refusal;

    qCDebug(fullAccountLines, "\tSending Sector Number: %d for Unit: %d", sector, unit);
    transferBuffer[0] = kReadDataMarker;
    transferBuffer[1] = static_cast<unsigned char>(bytesRequested / kImageSectorSize);

    const unsigned char *data = image->readData(sector);
    if (!data)
        return statusReadError;

    // The image only checks where a read starts; the H89 picks the length, so it is checked
    // against the buffer here before a single byte is copied.
    const qint64 start = qint64(sector) * kImageSectorSize;
    if (bytesRequested < 0 || bytesRequested > kMaxBytesRequested ||
        start + bytesRequested > image->getCapacity())
        return statusReadError;

    std::memcpy(transferBuffer + kReadDataHeaderSize, data, size_t(bytesRequested));
    return statusOk;
}
