// The one-line account of an exchange with the H89: the drive, what the H89 asked for, and what
// it was answered.
#include "app/dorvane.h"

#include "log/brief_lines.h"

namespace {

void writeExchangeLine(const Dorvane &window)
{
    const Dorvane::Exchange &exchange = window.exchange;
    const char *answer = "no reply";
    if (exchange.writeProtected)
        answer = "write protected";
    else if (exchange.reply == window.statusOk)
        answer = "ok";
    else if (exchange.reply == window.statusNotLoaded)
        answer = "not loaded";
    else if (exchange.reply == window.statusWriteError)
        answer = "write error";
    else if (exchange.reply == window.statusReadError)
        answer = "read error";
    else if (exchange.reply == window.statusUnknownUnit)
        answer = "unknown unit";
    const char *sending = exchange.sendFailed ? " (sending failed)" : "";

    switch (exchange.command) {
    case kCommandReadSector:
        qCDebug(exchangeAccount, "PC%d read sector %d, %d bytes: %s%s", window.unitNumber,
                window.sectorNumber, window.bytesRequested, answer, sending);
        break;
    case kCommandWriteSector:
        qCDebug(exchangeAccount, "PC%d write sector %d: %s%s", window.unitNumber,
                window.sectorNumber, answer, sending);
        break;
    default:
        qCDebug(exchangeAccount, "PC%d command %d: %s%s", window.unitNumber, exchange.command,
                answer, sending);
        break;
    }
}

} // namespace

void Dorvane::beginExchange()
{
    exchange = Exchange();
    // Taken now: a write's sector data lands in the buffer that holds the command.
    exchange.command = commandPacket[kCommandCodeOffset];
}

void Dorvane::noteSent(const void *data, bool whole)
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

void Dorvane::endExchange()
{
    if (briefAccount)
        writeExchangeLine(*this);
}
