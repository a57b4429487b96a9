// Matching the devices of a listing to the devices seen before.
#include "usb/known_devices.h"

#include <algorithm>

namespace {

// The same device as a known one: the same serial number, or for a chip without one the same
// USB socket.
bool sameDevice(const KnownDevice &known, const QByteArray &serial, quint32 locId)
{
    if (known.serial.isEmpty())
        return serial.isEmpty() && locId == known.locId;
    return serial == known.serial;
}

} // namespace

void KnownDevices::beginListing()
{
    for (KnownDevice &known : devices)
        known.listIndex = -1;
}

bool KnownDevices::takeListed(const QByteArray &serial, quint32 locId, int index)
{
    // Chips can share a serial number; the one in the same socket is the likelier match. A known
    // device already matched in this listing is another chip.
    auto unmatched = [&](bool sameSocket) {
        return std::find_if(devices.begin(), devices.end(), [&](const KnownDevice &known) {
            return known.listIndex < 0 && sameDevice(known, serial, locId) &&
                   (!sameSocket || known.locId == locId);
        });
    };
    auto known = unmatched(true);
    if (known == devices.end())
        known = unmatched(false);
    if (known != devices.end()) {
        known->listIndex = index;
        return false;
    }
    devices.push_back(KnownDevice{serial, locId, index});
    return true;
}
