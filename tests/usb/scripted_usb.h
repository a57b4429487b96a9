// A scripted FTDI chip under the D2XX logic: the test says what the chip sends and when, how its
// write transfers end and how an open goes, and reads back what the logic asked of it.
//
// The chip is read by the logic's reader thread while the test calls the D2XX functions on its
// own thread, so everything the two share is behind one mutex. Time is real: a read blocks until
// the test's bytes are due, the chip's latency timer runs out (a status-only packet) or the
// read's bound passes, whichever is first.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/ftdi/usb_transport.h"

class ScriptedUsb
{
public:
    // What the chip sends `afterMs` after the previous arrival was taken (or after it was
    // queued, if that is later), and how that USB read ends.
    struct Arrival
    {
        QByteArray data;
        ftdi::TransferStatus status = ftdi::TransferStatus::Ok;
        int afterMs = 0;
    };
    // How one write transfer ends: the chip takes `accepted` bytes (at most those offered).
    struct WriteEnd
    {
        int accepted = 0;
        ftdi::TransferStatus status = ftdi::TransferStatus::Ok;
    };

    ScriptedUsb();

    // Set before the device is opened.
    std::vector<ftdi::UsbDeviceInfo> devices;
    ftdi::OpenOutcome openOutcome = ftdi::OpenOutcome::Opened;
    bool latencyAccepted = true;
    bool flushAccepted = true;

    std::unique_ptr<ftdi::UsbBus> bus();

    // The chip's script; any thread.
    void send(const QList<Arrival> &arrivals);
    // A silent chip sends not even status packets: a read waits for data or its whole bound.
    void setSilent(bool silent);
    void setWriteEnds(const QList<WriteEnd> &ends);
    // Whether the chip takes a new latency timer from now on (latencyAccepted, once open).
    void setLatencyAccepted(bool accepted);

    // What the logic did; any thread.
    QStringList chipCalls() const;
    void clearChipCalls();
    int reads() const;
    QList<int> readBounds() const;
    // Reads made on the thread that made this chip, the test's: the consumer's calls must leave
    // the USB reads to the reader thread.
    int readsOnTestThread() const;
    // Reads made after the chip said it was unplugged.
    int readsAfterUnplug() const;
    int arrivalsLeft() const;
    QList<int> writeBounds() const;
    QByteArray written() const;
    QList<ftdi::UsbDeviceInfo> opened() const;
    int transportsClosed() const;
    // A transport destroyed while one of its reads was still running.
    bool closedDuringRead() const;

    // Waits until a read is in flight, for at most `boundMs`; true if one is.
    bool waitForReadInFlight(int boundMs);

private:
    friend class ScriptedTransport;
    friend class ScriptedBus;
    using Clock = std::chrono::steady_clock;

    ftdi::TransferResult read(std::vector<unsigned char> &received, int timeoutMs);

    // Guards everything below, shared by the test's thread and the reader thread; `changed` is
    // notified when the script or a read's state changes.
    mutable std::mutex chipMutex;
    std::condition_variable changed;
    const std::thread::id testThread;
    unsigned char latencyMs = 16;
    bool silent = false;
    bool unplugged = false;
    QList<Arrival> arrivals;
    // When the first queued arrival's wait began.
    Clock::time_point frontSince;
    QList<WriteEnd> writeEnds;
    // Besides the chip calls, "reading" when the first read began.
    QStringList calls;
    bool readingStarted = false;
    QList<int> bounds;
    int onTestThread = 0;
    int afterUnplug = 0;
    int inFlight = 0;
    QList<int> writes;
    QByteArray writtenBytes;
    QList<ftdi::UsbDeviceInfo> openedDevices;
    int closed = 0;
    bool closedReading = false;
};

// A device as the bus lists it, at its own socket.
ftdi::UsbDeviceInfo scriptedDevice(const std::string &serial, std::uint8_t port = 1,
                                   std::uint16_t release = 0x0600);
