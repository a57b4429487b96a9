// The write-sector service: acknowledge, take the H89's sector data packet, store it into the
// image in memory and answer; and "logfile.dat", which keeps what arrived when it could not be
// stored.
#include "app/dorvane.h"

#include <QDataStream>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

void Dorvane::getSector()
{
    qDebug() << "\nCalling getSector() with Unit Number " << unitNumber;

    H8DImage *image = loadedUnitImage();
    if (!image)
        return;

    // The acknowledgement: on it the H89 sends the sector data packet.
    sendData(statusOk, kStatusReplySize);
    qDebug("\tSent Ack, Ready to copy\n\tSector Number: %d to be written to image", sectorNumber);

    RxBytes = 0;
    qDebug() << "Waiting for sector data from H89";

    // Asked in a tight loop so the reply goes out the moment the packet is complete. The window
    // is frozen meanwhile, so an H89 that never completes its packet, or a device that stops
    // answering, must not keep it frozen: the wait has a time limit and ends at the first failed
    // query. A negative limit counts as none: the timer compares it as unsigned and would never
    // let it expire.
    const qint64 limit = std::max(0, sectorDataWaitMs);
    QElapsedTimer waited;
    waited.start();
    do {
        ftStatus = FT_GetQueueStatus(ftHandle, &RxBytes);
    } while (ftStatus == FT_OK && RxBytes < DWORD(kSectorDataPacketSize) &&
             !waited.hasExpired(limit));

    qDebug("\tWait over, ftStatus = %d, RxBytes = %d", int(ftStatus), int(RxBytes));

    // A read that is skipped or fails must count as nothing received, never as the previous
    // read's count.
    bytesRead = 0;
    if (RxBytes > 2) {
        const DWORD wanted = std::min(RxBytes, DWORD(kSectorDataPacketSize));
        ftStatus = FT_Read(ftHandle, commandPacket, wanted, &bytesRead);

        // What is queued behind the packet belongs to this bad packet, not to the next command:
        // taken for one, it could send a write to the wrong unit or sector.
        DWORD excess = RxBytes - wanted;
        unsigned char discard[kDiscardChunkSize];
        while (excess > 0) {
            DWORD dropped = 0;
            const DWORD chunk = std::min(excess, DWORD(kDiscardChunkSize));
            if (FT_Read(ftHandle, discard, chunk, &dropped) != FT_OK || dropped == 0)
                break;
            excess -= std::min(dropped, excess);
        }
    }

    // Only a whole packet holds a whole sector; anything else would store part of one, or
    // nothing, and still be answered as a success.
    const qint64 start = qint64(sectorNumber) * kSectorSize;
    const int length = int(bytesRead) - kSectorDataOverhead;
    const bool usable = bytesRead == DWORD(kSectorDataPacketSize) &&
                        RxBytes <= DWORD(kSectorDataPacketSize) &&
                        start + length <= image->getCapacity();
    if (usable &&
        image->writeData(reinterpret_cast<const char *>(commandPacket + kSectorDataOffset),
                         sectorNumber, length) == 0) {
        qDebug("\tmemcpy done, ergo Write OK, %d bytes ", int(bytesRead));
        // In the journal before the H89 is told the write succeeded.
        journalSectorWrite(unitNumber, sectorNumber, commandPacket + kSectorDataOffset, length);
        sendData(statusOk, kStatusReplySize);
    } else {
        sendData(statusWriteError, kStatusReplySize);
        writeLogFile(commandPacket, int(bytesRead));
        qDebug() << "\tWrite Error";
    }

    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus != FT_OK)
        return;
    qDebug() << "\tVerified device status, affirmed deviceOpen = true -- "
             << (deviceOpen ? "true" : "false");
    deviceOpen = true;
}

int Dorvane::writeLogFile(const unsigned char *data, int length)
{
    // Each failed write replaces what the one before it left.
    QFile log(QStringLiteral("logfile.dat"));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug() << "Dorvane(): Could not open log disk file for write";
        return -1;
    }
    QDataStream out(&log);
    const int written = out.writeRawData(reinterpret_cast<const char *>(data), length);
    log.close();
    qDebug("Dorvane(): log disk file opened and %d bytes written", written);
    return 0;
}
