// Where HDOS and CP/M 2.2 keep their structures on an H8D image: 256-byte sectors, 10 to a
// track, track after track, a sector's logical number (LSN) being its offset / 256.
#pragma once

namespace DiskLayout {

constexpr int kSectorBytes = 256;
constexpr int kSectorsPerTrack = 10;

// HDOS's label, sector 9, and its fields' offsets within the sector.
constexpr int kLabelSector = 9;
constexpr int kLabelSerial = 0;
constexpr int kLabelInitDate = 1;
constexpr int kLabelDirectorySector = 3;
constexpr int kLabelGrtSector = 5;
constexpr int kLabelSectorsPerGroup = 7;
constexpr int kLabelVolumeType = 8;
constexpr int kLabelInitVersion = 9;
constexpr int kLabelSectorCount = 12;
constexpr int kLabelText = 17;
constexpr int kLabelTextBytes = 60;
// From this INIT version on the label holds the disk's sector count; before it every disk is
// 400 sectors, one side.
constexpr int kInitVersionWithSize = 0x20;
constexpr int kSectorsBeforeVersion2 = 400;

// The group reservation table: one sector, one byte per group.
constexpr int kGrtEntries = 256;
constexpr unsigned char kGroupUnusable = 0xFF;

// HDOS's directory: blocks of two sectors, 22 entries of 23 bytes, then a footer.
constexpr int kDirectoryBlockBytes = 512;
constexpr int kDirectoryEntriesPerBlock = 22;
constexpr int kDirectoryEntryBytes = 23;
constexpr int kFooterEntryLength = 507;
constexpr int kFooterOwnSector = 508;
constexpr int kFooterNextSector = 510;
constexpr unsigned char kEntryDeleted = 0xFF;
constexpr unsigned char kEntryUnused = 0xFE;
constexpr int kEntryName = 0;
constexpr int kEntryNameBytes = 8;
constexpr int kEntryExtension = 8;
constexpr int kEntryExtensionBytes = 3;
constexpr int kEntryFlags = 14;
constexpr int kEntryFirstGroup = 16;
constexpr int kEntryLastGroup = 17;
constexpr int kEntryLastGroupSectors = 18;
constexpr int kEntryCreated = 19;
constexpr int kEntryAltered = 21;
constexpr unsigned char kFlagSystem = 0x80;
constexpr unsigned char kFlagLocked = 0x40;
constexpr unsigned char kFlagWriteProtected = 0x20;
constexpr unsigned char kFlagContiguous = 0x10;

// CP/M 2.2 as the H-17 and H-37 disks hold it: 3 reserved tracks, 1 KB blocks 0-91 counted from
// the first sector after them, 64 directory entries in blocks 0 and 1, 128-byte records.
constexpr int kCpmReservedTracks = 3;
constexpr int kCpmBlockBytes = 1024;
constexpr int kCpmBlocks = 92;
constexpr int kCpmDirectoryBlocks = 2;
constexpr int kCpmDirectoryEntries = 64;
constexpr int kCpmEntryBytes = 32;
constexpr int kCpmRecordBytes = 128;
constexpr int kCpmRecordsPerExtent = 128;
constexpr int kCpmMaxUser = 15;
constexpr unsigned char kCpmFree = 0xE5;
constexpr unsigned char kCpmEndOfText = 0x1A;
constexpr int kCpmEntryName = 1;
constexpr int kCpmEntryExtension = 9;
constexpr int kCpmEntryExtent = 12;
constexpr int kCpmEntryRecords = 15;
constexpr int kCpmEntryBlockList = 16;
constexpr int kCpmEntryBlockCount = 16;
// Where logical sector k of a track lies among the track's sectors as the image holds them.
constexpr int kH17Skew[kSectorsPerTrack] = {0, 4, 8, 2, 6, 1, 5, 9, 3, 7};
constexpr int kH37Skew[kSectorsPerTrack] = {0, 3, 6, 9, 2, 5, 8, 1, 4, 7};

} // namespace DiskLayout
