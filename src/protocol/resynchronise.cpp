// Resynchronisation: the link is brought back in step with the H89's packets after a sign that
// it is not, by dropping everything until the H89 falls silent.
#include "protocol/disk_server.h"

#include <QDebug>

#include <algorithm>

#include "log/brief_lines.h"
#include "usb/device_link.h"
#include "usb/link_clock.h"

void DiskServer::resynchronise()
{
    // The H89 sends nothing more until it has an answer, and gets none while this lasts: once the
    // link has been quiet for a while, the next byte is the first of a packet (the command it
    // sends again after its own time-out). A short read time-out makes the read that waits for a
    // byte end as soon as the link has been quiet that long.
    FT_SetTimeouts(link.ftHandle, kResyncQuietMs, kDeviceWriteTimeoutMs);
    const qint64 start = linkClockMs();
    long discarded = 0;
    bool quiet = false;
    unsigned char discard[kDiscardChunkSize];
    while (linkClockMs() - start < kResyncLimitMs) {
        DWORD queued = 0;
        link.ftStatus = FT_GetQueueStatus(link.ftHandle, &queued);
        if (link.ftStatus != FT_OK)
            break;
        // What is queued is taken at once; with nothing queued, the read waits for one byte.
        const DWORD wanted = std::clamp<DWORD>(queued, 1, kDiscardChunkSize);
        DWORD dropped = 0;
        link.ftStatus = FT_Read(link.ftHandle, discard, wanted, &dropped);
        if (link.ftStatus != FT_OK)
            break;
        if (dropped == 0) {
            // Only a read that had to wait proves the silence; one that found its bytes gone
            // says the driver is in trouble, and the loop must end either way.
            quiet = queued == 0;
            break;
        }
        discarded += long(dropped);
    }
    const FT_STATUS ended = link.ftStatus;
    // Cut short by the driver, it has proved nothing: the bytes still queued may be the rest of
    // a packet, and the last 12 of them would pass for a whole command. It is taken up again
    // before the next packet is read. A link still busy at the limit is not: each packet read
    // from it has bytes behind it, and is dropped for that.
    resyncPending = !quiet && linkClockMs() - start < kResyncLimitMs;
    // Command reads wait for their 12 bytes with the usual time-out again. Should this fail, they
    // only time out sooner, which the checks on each packet still catch.
    FT_SetTimeouts(link.ftHandle, kDeviceReadTimeoutMs, kDeviceWriteTimeoutMs);

    if (quiet)
        qCDebug(failureLines, "resynchronise(): %ld bytes discarded, the link quiet for %d ms",
                discarded, kResyncQuietMs);
    else if (ended != FT_OK)
        qCDebug(failureLines, "resynchronise(): %ld bytes discarded, stopped by error %ld",
                discarded, long(ended));
    else
        qCDebug(failureLines,
                "resynchronise(): %ld bytes discarded, the link still busy after %ld ms", discarded,
                long(linkClockMs() - start));
}
