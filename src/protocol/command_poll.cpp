// The command poll: one look at the USB device per idle tick of the event loop, and the decoding
// and dispatch of the command packet it finds.
#include "protocol/disk_server.h"

#include <QDebug>

#include "drives/drives.h"
#include "log/brief_lines.h"
#include "log/debug_output.h"
#include "protocol/nothing_behind.h"
#include "usb/device_link.h"
#include "usb/link_clock.h"

void DiskServer::getCommand()
{
    if (!commandEnabled || !link.deviceOpen)
        return;
    if (!bytesWaiting())
        return;
    if (resyncPending) {
        resynchronise();
        return;
    }
    if (readCommandPacket())
        serveCommand();
}

bool DiskServer::bytesWaiting()
{
    // A query that fails leaves the count alone; starting from zero makes it end the poll.
    link.RxBytes = 0;
    link.ftStatus = FT_GetStatus(link.ftHandle, &link.RxBytes, &link.TxBytes, &link.EventDWord);
    if (link.ftStatus != FT_OK) {
        link.reportStatusFailure(link.ftStatus);
        // The check lists the devices, which the window's thread owns.
        if (link.servedOffWindow()) {
            link.failedOffWindow = true;
            return false;
        }
        // An unplugged device fails every query at once: polling its dead handle would only spin.
        // So does one that dropped off and came straight back, whose old handle stays dead.
        if (link.openDeviceGone()) {
            link.loseOpenDevice();
            return false;
        }
    } else {
        link.statusQueryWorked();
    }
    if (link.RxBytes == 0)
        link.restUntilArrival();
    return link.RxBytes != 0;
}

bool DiskServer::readCommandPacket()
{
    link.RxBytes = kCommandPacketSize;
    // A read that fails or returns nothing must not leave the previous packet's count in force,
    // or the previous command would be served a second time.
    link.bytesRead = 0;
    // The first command after a quiet spell may be split across two of the chip's packets, its
    // second part held for a whole latency period of the quiet link's: the part of the wait that
    // is the chip's, not the H89's.
    UCHAR latency = 0;
    commandLatencyMs = FT_GetLatencyTimer(link.ftHandle, &latency) == FT_OK ? int(latency) : 0;
    const qint64 readStart = linkClockMs();
    link.ftStatus = FT_Read(link.ftHandle, packet, kCommandPacketSize, &link.bytesRead);
    commandWaitMs = linkClockMs() - readStart;
    if (link.ftStatus != FT_OK)
        qCDebug(failureLines, "getCommand(): Could not read %ld requested", long(link.RxBytes));
    // A byte alone has waited out the whole read time-out with nothing behind it: the link is
    // already quiet, and the byte is simply dropped.
    if (link.bytesRead < DWORD(kMinimumCommandRead))
        return false;

    // The bytes missing from a short packet would be those of the previous command: served, they
    // could write a sector to the wrong unit or place. Nothing is answered; the H89 times out and
    // repeats, and what is still on its way of this packet must not start the next one.
    if (link.bytesRead < DWORD(kCommandPacketSize)) {
        qCDebug(failureLines, "getCommand(): dropped a short command packet of %d bytes",
                int(link.bytesRead));
        resynchronise();
        return false;
    }

    // The H89 sends nothing behind a command until it has its answer, so anything already queued
    // shows that these 12 bytes are not the command it sent. Looked at now, before the debug
    // lines give the next bytes time to arrive.
    bytesBehindCommand = 0;
    behindStatus = FT_GetQueueStatus(link.ftHandle, &bytesBehindCommand);
    link.ftStatus = behindStatus;
    return true;
}

void DiskServer::serveCommand()
{
    // The command line shows "Command Off" while the command is served and "Command On" after:
    // mostly the same text at the end as at the start, which needs no repaint. Its repaints held,
    // the operator never sees "Command Off"; in brief it is left out, and "Command On" set only
    // when the line shows something else: each change lays the text out, which costs more than
    // all the rest of a command served with the brief account.
    const bool full = !briefAccount;
    const QString commandOn = QStringLiteral("Command On");
    commandEnabled = false;
    link.statusFailedInCommand = false;
    // Every line of the served command is written in one piece when it ends.
    DebugOutput::beginCommand();
    qCDebug(fullAccountLines) << "GET COMMAND -- OFF";
    if (full)
        showCommandField(QStringLiteral("Command Off"));

    beginExchange();
    processCommand();
    endExchange();
    if (drives.statesChanged && noticesBatched) {
        std::lock_guard<std::mutex> hold(noticeMutex);
        drivesPending = true;
    } else if (drives.statesChanged) {
        emit drivesChanged();
    }

    commandEnabled = true;
    qCDebug(fullAccountLines) << "GET COMMAND -- ON";
    if (full || commandField != commandOn)
        showCommandField(commandOn);
    DebugOutput::endCommand();
    // Last: what the window is to hear of the command is pending by now.
    ++commandsServed;

    // The device may have left while the command was served; it is let go only now, so that no
    // service ever runs on a handle that was closed under it.
    if (link.statusFailedInCommand && link.servedOffWindow())
        link.failedOffWindow = true;
    else if (link.statusFailedInCommand && link.openDeviceGone())
        link.loseOpenDevice();
}

bool DiskServer::commandInStep()
{
    if (commandWaitMs > kPacketArrivalLimitMs + commandLatencyMs) {
        qCDebug(failureLines,
                "processCommand(): command dropped, its read waited %d ms for its last bytes",
                int(commandWaitMs));
        return false;
    }
    return nothingBehindPacket(
        behindStatus, bytesBehindCommand,
        "processCommand(): command dropped, the queue behind it could not be checked, error %ld",
        "processCommand(): command dropped, %d bytes arrived behind it");
}

// Unsigned little-endian: a field of ff ff is 65535, never -1.
static int fieldValue(const unsigned char *packet, int position, int width)
{
    int value = packet[position];
    if (width == 2)
        value += 256 * packet[position + 1];
    return value;
}

// The dump of a command packet: each byte as "0x%2.2x ", written out by hand because it is done
// for every command the H89 sends.
// The command packet's fields as the H89 sent them.
static Command commandOf(const unsigned char *packet)
{
    Command fields;
    fields.byteCount = fieldValue(packet, kCommandByteCountOffset, 2);
    fields.code = fieldValue(packet, kCommandCodeOffset, 1);
    fields.sector = fieldValue(packet, kCommandSectorOffset, 2);
    fields.bytesRequested = fieldValue(packet, kCommandBytesRequestedOffset, 2);
    fields.unit = fieldValue(packet, kCommandUnitOffset, 1);
    return fields;
}

static QString packetDump(const unsigned char *packet)
{
    static const char digits[] = "0123456789abcdef";
    char dump[kCommandPacketSize * 5];
    for (int i = 0; i < kCommandPacketSize; ++i) {
        char *item = dump + 5 * i;
        item[0] = '0';
        item[1] = 'x';
        item[2] = digits[packet[i] >> 4];
        item[3] = digits[packet[i] & 0x0f];
        item[4] = ' ';
    }
    return QString::fromLatin1(dump, sizeof dump);
}

void DiskServer::processCommand()
{
    qCDebug(fullAccountLines) << "\nCalling processCommand()";

    qCDebug(fullAccountLines) << "Command Packet: " << packetDump(packet);

    // Each field is shown as its text (quoted) and as its number; the text is made only for a
    // line that is written.
    command = commandOf(packet);
    qCDebug(fullAccountLines) << "\tByte Count: " << QString::number(command.byteCount)
                              << command.byteCount;
    const int commandCode = command.code;
    qCDebug(fullAccountLines) << "\tCommand Received: " << QString::number(commandCode)
                              << commandCode;
    qCDebug(fullAccountLines) << "\tCommand Sector Number: " << QString::number(command.sector)
                              << command.sector;
    qCDebug(fullAccountLines) << "\tBytes Requested: " << QString::number(command.bytesRequested)
                              << command.bytesRequested;
    qCDebug(fullAccountLines) << "\tUnit Number: " << QString::number(command.unit) << command.unit;

    qCDebug(fullAccountLines) << "\n Processing Command()";

    // A read or a write is served only when the H89 sent these very 12 bytes as one command;
    // otherwise the fields decoded above belong to no command of the H89 and would name a wrong
    // unit or sector. Nothing is answered: the H89 times out and sends the command again.
    if ((commandCode == kCommandWriteSector || commandCode == kCommandReadSector) &&
        !commandInStep()) {
        resynchronise();
        return;
    }

    // Nothing else is checked here: each service checks what it uses. An unknown code gets no
    // answer at all, which is what the H89's side expects. Out of step, though, it is most
    // likely a command cut by a lost byte, and left so, every copy the H89 sends again would be
    // cut the same way.
    switch (commandCode) {
    case kCommandWriteSector:
        getSector(command.unit, command.sector);
        qCDebug(fullAccountLines) << "Returned from getSector()";
        break;
    case kCommandReadSector:
        sendSector(command.unit, command.sector, command.bytesRequested);
        qCDebug(fullAccountLines) << "Returned from sendSector()";
        break;
    default:
        qCDebug(failureLines, "Received unknown command: %d", commandCode);
        if (!commandInStep())
            resynchronise();
        break;
    }
}
