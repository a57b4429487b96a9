// H8DImage: one H8D disk image held in memory for one drive slot, and its file.
#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>

// Every image gets a buffer of this size: room for exactly 3,125 sectors of 256 bytes.
constexpr int kImageCapacity = 800000;

// A load reads at most this much of a file (2,881 sectors); the rest of a longer file is ignored.
constexpr int kMaxImageFileBytes = 737536;

// The volume label sector, sector 9, and the values read from it.
constexpr int kLabelVolumeNumberOffset = 2304;
constexpr int kLabelVolumeSizeOffset = 2316;
constexpr int kLabelTextOffset = 2321;
constexpr int kLabelTextLength = 60;
constexpr int kLabelSectorsPerTrackOffset = 2383;

constexpr int kImageSectorSize = 256;

class H8DImage
{
public:
    H8DImage();
    ~H8DImage();

    H8DImage(const H8DImage &) = delete;
    H8DImage &operator=(const H8DImage &) = delete;

    int allocate(int size);
    int loadFile(const QString &fileName);
    int saveFile(const QString &fileName);
    // The save of `copy`, what saveCopy() returned, in place of the buffer: the copy can be
    // taken under a lock that a slow disk must never hold.
    int saveFile(const QString &fileName, const QByteArray &copy);
    // The bytes a save writes, as they are now.
    QByteArray saveCopy() const;

    bool isLoaded();
    unsigned char *readData(int sector);
    int writeData(const char *data, int sector, int length);

    int getVolumeNumber();
    int getDiskSize();
    int getSectorsPerTrack();
    QString getFileName();
    // The file the image stands for once it was saved under another name: where a later save
    // goes and what the drive shows.
    void setFileName(const QString &fileName) { imageFileName = fileName; }
    QString getDiskLabel(QString &out);

    // Size of the buffer that allocate obtained, 0 before. Readers use it to keep every copy
    // inside the buffer whatever the H89 asks for.
    int getCapacity() const { return capacity; }

    // isLoaded without its debug line, for the loader's own decisions about the slot.
    bool hasDisk() const { return loaded; }

    // Why the last saveFile failed, in the system's words where the system gave the reason;
    // empty after a save that succeeded. The operator is shown it.
    QString lastSaveError() const { return saveError; }

    // What the last successful load read: the start of the buffer, until the H89 writes there.
    // Empty when no load succeeded.
    QByteArrayView loadedBytes() const
    {
        return loaded ? QByteArrayView(imageBuffer, bytesLoaded) : QByteArrayView();
    }
    // What the last successful save wrote: the start of the buffer, until the H89 writes there.
    // Empty before any save succeeded.
    QByteArrayView savedBytes() const { return QByteArrayView(imageBuffer, bytesSaved); }
    // The disk as it is in memory, the H89's unsaved writes included: as far as the file that
    // was loaded or the H89's furthest write reaches. Empty when no disk is loaded.
    QByteArrayView diskInMemory() const
    {
        return loaded ? QByteArrayView(imageBuffer, std::max(bytesLoaded, furthestWrite.load()))
                      : QByteArrayView();
    }
    // Called, when set, between the look that a load's file is a regular file and its open: a
    // test swaps the file for a FIFO there, as anything else could at that moment.
    static void (*beforeOpen)(const QString &fileName);

    // Takes a folder to the disk after a save has renamed the new file into it: fsync. A test
    // puts a call of its own here to see which folder a save syncs, or to make the sync fail.
    using SyncCall = int (*)(int fd);
    static SyncCall folderSync;

    // Takes the volume number, volume size and sectors per track from the label sector again,
    // after it was written other than by the H89 (the writes of a journal restored after a load).
    void readLabel();

private:
    // A byte of the buffer, or 0 for an offset the buffer does not reach: the label sector lies
    // beyond the end of a buffer smaller than 2,384 bytes.
    int bufferByte(int offset) const { return offset < capacity ? imageBuffer[offset] : 0; }

    // The number of bytes a save writes: enough for the volume, the file that was loaded and
    // every sector the H89 wrote, within the buffer. Logs why when that is not the volume size,
    // unless `quiet`.
    qint64 saveLength(bool quiet = false) const;

    unsigned char *imageBuffer = nullptr;
    int volumeNumber = 0;
    int diskSize = 0;
    int sectorsPerTrack = 0;
    int bytesLoaded = 0;
    QString imageFileName;
    QFile h8dImageFile;
    bool loaded = false;
    int boundary = 0;
    int capacity = 0;
    // End of the furthest sector the H89 wrote, 0 before any write.
    // Atomic: a save made from a copy on the window's thread reads it for its account while the
    // H89's writes move it.
    std::atomic<int> furthestWrite{0};
    // The loaded file as it was when it was read: where it lives behind any links, and its length.
    QString loadedCanonicalPath;
    qint64 loadedFileSize = 0;
    QString saveError;
    qint64 bytesSaved = 0;
};
