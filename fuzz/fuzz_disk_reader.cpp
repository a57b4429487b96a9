// The libFuzzer target of the disk reader: arbitrary bytes as an H8D image, listed, summed up and
// every file copied out raw and as text. Seeded with the real disks, so the mutations start from
// HDOS labels, directories and GRTs and CP/M directories that hold.
#include <cstddef>
#include <cstdint>

#include "filesystem/disk_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView image(reinterpret_cast<const char *>(data), qsizetype(size));
    const DiskFiles::Listing listing = DiskFiles::readDisk(image);
    (void)listing.summary();
    for (const DiskFiles::DiskFile &file : listing.files) {
        (void)listing.sizeText(file);
        const QByteArray raw = DiskFiles::fileBytes(image, file, false);
        const QByteArray text = DiskFiles::fileBytes(image, file, true);
        // A copy is whole pieces of the file, and its text a beginning of it.
        if (file.problem.isEmpty() && raw.size() != qsizetype(file.size) * file.pieceBytes)
            __builtin_trap();
        if (!raw.startsWith(text))
            __builtin_trap();
    }
    return 0;
}
