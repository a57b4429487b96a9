// The H89's side of the link, played faithfully on the scripted device's clock: it sends one
// command and then nothing until it has its answer; a write's sector data goes out only after
// the acknowledgement; with no answer within its time-out it sends the command again, and it
// starts a write over after a write error. What it sends reaches the PC in pieces, as over USB,
// and the link can lose bytes of it or hold it up.
//
// The player knows only what the H89 would: what it asked for and what came back. After each
// answer it checks that answer against the image as the PC holds it at that moment, so that a
// read served from the wrong place, or a write confirmed but not stored, shows at once.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <functional>

class DiskServer;

namespace H89Player {

struct Operation
{
    int code = 3; // 2 write, 3 read; any other is sent once and never answered
    int unit = 0;
    int sector = 0;
    int bytes = 256; // bytes requested by a read
    // The fields the PC does not look at, which the H89 fills as it likes: the byte count (bytes
    // 0-1) and the reserved bytes 8-11.
    QByteArray unused = QByteArray::fromHex("0c0000000000");
    QByteArray data; // the sector's new 256 bytes, for a write

    // What the link does to the first time this operation's bytes are sent: the command byte at
    // `lostCommandByte` and the data byte at `lostDataByte` never arrive (-1: none), and the bytes
    // from `pauseAt` on (counted over the command and then the data) come `pauseMs` late.
    int lostCommandByte = -1;
    int lostDataByte = -1;
    int pauseAt = -1;
    int pauseMs = 0;
};

enum Outcome {
    Pending,
    DataRead,       // statusOk and the data, which matched the image
    WriteConfirmed, // the second statusOk, and the image held the data
    ErrorReply,     // a status other than statusOk, with no retry left or none to make
    Unanswered,     // an unknown code, as owed: no answer
    GaveUp,         // no answer to any of its attempts
};

struct Settings
{
    int timeoutMs = 100; // how long the H89 waits for an answer before it sends again
    int attempts = 6;    // times it sends one operation's command in all
    int pieceSize = 62;  // bytes per USB piece
    int pieceGapMs = 1;  // between two pieces of one packet
};

// The image the PC serves for `unit`, `length` bytes from `offset`, as it is at the moment of
// the call; a null array when the unit holds no loaded image.
using ImageBytes = std::function<QByteArray(int unit, qint64 offset, int length)>;

// The 12 bytes of the operation's command packet.
QByteArray commandPacket(const Operation &operation);

class Player
{
public:
    Player(const Settings &settings, ImageBytes image);

    // Plays the operations one after the other against the disk server's command poll, which is run
    // as its poll timer would; ends when every operation has its outcome or the link's clock
    // has moved on by `limitMs`.
    void play(DiskServer &server, const QList<Operation> &operations, int limitMs = 60000);

    // Called after every poll of the server, for checks from the PC's side.
    std::function<void()> afterPoll;

    QList<Outcome> outcomes;
    // What the H89 got that it must never get; empty when all was well.
    QStringList faults;

private:
    void begin(int index, int delayMs);
    void sendCommand(int delayMs);
    void sendData(int delayMs);
    void cancelPending();
    void finish(Outcome outcome);
    void reply(const QByteArray &bytes);
    int schedule(int delayMs, const QByteArray &bytes, bool isCommand, bool faulty, int lost);

    enum State { Idle, AwaitStatus, AwaitReadData, AwaitFinal, AwaitSilence };

    Settings settings;
    ImageBytes image;
    QList<Operation> operations;
    int current = -1;
    State state = Idle;
    int attemptsMade = 0;
    bool commandFaultsUsed = false;
    bool dataFaultsUsed = false;
    // When the answer the H89 waits for is overdue, on the link's clock.
    qint64 deadlineMs = 0;
    // The packets sent and still on their way, piece by piece.
    struct Transmission
    {
        QList<int> tickets;
        bool isCommand;
    };
    QList<Transmission> inFlight;
};

} // namespace H89Player
