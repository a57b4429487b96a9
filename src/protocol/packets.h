// The packets of the H89 disk-server link and the values the H89's side relies on.
#pragma once

#include <cstdint>

#include "image/h8dimage.h"

// Drive slots "PC0:" to "PC3:", which the H89 addresses as units 0 to 3.
constexpr int kDriveSlots = 4;

// Command packet, H89 to PC. Two-byte fields are little-endian.
constexpr int kCommandPacketSize = 12;
constexpr int kCommandByteCountOffset = 0;
constexpr int kCommandCodeOffset = 2;
constexpr int kCommandSectorOffset = 3;
constexpr int kCommandBytesRequestedOffset = 5;
constexpr int kCommandUnitOffset = 7;

// A read of fewer bytes than this is not a command at all and is dropped without a word.
constexpr int kMinimumCommandRead = 2;

enum CommandCode : int {
    kCommandWriteSector = 2,
    kCommandReadSector = 3,
};

// Status reply, PC to H89: laid out like a command packet, 12 bytes sent of 14 stored.
constexpr int kStatusReplySize = 12;
constexpr int kStatusReplyStorage = 14;
constexpr int kStatusByteCountOffset = 0;
constexpr int kStatusCodeOffset = 2;
constexpr int kStatusFlagOffset = 11;

constexpr unsigned char kStatusByteCount = 12;
constexpr unsigned char kStatusCodeOk = 0;
constexpr unsigned char kStatusCodeReadError = 18;
constexpr unsigned char kStatusCodeWriteError = 19;
constexpr unsigned char kStatusCodeNotLoaded = 27;
// The H89's disk system reads 30 as "unit not available"; the unknown-unit reply carries it in
// its byte-count place and as its status code.
constexpr unsigned char kStatusCodeUnknownUnit = 30;

constexpr unsigned char kStatusFlagOk = 16;
constexpr unsigned char kStatusFlagNotLoaded = 32;
constexpr unsigned char kStatusFlagWriteError = 64;
constexpr unsigned char kStatusFlagReadError = 128;

// Sector data packet, H89 to PC, for a write: two header bytes, one sector, one trailing byte.
constexpr int kSectorDataPacketSize = 259;
constexpr int kSectorDataOffset = 2;
// The header bytes and the trailing byte around the sector's contents.
constexpr int kSectorDataOverhead = kSectorDataPacketSize - kImageSectorSize;

// How long the write service waits for the sector data after its acknowledgement, in
// milliseconds. The H89 sends the packet as soon as it has the acknowledgement, so the wait only
// has to outlast a slow USB round trip; the window is frozen while it lasts, so it must not be
// much longer than that.
constexpr int kSectorDataWaitMs = 1000;

// The H89 sends nothing more until it has its answer, and writes each packet out in one go: a
// command's 12 bytes, and a write's 259 data bytes, reach the PC within a few latency periods of
// the USB chip. A packet whose bytes took longer, or a pause this long inside one, is not the
// packet the H89 sent but pieces of two: a lost byte made up by the start of the next packet. A
// command's read is allowed the chip's latency period on top (FT_GetLatencyTimer when the read
// begins): after a quiet spell that period is long, and a command split across two of the chip's
// packets waits that long between its parts.
constexpr int kPacketArrivalLimitMs = 20;

// Resynchronisation: everything that arrives is read and dropped until the link has been quiet
// this long. The H89 answers no silence by sending more, so after it the next byte starts a
// packet. The H89's own time-out, after which it sends its command again, is longer.
constexpr int kResyncQuietMs = 50;
// A link that never falls quiet must not freeze the window for ever.
constexpr int kResyncLimitMs = 2000;

// Bytes being dropped are read off in pieces of at most this size.
constexpr int kDiscardChunkSize = 256;

// Sector data packet, PC to H89, for a read: 2, the number of whole sectors, then the bytes.
constexpr unsigned char kReadDataMarker = 2;
constexpr int kReadDataHeaderSize = 2;
constexpr int kMaxBytesRequested = 65535;
