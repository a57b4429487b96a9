// What an FTDI chip's bulk-in transfer carries: USB packets of the endpoint's size, each starting
// with two modem-status bytes, then the data. A chip with nothing to send answers with the two
// status bytes alone when its latency timer runs out.
#pragma once

#include <vector>

namespace ftdi {

constexpr int kPacketStatusBytes = 2;

// Appends the data bytes of the `size` transfer bytes at `transfer`, made of packets of
// `packetSize` bytes (the last one may be short), to `received`; returns their count. A packet
// size of no more than the status bytes is taken as one packet for the whole transfer.
int appendPacketData(const unsigned char *transfer, int size, int packetSize,
                     std::vector<unsigned char> &received);

} // namespace ftdi
