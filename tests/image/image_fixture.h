// Small H8D disks for the image tests, written into a test's temporary folder.
#pragma once

#include "image/h8dimage.h"
#include "image/same_file.h"
#include "state/state_folder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

// The line a save of `target` writes as it records itself in the state folder.
inline QString saveRecordLine(const QString &target)
{
    const QString canonical = canonicalImagePath(target);
    return "H8DImage(): save record " +
           QDir(stateFolderPath()).filePath(stateFileStem(canonical) + ".save-record") +
           " made for " + canonical;
}

// `lines` without the save's record line, for the cases about what else a save says.
inline QStringList withoutSaveRecord(QStringList lines)
{
    lines.removeIf([](const QString &line) { return line.startsWith("H8DImage(): save record "); });
    return lines;
}

// A disk of `size` bytes with no zero byte anywhere, and a different byte at each offset of a
// sector, so that a shifted sector and buffer bytes no file filled both show.
inline QByteArray diskBytes(int size)
{
    QByteArray disk(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        disk[i] = char(i % 251 + 1);
    return disk;
}

// Puts `bytes` into `disk` at `offset`, for label fields and the like.
inline QByteArray patched(QByteArray disk, int offset, const QByteArray &bytes)
{
    disk.replace(offset, bytes.size(), bytes);
    return disk;
}

// The four label fields, where a disk has room for them: volume number, volume size (low byte
// first), the label text (its zero byte, if any, included in `label`) and sectors per track.
inline QByteArray labelled(QByteArray disk, int volume, int volumeSize, const QByteArray &label,
                           int sectorsPerTrack)
{
    disk[kLabelVolumeNumberOffset] = char(volume);
    disk[kLabelVolumeSizeOffset] = char(volumeSize & 0xFF);
    disk[kLabelVolumeSizeOffset + 1] = char(volumeSize >> 8);
    disk.replace(kLabelTextOffset, label.size(), label);
    disk[kLabelSectorsPerTrackOffset] = char(sectorsPerTrack);
    return disk;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes `bytes` to `path` and loads it into a new image of the full capacity, as the slot loader
// does; null when the file could not be made or the load failed.
inline std::unique_ptr<H8DImage> loadedImage(const QString &path, const QByteArray &bytes)
{
    auto image = std::make_unique<H8DImage>();
    if (!writeFile(path, bytes) || image->allocate(kImageCapacity) != 0 ||
        image->loadFile(path) != 0)
        return nullptr;
    return image;
}

// The whole buffer of a loaded image, which readData(0) reaches on every loaded image.
inline QByteArray bufferOf(H8DImage &image)
{
    const unsigned char *base = image.readData(0);
    return base ? QByteArray(reinterpret_cast<const char *>(base), image.getCapacity())
                : QByteArray();
}
