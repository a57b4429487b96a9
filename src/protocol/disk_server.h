// The disk server: the command poll over the device link, the read and write services against
// the drives, the status replies, resynchronisation and the one-line account of each exchange.
// It has no widgets: the command field's text and a change of the drives' states go out as
// signals.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

#include "protocol/packets.h"
#include "usb/ftd2xx.h"

class DeviceLink;
class Drives;
class H8DImage;

// The fields of a command packet as the H89 sent them; two-byte fields are unsigned.
struct Command
{
    int byteCount = 0;
    int code = 0;
    int sector = 0;
    int bytesRequested = 0;
    int unit = 0;
};

class DiskServer : public QObject
{
    Q_OBJECT

public:
    DiskServer(DeviceLink &link, Drives &drives, QObject *parent = nullptr);

    DiskServer(const DiskServer &) = delete;
    DiskServer &operator=(const DiskServer &) = delete;

    // The poll's tick: one look at the device, and the command it finds is served.
    void getCommand();

    // Sends a reply to the H89 over the link, and notes it for the exchange's account.
    void sendData(const void *data, int size);
    // Drops everything the link brings until the H89 falls silent.
    void resynchronise();
    int writeLogFile(const unsigned char *data, int length);

    // The state is public on purpose: the tests, the benchmark and the fuzzer look at what the
    // H89 was answered through it.
    DeviceLink &link;
    Drives &drives;

    // Cleared while a command is served.
    bool commandEnabled = true;
    // The command packet last read, as read.
    Command command;
    // How the last command packet arrived: the chip's latency period when its read began, how
    // long the read waited for its last bytes, and what was queued behind it (the status of that
    // look, and the count).
    int commandLatencyMs = 0;
    qint64 commandWaitMs = 0;
    FT_STATUS behindStatus = FT_OK;
    DWORD bytesBehindCommand = 0;
    // A resynchronisation that a failing driver call cut short: the stream is still out of step.
    bool resyncPending = false;

    // The command packet as it came, and then a write's sector data packet.
    unsigned char packet[kSectorDataPacketSize];
    // Where the read reply is assembled: the largest the H89 can ask for, 65,535 bytes and the
    // two of the header.
    unsigned char transferBuffer[kReadDataHeaderSize + kMaxBytesRequested];
    unsigned char statusOk[kStatusReplyStorage];
    unsigned char statusNotLoaded[kStatusReplyStorage];
    unsigned char statusWriteError[kStatusReplyStorage];
    unsigned char statusReadError[kStatusReplyStorage];
    unsigned char statusUnknownUnit[kStatusReplyStorage];

    // Longest wait for a write's sector data, in milliseconds. A member rather than the constant
    // itself, so that a harness that plays the H89 faster than any real one can shorten it.
    int sectorDataWaitMs = kSectorDataWaitMs;

    // One line per exchange instead of the full account (written by endExchange()).
    bool briefAccount = false;
    struct Exchange
    {
        int command = 0;
        // The last status reply sent, one of the five prepared ones; null: none was sent.
        const unsigned char *reply = nullptr;
        bool writeProtected = false;
        // A transmit of the exchange did not go out whole.
        bool sendFailed = false;
    } exchange;
    // Reads and writes the H89 was answered "ok", for the account's last line. Kept by
    // endExchange(). Atomic: the control socket and the web page read them on the window's
    // thread while another thread serves the H89.
    std::atomic<qint64> readsServed{0};
    std::atomic<qint64> writesServed{0};
    // Commands served to their end, whatever the reply; counted once the command's debug lines
    // are written and its notice to the window is pending. Atomic: read on the window's thread.
    std::atomic<qint64> commandsServed{0};
    // The same by drive, for the web page's activity lights.
    std::atomic<qint64> readsServedBy[kDriveSlots] = {0, 0, 0, 0};
    std::atomic<qint64> writesServedBy[kDriveSlots] = {0, 0, 0, 0};

    // The text the command field was last given.
    QString commandField;
    void showCommandField(const QString &text)
    {
        commandField = text;
        if (noticesBatched) {
            std::lock_guard<std::mutex> hold(noticeMutex);
            pendingField = text;
            fieldPending = true;
            return;
        }
        emit commandFieldChanged(text);
    }

    // Served off the window's thread (protocol/server_thread.h), the command field's text and a
    // change of the drives' states are kept here instead of signalled, and the serving thread has
    // them signalled on the window's thread in one notice at most every 50 ms (sendNotice). Set
    // only while no serving thread runs.
    bool noticesBatched = false;
    // Guards pendingField, fieldPending, drivesPending and noticePosted between the serving
    // thread, which sets them, and the window's thread, which takes them in sendNotice.
    std::mutex noticeMutex;
    QString pendingField;
    bool fieldPending = false;
    bool drivesPending = false;
    // A notice is on its way to the window's thread and has not taken what is pending yet.
    bool noticePosted = false;
    // On the serving thread: something is pending and no notice is on its way.
    bool noticeWaiting()
    {
        std::lock_guard<std::mutex> hold(noticeMutex);
        return !noticePosted && (fieldPending || drivesPending);
    }
    // On the serving thread: true, and a notice counted as on its way, when one is waiting.
    bool postNotice()
    {
        std::lock_guard<std::mutex> hold(noticeMutex);
        if (noticePosted || (!fieldPending && !drivesPending))
            return false;
        noticePosted = true;
        return true;
    }
    // On the window's thread: signals what is pending.
    void sendNotice();
    // Whether anything the serving thread kept for the window's thread has not been signalled.
    bool noticePending()
    {
        std::lock_guard<std::mutex> hold(noticeMutex);
        return noticePosted || fieldPending || drivesPending;
    }

signals:
    // The command field's text: "Command Off" while a command is served with the full account,
    // "Command On" after (the brief account sets only "Command On", and only when the field
    // showed something else).
    void commandFieldChanged(const QString &text);
    // A served write changed what the drives' states show; sent once the command's exchange has
    // ended, before "Command On".
    void drivesChanged();

private:
    void fillStatusReplies();
    // The poll's steps: one status query (false when nothing waits, or the device is found gone),
    // the read of a command packet (true when all 12 bytes came and what is queued behind them
    // has been looked at), and the serving of the command read.
    bool bytesWaiting();
    bool readCommandPacket();
    void serveCommand();
    void processCommand();
    // Whether the command packet just decoded is one the H89 sent whole; says why when not.
    bool commandInStep();
    // With the drives' stateMutex held: the loaded image of `unit`'s drive, or nullptr and in
    // `refusal` the reply the H89 is to be sent, once the lock is let go.
    H8DImage *loadedUnitImage(int unit, const unsigned char *&refusal);
    void sendSector(int unit, int sector, int bytesRequested);
    // With the drives' stateMutex held: the sector's bytes into transferBuffer; the status reply
    // to send.
    const unsigned char *copySector(int unit, int sector, int bytesRequested);
    void getSector(int unit, int sector);
    // The write service's steps. Whether nothing arrived before the acknowledgement (says why
    // when not); the wait for the sector data, which returns the longest pause inside it; the
    // read of what came, true when it is one whole packet sent as one (says why not, where the
    // count alone does not); its store into the image, the journal and the reply; the final
    // status query.
    bool nothingQueuedBeforeAck();
    qint64 waitForSectorData();
    bool readSectorData(qint64 longestPause);
    // `diskChange`: the drive's count of disk changes when the write was acknowledged; a disk
    // changed since is not written.
    void storeSectorData(int unit, int sector, quint64 diskChange, bool whole);
    void affirmDeviceOpen();

    // What the H89 was answered in the exchange under way, for the one-line account.
    void beginExchange();
    void endExchange();
    void noteSent(const void *data, bool whole);
};
