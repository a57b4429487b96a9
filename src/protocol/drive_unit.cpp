// The check that opens both sector services: the unit the H89 named, and its image.
#include "app/dorvane.h"

#include <QDebug>

#include "log/brief_lines.h"

H8DImage *Dorvane::loadedUnitImage()
{
    // The unit comes straight from the packet; one that names no drive slot must never index
    // the slot table. Reads and writes to such a unit get the same answer.
    if (unitNumber < 0 || unitNumber >= kDriveSlots) {
        qCDebug(fullAccountLines) << "Unknown Unit Number:  " << unitNumber;
        sendData(statusUnknownUnit, kStatusReplySize);
        return nullptr;
    }

    H8DImage *image = drives.images[unitNumber];
    if (!image || !image->isLoaded()) {
        sendData(statusNotLoaded, kStatusReplySize);
        return nullptr;
    }
    return image;
}
