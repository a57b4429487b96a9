/*
 * Walks a bulk-in transfer packet by packet and keeps only what follows each packet's status
 * bytes.
 */
#include "usb/ftdi/chip_packets.h"

#include <algorithm>

namespace ftdi {

int appendPacketData(const unsigned char *transfer, int size, int packetSize,
                     std::vector<unsigned char> &received)
{
    // Also keeps the loop's step above zero, without which it would never end.
    if (packetSize <= kPacketStatusBytes)
        packetSize = std::max(size, kPacketStatusBytes + 1);
    int bytes = 0;
    for (int offset = 0; offset < size; offset += packetSize) {
        const int length = std::min(packetSize, size - offset);
        // A one-byte tail would give insert a reversed range.
        if (length <= kPacketStatusBytes)
            continue;
        received.insert(received.end(), transfer + offset + kPacketStatusBytes,
                        transfer + offset + length);
        // 130 bytes in 64-byte packets give 62 + 62 + 0 = 124.
        bytes += length - kPacketStatusBytes;
    }
    return bytes;
}

} // namespace ftdi
