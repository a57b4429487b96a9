// The check that opens both sector services: the unit the H89 named, and its image.
#include "protocol/disk_server.h"

#include <QDebug>

#include "drives/drives.h"
#include "log/brief_lines.h"

H8DImage *DiskServer::loadedUnitImage(int unit, const unsigned char *&refusal)
{
    // The unit comes straight from the packet; one that names no drive slot must never index
    // the slot table. Reads and writes to such a unit get the same answer.
    if (unit < 0 || unit >= kDriveSlots) {
        qCDebug(fullAccountLines) << "Unknown Unit Number:  " << unit;
        refusal = statusUnknownUnit;
        return nullptr;
    }

    H8DImage *image = drives.servedImage(unit);
    if (!image)
        refusal = statusNotLoaded;
    return image;
}
