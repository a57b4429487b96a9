#include "h89_player.h"

#include <algorithm>

#include "protocol/disk_server.h"
#include "scripted_device.h"

namespace H89Player {

namespace {

QByteArray status(unsigned char code, unsigned char flag)
{
    QByteArray bytes(12, '\0');
    bytes[0] = char(12);
    bytes[2] = char(code);
    bytes[11] = char(flag);
    return bytes;
}

const QByteArray &statusOk()
{
    static const QByteArray ok = status(0, 16);
    return ok;
}

const QByteArray &statusWriteError()
{
    static const QByteArray error = status(19, 64);
    return error;
}

// The H89 takes a moment to turn from reading an answer to sending.
constexpr int kTurnaroundMs = 1;

} // namespace

QByteArray commandPacket(const Operation &operation)
{
    const QByteArray unused = operation.unused.leftJustified(6, '\0', true);
    QByteArray packet(12, '\0');
    packet[0] = unused[0];
    packet[1] = unused[1];
    packet[2] = char(operation.code);
    packet[3] = char(operation.sector & 0xff);
    packet[4] = char(operation.sector >> 8);
    packet[5] = char(operation.bytes & 0xff);
    packet[6] = char(operation.bytes >> 8);
    packet[7] = char(operation.unit);
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = unused[2 + i];
    return packet;
}

Player::Player(const Settings &settings, ImageBytes image)
    : settings(settings), image(std::move(image))
{
    this->settings.pieceSize = std::max(1, settings.pieceSize);
    this->settings.pieceGapMs = std::max(0, settings.pieceGapMs);
    this->settings.attempts = std::max(1, settings.attempts);
}

void Player::play(DiskServer &server, const QList<Operation> &list, int limitMs)
{
    operations = list;
    outcomes = QList<Outcome>(list.size(), Pending);
    faults.clear();
    ScriptedDevice::onWrite([this](const QByteArray &bytes) { reply(bytes); });

    const qint64 end = ScriptedDevice::nowMs() + limitMs;
    begin(0, kTurnaroundMs);
    while (current < operations.size() && ScriptedDevice::nowMs() < end) {
        // The poll timer fires whenever the event loop is idle; while nothing is on its way, the
        // polls that would find nothing are passed over up to the next arrival or time-out.
        if (ScriptedDevice::pending() == 0) {
            const qint64 toDeadline = std::max<qint64>(1, deadlineMs - ScriptedDevice::nowMs());
            const int toArrival = ScriptedDevice::msToNextArrival();
            ScriptedDevice::advanceMs(
                int(toArrival > 0 ? std::min<qint64>(toArrival, toDeadline) : toDeadline));
        }
        const qint64 before = ScriptedDevice::nowMs();
        server.getCommand();
        if (afterPoll)
            afterPoll();
        // A poll whose driver calls fail takes no time on the device's clock; the window's own
        // time goes on all the same.
        if (ScriptedDevice::nowMs() == before)
            ScriptedDevice::advanceMs(1);
        if (state != Idle && ScriptedDevice::nowMs() >= deadlineMs)
            finish(state == AwaitSilence ? Unanswered : GaveUp);
    }
    ScriptedDevice::onWrite(nullptr);
    cancelPending();
    for (int i = 0; i < outcomes.size(); ++i)
        if (outcomes[i] == Pending)
            faults << QStringLiteral("operation %1 still waiting when the time ran out").arg(i);
}

void Player::begin(int index, int delayMs)
{
    current = index;
    state = Idle;
    if (current >= operations.size())
        return;
    attemptsMade = 0;
    commandFaultsUsed = false;
    dataFaultsUsed = false;
    const Operation &operation = operations[current];
    state = operation.code == 2 || operation.code == 3 ? AwaitStatus : AwaitSilence;
    sendCommand(delayMs);
}

// Schedules one packet in pieces, `delayMs` from now; returns when its last piece arrives, in
// ms from now.
int Player::schedule(int delayMs, const QByteArray &packet, bool isCommand, bool faulty, int lost)
{
    const Operation &operation = operations[current];
    QByteArray bytes = packet;
    int pauseAt = -1;
    if (faulty) {
        if (lost >= 0 && lost < bytes.size())
            bytes.remove(lost, 1);
        pauseAt = isCommand ? operation.pauseAt : operation.pauseAt - 12;
    }
    Transmission transmission{{}, isCommand};
    int at = delayMs;
    int last = delayMs;
    for (int start = 0; start < bytes.size();) {
        int size = std::min(settings.pieceSize, int(bytes.size()) - start);
        // A pause splits the piece it falls in.
        if (pauseAt > start && pauseAt < start + size)
            size = pauseAt - start;
        if (pauseAt == start)
            at += std::max(0, operation.pauseMs);
        transmission.tickets << ScriptedDevice::arriveAfterMs(at, bytes.mid(start, size));
        last = at;
        start += size;
        at += settings.pieceGapMs;
    }
    if (!transmission.tickets.isEmpty())
        inFlight << transmission;
    return last;
}

void Player::sendCommand(int delayMs)
{
    const Operation &operation = operations[current];
    const QByteArray packet = commandPacket(operation);
    // Every attempt left is sent on its time-out, unless an answer cancels it first.
    int at = delayMs;
    while (attemptsMade < settings.attempts) {
        ++attemptsMade;
        const bool faulty = !commandFaultsUsed;
        commandFaultsUsed = true;
        at = schedule(at, packet, true, faulty, operation.lostCommandByte) + settings.timeoutMs;
        if (state == AwaitSilence)
            break;
    }
    deadlineMs = ScriptedDevice::nowMs() + at;
}

void Player::sendData(int delayMs)
{
    const Operation &operation = operations[current];
    const QByteArray packet = QByteArray(2, char(0x02)) + operation.data.leftJustified(256, '\0') +
                              QByteArray(1, char(0x5a));
    const bool faulty = !dataFaultsUsed;
    dataFaultsUsed = true;
    const int last = schedule(delayMs, packet, false, faulty, operation.lostDataByte);
    // No final answer within the time-out: the write starts over with its command.
    sendCommand(last + settings.timeoutMs);
}

// What the H89 has not begun to send stays unsent once it has its answer; a packet it has begun
// goes out whole.
void Player::cancelPending()
{
    for (const Transmission &transmission : std::as_const(inFlight)) {
        if (!ScriptedDevice::cancelArrival(transmission.tickets.first()))
            continue;
        for (int ticket : transmission.tickets)
            ScriptedDevice::cancelArrival(ticket);
        if (transmission.isCommand)
            --attemptsMade;
    }
    inFlight.clear();
}

void Player::finish(Outcome outcome)
{
    cancelPending();
    outcomes[current] = outcome;
    begin(current + 1, kTurnaroundMs);
}

void Player::reply(const QByteArray &bytes)
{
    if (state == Idle || state == AwaitSilence || current >= operations.size()) {
        faults << QStringLiteral("an answer the H89 did not ask for: %1")
                      .arg(QString::fromLatin1(bytes.left(16).toHex(' ')));
        return;
    }
    if (state == AwaitStatus && bytes.size() != 12) {
        faults << QStringLiteral("operation %1: %2 bytes where a status was due")
                      .arg(current)
                      .arg(bytes.size());
        return;
    }
    const Operation &operation = operations[current];
    const qint64 offset = qint64(operation.sector) * 256;
    switch (state) {
    case AwaitStatus:
        // The answer came: the command is not sent again.
        cancelPending();
        if (bytes != statusOk()) {
            if (operation.code == 2 && bytes == statusWriteError() &&
                attemptsMade < settings.attempts)
                sendCommand(kTurnaroundMs);
            else
                finish(ErrorReply);
            return;
        }
        if (operation.code == 3) {
            state = AwaitReadData;
        } else {
            state = AwaitFinal;
            sendData(kTurnaroundMs);
        }
        return;
    case AwaitReadData: {
        QByteArray owed;
        owed.append(char(2));
        owed.append(char(operation.bytes / 256));
        owed.append(image(operation.unit, offset, operation.bytes));
        if (bytes != owed)
            faults << QStringLiteral("operation %1: read data that is not unit %2's sector %3")
                          .arg(current)
                          .arg(operation.unit)
                          .arg(operation.sector);
        finish(DataRead);
        return;
    }
    case AwaitFinal:
        if (bytes == statusOk()) {
            if (image(operation.unit, offset, 256) != operation.data)
                faults << QStringLiteral("operation %1: write confirmed, but unit %2's sector "
                                         "%3 does not hold it")
                              .arg(current)
                              .arg(operation.unit)
                              .arg(operation.sector);
            finish(WriteConfirmed);
            return;
        }
        cancelPending();
        // A write error: the H89 starts the write over while it has attempts left.
        state = AwaitStatus;
        if (attemptsMade < settings.attempts)
            sendCommand(kTurnaroundMs);
        else
            finish(ErrorReply);
        return;
    default:
        return;
    }
}

} // namespace H89Player
