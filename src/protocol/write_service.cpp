// The write-sector service: acknowledge, take the H89's sector data packet, store it into the
// image in memory and answer; and "logfile.dat", which keeps what arrived when it could not be
// stored.
#include "protocol/disk_server.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "drives/drives.h"
#include "log/brief_lines.h"
#include "protocol/nothing_behind.h"
#include "state/state_folder.h"
#include "usb/device_link.h"
#include "usb/link_clock.h"

void DiskServer::getSector(int unit, int sector)
{
    qCDebug(fullAccountLines) << "\nCalling getSector() with Unit Number " << unit;

    const unsigned char *refusal = nullptr;
    quint64 diskChange = 0;
    {
        std::lock_guard<std::mutex> hold(drives.stateMutex);
        if (loadedUnitImage(unit, refusal))
            diskChange = drives.diskChanges[unit];
    }
    if (refusal) {
        sendData(refusal, kStatusReplySize);
        return;
    }
    if (!nothingQueuedBeforeAck()) {
        resynchronise();
        return;
    }

    // Refused in place of the acknowledgement: without it the H89 sends no data, so nothing
    // reaches the image. An empty drive or an unknown unit is answered as such first, as for any
    // write: the protection is the drive's, for whatever disk it holds.
    if (drives.writeProtected[unit]) {
        qCDebug(failureLines, "getSector(): unit %d is write protected, write refused", unit);
        exchange.writeProtected = true;
        sendData(statusWriteError, kStatusReplySize);
        return;
    }

    // The acknowledgement: on it the H89 sends the sector data packet.
    sendData(statusOk, kStatusReplySize);
    qCDebug(fullAccountLines,
            "\tSent Ack, Ready to copy\n\tSector Number: %d to be written to image", sector);

    link.RxBytes = 0;
    qCDebug(fullAccountLines) << "Waiting for sector data from H89";
    const qint64 longestPause = waitForSectorData();
    qCDebug(fullAccountLines, "\tWait over, ftStatus = %d, RxBytes = %d", int(link.ftStatus),
            int(link.RxBytes));

    const bool whole = readSectorData(longestPause);
    storeSectorData(unit, sector, diskChange, whole);
    affirmDeviceOpen();
}

bool DiskServer::nothingQueuedBeforeAck()
{
    // The H89 sends its data only once it has the acknowledgement: bytes that are already
    // waiting are not its data but the rest of a stream out of step, and the command read before
    // them is none of the H89's. Acknowledged, it would have them stored as a sector.
    DWORD early = 0;
    link.ftStatus = FT_GetQueueStatus(link.ftHandle, &early);
    if (link.ftStatus != FT_OK) {
        qCDebug(failureLines,
                "getSector(): write dropped, the queue could not be checked, error %ld",
                long(link.ftStatus));
        return false;
    }
    if (early != 0) {
        qCDebug(failureLines, "getSector(): write dropped, %d bytes arrived behind the command",
                int(early));
        return false;
    }
    return true;
}

qint64 DiskServer::waitForSectorData()
{
    // The reply must go out the moment the packet is complete, so the queue is looked at again
    // as soon as any bytes come. Between looks the thread sleeps until the driver's reader thread
    // says the count has moved (FT_WaitForArrival) rather than asking again and again: asked in a
    // tight loop, each write's wait took a whole core for its milliseconds, which a small board's
    // slower core cannot spare at the H-17's rate of sectors. A thread's wake-up takes tens of
    // microseconds, well inside the chip's own latency timer. A driver that cannot wait returns
    // at once, and the loop asks again as it always did.
    //
    // The window is frozen meanwhile, so an H89 that never completes its packet, or a device that
    // stops answering, must not keep it frozen: the wait has a time limit on the link's clock,
    // which also bounds each sleep, and ends at the first failed query. A negative limit counts
    // as none. The H89 writes its packet out in one go, so a long pause between two pieces of it
    // means a byte was lost and what came after the pause belongs to its next packet.
    const qint64 limit = std::max(0, sectorDataWaitMs);
    const qint64 waitStart = linkClockMs();
    qint64 lastArrival = waitStart;
    qint64 longestPause = 0;
    DWORD seen = 0;
    for (;;) {
        link.ftStatus = FT_GetQueueStatus(link.ftHandle, &link.RxBytes);
        const qint64 now = linkClockMs();
        if (link.ftStatus == FT_OK && link.RxBytes != seen) {
            if (seen != 0)
                longestPause = std::max(longestPause, now - lastArrival);
            seen = link.RxBytes;
            lastArrival = now;
        }
        const qint64 left = limit - (now - waitStart);
        if (link.ftStatus != FT_OK || link.RxBytes >= DWORD(kSectorDataPacketSize) || left <= 0)
            return longestPause;
        // Whatever the wait says, the look after it tells.
        FT_WaitForArrival(link.ftHandle, seen, DWORD(left));
    }
}

bool DiskServer::readSectorData(qint64 longestPause)
{
    // A read that is skipped or fails must count as nothing received, never as the previous
    // read's count.
    link.bytesRead = 0;
    FT_STATUS behindStatus = FT_OK;
    DWORD behind = 0;
    // Fewer bytes than a packet's header and trailing byte hold no part of a sector: they are
    // left to the resynchronisation after the reply, and nothing is read.
    if (link.RxBytes >= DWORD(kSectorDataOverhead)) {
        const DWORD wanted = std::min(link.RxBytes, DWORD(kSectorDataPacketSize));
        link.ftStatus = FT_Read(link.ftHandle, packet, wanted, &link.bytesRead);
        // The H89 sends nothing behind its data until it has the reply.
        behindStatus = FT_GetQueueStatus(link.ftHandle, &behind);
    }

    // Only one whole packet, sent as one, holds the sector; anything else would store part of
    // one, or bytes of another packet, and still be answered as a success.
    if (link.bytesRead != DWORD(kSectorDataPacketSize) ||
        link.RxBytes > DWORD(kSectorDataPacketSize))
        return false;
    if (longestPause > kPacketArrivalLimitMs) {
        qCDebug(failureLines, "getSector(): sector data refused, a pause of %d ms inside it",
                int(longestPause));
        return false;
    }
    return nothingBehindPacket(
        behindStatus, behind,
        "getSector(): sector data refused, the queue behind it could not be checked, error %ld",
        "getSector(): sector data refused, %d bytes arrived behind it");
}

void DiskServer::storeSectorData(int unit, int sector, quint64 diskChange, bool whole)
{
    const qint64 start = qint64(sector) * kImageSectorSize;
    const int length = int(link.bytesRead) - kSectorDataOverhead;
    bool stored = false;
    {
        // The disk acknowledged may have been swapped, taken out or held from the H89 while its
        // data came: then the write goes nowhere, and the H89 hears so.
        std::lock_guard<std::mutex> hold(drives.stateMutex);
        H8DImage *const image =
            drives.diskChanges[unit] == diskChange ? drives.images[unit] : nullptr;
        const bool usable = image && whole && start + length <= image->getCapacity();
        stored =
            usable && image->writeData(reinterpret_cast<const char *>(packet + kSectorDataOffset),
                                       sector, length) == 0;
        if (stored) {
            qCDebug(fullAccountLines, "\tmemcpy done, ergo Write OK, %d bytes ",
                    int(link.bytesRead));
            // In the journal before the H89 is told the write succeeded.
            drives.journalSectorWrite(unit, sector, packet + kSectorDataOffset, length);
            drives.markSectorUnsaved(unit, sector);
        }
    }
    if (stored) {
        sendData(statusOk, kStatusReplySize);
        return;
    }
    sendData(statusWriteError, kStatusReplySize);
    writeLogFile(packet, int(link.bytesRead));
    qCDebug(failureLines) << "\tWrite Error";
    // What is still on its way of a packet that was not whole must not be read as commands.
    if (!whole)
        resynchronise();
}

void DiskServer::affirmDeviceOpen()
{
    link.ftStatus = FT_GetStatus(link.ftHandle, &link.RxBytes, &link.TxBytes, &link.EventDWord);
    if (link.ftStatus != FT_OK)
        return;
    qCDebug(fullAccountLines) << "\tVerified device status, affirmed deviceOpen = true -- "
                              << (link.deviceOpen ? "true" : "false");
    link.deviceOpen = true;
}

int DiskServer::writeLogFile(const unsigned char *data, int length)
{
    // Each failed write replaces what the one before it left. The file itself and nothing else:
    // in a shared folder a link planted in its place (symbolic or hard) would have the H89's
    // bytes overwrite the file it points to, and a FIFO would hold up the exchange.
    const int fd =
        openOwnFile(QStringLiteral("logfile.dat"), O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
    QFile log;
    if (fd < 0 || !takeOpenedFile(fd, OpenedFile::OwnRegular) || ::ftruncate(fd, 0) != 0 ||
        !log.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        qCDebug(failureLines) << "Dorvane(): Could not open log disk file for write";
        return -1;
    }
    QDataStream out(&log);
    const int written = out.writeRawData(reinterpret_cast<const char *>(data), length);
    log.close();
    qCDebug(fullAccountLines, "Dorvane(): log disk file opened and %d bytes written", written);
    return 0;
}
