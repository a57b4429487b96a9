// A simulated FT232 on a full-speed USB link, in real time, for measuring the D2XX layer over it.
//
// It keeps the chip's timing where the link's delays come from:
//  - its bulk-in endpoint answers in USB packets of 64 bytes, each beginning with the two
//    modem-status bytes, which the transport strips as it does for the real chip;
//  - it sends a full packet as soon as 62 data bytes wait, and otherwise only when its latency
//    timer (restarted by every packet sent) runs out: then whatever waits, or the status bytes
//    alone; a USB transfer goes on over full packets and ends with the first short one;
//  - a new latency period takes effect when the timer restarts: bytes that come behind a packet
//    sent under the long period wait for that period, even when a shorter one was set meanwhile;
//  - the PC's writes take the bus time of their bytes and then reach the far end.
// The far end (the H89's side) is driven from any thread: it sends bytes into the chip and waits
// for what the PC wrote, with the times both happened.
//
// The chip's time is the steady clock, or one of its own that moves only when the test moves it
// (advance()): then every period is kept to the microsecond whatever the load on the machine, and
// a USB read that waits for the chip ends empty after its time-out in real time.
#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "usb/ftdi/usb_transport.h"

class SimulatedFt232
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kUsbPacketBytes = 64;
    // A full-speed bulk endpoint moves about a megabyte a second once the bus's own framing is
    // paid for.
    static constexpr int kUsbNanosecondsPerByte = 1000;

    explicit SimulatedFt232(std::string serialNumber = "SIMFT232", bool ownClock = false);

    // A bus with this one chip on it.
    std::unique_ptr<ftdi::UsbBus> bus();

    // The far end's bytes reach the chip's receive buffer now; returns when that was.
    Clock::time_point farEndSend(const QByteArray &bytes);
    // Waits up to `boundMs` for `count` bytes written by the PC (after those taken before) and
    // takes them, with the time the last of them reached the far end. Fewer on time-out.
    QByteArray farEndReceive(int count, int boundMs, Clock::time_point *lastArrived = nullptr);

    // Status-only packets the chip has sent: what an idle link costs the USB bus.
    long statusOnlyPackets() const;

    // The chip's time. With a clock of its own, advance() moves it and the chip sends what is
    // due by then, at once; without, advance() does nothing.
    Clock::time_point now() const;
    void advance(std::chrono::microseconds by);
    // What the PC set last.
    int latencyTimerMs() const;
    // The cable is pulled: the PC's reads and writes end Unplugged at once, the bus lists no
    // chip and opens none.
    void unplug();
    bool isUnplugged() const;

private:
    friend class SimulatedTransport;

    ftdi::TransferResult read(std::vector<unsigned char> &received, int timeoutMs);
    ftdi::TransferResult write(const unsigned char *data, int size);
    // Adds one packet with up to 62 waiting bytes to `raw`.
    void sendPacket(std::vector<unsigned char> &raw, Clock::time_point now);
    Clock::time_point nowLocked() const;

    const std::string serial;
    const bool ownClock;
    // Guards everything below: the transport's reader thread, the PC's writing thread and the far
    // end's thread all meet here. Each waiter has its own condition, woken only when what it
    // waits for may have come, as the real link wakes it: the PC's reader when a full packet
    // waits or the own clock moved (a short packet goes when the latency timer runs out, which
    // the reader waits for by the clock), the far end when the PC's bytes reach it.
    mutable std::mutex chipMutex;
    std::condition_variable packetDue;
    std::condition_variable farEndArrived;
    int latencyMs = 16;
    // The period the running latency timer was started with.
    int timerPeriodMs = 16;
    // The own clock's reading: the steady clock's at the start, moved by advance() only.
    Clock::time_point ownNow = Clock::now();
    Clock::time_point lastPacket = ownNow;
    std::deque<unsigned char> toPc;
    QByteArray toFarEnd;
    Clock::time_point lastToFarEnd;
    long statusOnly = 0;
    bool unplugged = false;
};
