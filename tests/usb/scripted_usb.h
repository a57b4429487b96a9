// A scripted FTDI chip under the D2XX logic: the test says what the chip sends and when, how its
// write transfers end and how an open goes, and reads back what the logic asked of it.
//
// Time is the chip's own: a read that waits moves the scripted clock on by the time it waited,
// so time-outs are checked exactly and no test sleeps.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <limits>
#include <memory>
#include <vector>

#include "usb/ftdi/usb_transport.h"

struct ScriptedUsb
{
    // What the chip sends `afterMs` after the previous arrival (or the open), and how that USB
    // read ends. An idle chip sends a status-only packet each latency period meanwhile.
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

    std::vector<ftdi::UsbDeviceInfo> devices;
    ftdi::OpenOutcome openOutcome = ftdi::OpenOutcome::Opened;
    bool latencyAccepted = true;
    bool flushAccepted = true;
    // A silent chip sends not even status packets: every read waits for its whole bound.
    bool silent = false;
    QList<Arrival> arrivals;
    // When empty, every write transfer takes all it is offered.
    QList<WriteEnd> writeEnds;

    std::int64_t clock = 0;

    // What the logic did.
    QStringList chipCalls;
    QList<int> readBounds;
    QList<int> writeBounds;
    QByteArray written;
    QList<ftdi::UsbDeviceInfo> opened;
    int transportsClosed = 0;

    std::unique_ptr<ftdi::UsbBus> bus();
};

// A device as the bus lists it, at its own socket.
ftdi::UsbDeviceInfo scriptedDevice(const std::string &serial, std::uint8_t port = 1,
                                   std::uint16_t release = 0x0600);
