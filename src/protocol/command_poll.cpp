// The command poll: one look at the USB device per idle tick of the window, and the decoding and
// dispatch of the command packet it finds.
#include "app/dorvane.h"

#include <QDebug>

#include "app/debug_line.h"
#include "app/line_edit_text.h"
#include "usb/link_clock.h"

void Dorvane::timtic()
{
    getCommand();
}

void Dorvane::getCommand()
{
    if (!commandEnabled || !deviceOpen)
        return;

    // A query that fails leaves the count alone; starting from zero makes it end the poll.
    RxBytes = 0;
    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus != FT_OK) {
        reportStatusFailure(ftStatus);
        // An unplugged device fails every query at once: polling its dead handle would only spin.
        // So does one that dropped off and came straight back, whose old handle stays dead.
        if (openDeviceGone()) {
            loseOpenDevice();
            return;
        }
    } else {
        listedWhileFailing = 0;
        if (failingStatus != FT_OK)
            endStatusFailure();
    }
    if (RxBytes == 0)
        return;
    if (resyncPending) {
        resynchronise();
        return;
    }

    RxBytes = kCommandPacketSize;
    // A read that fails or returns nothing must not leave the previous packet's count in force,
    // or the previous command would be served a second time.
    bytesRead = 0;
    const qint64 readStart = linkClockMs();
    ftStatus = FT_Read(ftHandle, commandPacket, kCommandPacketSize, &bytesRead);
    commandWaitMs = linkClockMs() - readStart;
    if (ftStatus != FT_OK)
        qDebug("getCommand(): Could not read %ld requested", long(RxBytes));
    // A byte alone has waited out the whole read time-out with nothing behind it: the link is
    // already quiet, and the byte is simply dropped.
    if (bytesRead < DWORD(kMinimumCommandRead))
        return;

    // The bytes missing from a short packet would be those of the previous command: served, they
    // could write a sector to the wrong unit or place. Nothing is answered; the H89 times out and
    // repeats, and what is still on its way of this packet must not start the next one.
    if (bytesRead < DWORD(kCommandPacketSize)) {
        qDebug("getCommand(): dropped a short command packet of %d bytes", int(bytesRead));
        resynchronise();
        return;
    }

    // The H89 sends nothing behind a command until it has its answer, so anything already queued
    // shows that these 12 bytes are not the command it sent. Looked at now, before the debug
    // lines give the next bytes time to arrive.
    bytesBehindCommand = 0;
    behindStatus = FT_GetQueueStatus(ftHandle, &bytesBehindCommand);
    ftStatus = behindStatus;

    // The command line shows "Command Off" while the command is served and "Command On" after:
    // mostly the same text at the end as at the start, which needs no repaint.
    LineEditRepaintHold commandLine(form->commandEdit);
    commandEnabled = false;
    statusFailedInCommand = false;
    DORVANE_DEBUG_LINE(DebugLine().text("GET COMMAND -- OFF"));
    replaceText(form->commandEdit, QStringLiteral("Command Off"));

    beginExchange();
    processCommand();
    endExchange();
    showDriveStatesIfChanged();

    commandEnabled = true;
    DORVANE_DEBUG_LINE(DebugLine().text("GET COMMAND -- ON"));
    replaceText(form->commandEdit, QStringLiteral("Command On"));

    // The device may have left while the command was served; it is let go only now, so that no
    // service ever runs on a handle that was closed under it.
    if (statusFailedInCommand && openDeviceGone())
        loseOpenDevice();
}

bool Dorvane::commandInStep()
{
    if (commandWaitMs > kPacketArrivalLimitMs) {
        qDebug("processCommand(): command dropped, its read waited %d ms for its last bytes",
               int(commandWaitMs));
        return false;
    }
    if (behindStatus != FT_OK) {
        // Unchecked is not in step: a drop costs the H89 one retry, a misplaced sector its disk.
        qDebug("processCommand(): command dropped, the queue behind it could not be checked, "
               "error %ld",
               long(behindStatus));
        return false;
    }
    if (bytesBehindCommand != 0) {
        qDebug("processCommand(): command dropped, %d bytes arrived behind it",
               int(bytesBehindCommand));
        return false;
    }
    return true;
}

// Unsigned little-endian: a field of ff ff is 65535, never -1.
static void decodeValue(const unsigned char *packet, int position, int width, int &value)
{
    value = packet[position];
    if (width == 2)
        value += 256 * packet[position + 1];
}

QString Dorvane::decodeField(const unsigned char *packet, int position, int width, int &value)
{
    decodeValue(packet, position, width, value);
    return QString::number(value);
}

static DebugLine fieldLine(const char *name, int value)
{
    DebugLine line;
    line.text(name).space().quotedNumber(value).space().number(value);
    return line;
}

// The dump of a command packet, in quotes: each byte as "0x%2.2x ".
static DebugLine &packetDump(DebugLine &line, const unsigned char *packet)
{
    static const char digits[] = "0123456789abcdef";
    line.put('"');
    for (int i = 0; i < kCommandPacketSize; ++i)
        line.put('0').put('x').put(digits[packet[i] >> 4]).put(digits[packet[i] & 0x0f]).put(' ');
    return line.put('"');
}

void Dorvane::processCommand()
{
    DORVANE_DEBUG_LINE(DebugLine().text("\nCalling processCommand()"));

    DORVANE_DEBUG_LINE(packetDump(DebugLine().text("Command Packet: ").space(), commandPacket));

    // Each field as its decimal text in quotes, then its value: what streaming decodeField's
    // text and the value would write.
    int commandCode = 0;
    decodeValue(commandPacket, kCommandByteCountOffset, 2, byteCount);
    DORVANE_DEBUG_LINE(fieldLine("\tByte Count: ", byteCount));
    decodeValue(commandPacket, kCommandCodeOffset, 1, commandCode);
    DORVANE_DEBUG_LINE(fieldLine("\tCommand Received: ", commandCode));
    decodeValue(commandPacket, kCommandSectorOffset, 2, sectorNumber);
    DORVANE_DEBUG_LINE(fieldLine("\tCommand Sector Number: ", sectorNumber));
    decodeValue(commandPacket, kCommandBytesRequestedOffset, 2, bytesRequested);
    DORVANE_DEBUG_LINE(fieldLine("\tBytes Requested: ", bytesRequested));
    decodeValue(commandPacket, kCommandUnitOffset, 1, unitNumber);
    DORVANE_DEBUG_LINE(fieldLine("\tUnit Number: ", unitNumber));

    DORVANE_DEBUG_LINE(DebugLine().text("\n Processing Command()"));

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
        getSector();
        DORVANE_DEBUG_LINE(DebugLine().text("Returned from getSector()"));
        break;
    case kCommandReadSector:
        sendSector();
        DORVANE_DEBUG_LINE(DebugLine().text("Returned from sendSector()"));
        break;
    default:
        qDebug("Received unknown command: %d", commandCode);
        if (!commandInStep())
            resynchronise();
        break;
    }
}
