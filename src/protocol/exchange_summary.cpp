// The one-line account of an exchange with the H89: the drive, what the H89 asked for, and what
// it was answered.
#include "protocol/disk_server.h"

#include "drives/drives.h"
#include "log/brief_lines.h"
#include "usb/device_link.h"
#include "usb/link_clock.h"

void DiskServer::beginExchange()
{
    exchange = Exchange();
    // Taken now: a write's sector data lands in the buffer that holds the command.
    exchange.command = packet[kCommandCodeOffset];
}

void DiskServer::sendData(const void *data, int size)
{
    noteSent(data, link.sendData(data, size));
}

void DiskServer::noteSent(const void *data, bool whole)
{
    // The account tells the last reply the H89 was sent, and whether everything went.
    for (const unsigned char *reply :
         {statusOk, statusNotLoaded, statusWriteError, statusReadError, statusUnknownUnit}) {
        if (data == reply)
            exchange.reply = reply;
    }
    if (!whole)
        exchange.sendFailed = true;
}

void DiskServer::endExchange()
{
    if (exchange.reply == statusOk && !exchange.sendFailed) {
        const bool drive = command.unit >= 0 && command.unit < kDriveSlots;
        if (exchange.command == kCommandReadSector) {
            ++readsServed;
            if (drive)
                ++readsServedBy[command.unit];
        } else if (exchange.command == kCommandWriteSector) {
            ++writesServed;
            if (drive) {
                ++writesServedBy[command.unit];
                drives.lastWriteMs[command.unit] = linkClockMs();
            }
        }
    }
    if (!briefAccount)
        return;

    const char *answer = "no reply";
    if (exchange.writeProtected)
        answer = "write protected";
    else if (exchange.reply == statusOk)
        answer = "ok";
    else if (exchange.reply == statusNotLoaded)
        answer = "not loaded";
    else if (exchange.reply == statusWriteError)
        answer = "write error";
    else if (exchange.reply == statusReadError)
        answer = "read error";
    else if (exchange.reply == statusUnknownUnit)
        answer = "unknown unit";
    const char *sending = exchange.sendFailed ? " (sending failed)" : "";

    switch (exchange.command) {
    case kCommandReadSector:
        qCDebug(exchangeAccount, "PC%d read sector %d, %d bytes: %s%s", command.unit,
                command.sector, command.bytesRequested, answer, sending);
        break;
    case kCommandWriteSector:
        qCDebug(exchangeAccount, "PC%d write sector %d: %s%s", command.unit, command.sector, answer,
                sending);
        break;
    default:
        qCDebug(exchangeAccount, "PC%d command %d: %s%s", command.unit, exchange.command, answer,
                sending);
        break;
    }
}
