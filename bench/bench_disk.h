// The disk both benchmarks serve: every sector's bytes differ from its neighbours', and its label
// names all of it, so a save writes it whole and a misplaced transfer cannot pass for the right
// one.
#pragma once

#include <QByteArray>

#include "image/h8dimage.h"

inline QByteArray benchDiskBytes(int sectors)
{
    QByteArray bytes(sectors * kImageSectorSize, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / kImageSectorSize) & 0xff);
    bytes[kLabelVolumeNumberOffset] = char(1);
    bytes[kLabelVolumeSizeOffset] = char(sectors & 0xff);
    bytes[kLabelVolumeSizeOffset + 1] = char(sectors >> 8);
    bytes[kLabelSectorsPerTrackOffset] = char(10);
    return bytes;
}
