#include "scripted_usb.h"

#include <algorithm>

#include "usb/ftdi/d2xx_over_transport.h"

namespace {

class ScriptedTransport : public ftdi::UsbTransport
{
public:
    explicit ScriptedTransport(ScriptedUsb &usb) : usb(usb) {}
    ~ScriptedTransport() override { ++usb.transportsClosed; }

    bool setLatencyTimer(unsigned char milliseconds) override
    {
        usb.chipCalls << QStringLiteral("latency %1").arg(milliseconds);
        return usb.latencyAccepted;
    }

    bool flushReceive() override
    {
        usb.chipCalls << QStringLiteral("flush");
        return usb.flushAccepted;
    }

    ftdi::TransferResult read(std::vector<unsigned char> &received, int timeoutMs) override
    {
        usb.readBounds << timeoutMs;
        const int untilData =
            usb.arrivals.isEmpty() ? std::numeric_limits<int>::max() : usb.arrivals.front().afterMs;
        // The chip speaks when its data is there or, unless silent, when its latency timer runs
        // out, whichever is first.
        const int untilPacket =
            usb.silent ? untilData : std::min(untilData, int(ftdi::kLatencyTimerMs));
        if (untilPacket > timeoutMs) {
            pass(timeoutMs);
            return {0, ftdi::TransferStatus::TimedOut};
        }
        pass(untilPacket);
        if (usb.arrivals.isEmpty() || usb.arrivals.front().afterMs > 0)
            return {0, ftdi::TransferStatus::Ok};
        const ScriptedUsb::Arrival arrival = usb.arrivals.takeFirst();
        received.insert(received.end(), arrival.data.begin(), arrival.data.end());
        return {int(arrival.data.size()), arrival.status};
    }

    ftdi::TransferResult write(const unsigned char *data, int size, int timeoutMs) override
    {
        usb.writeBounds << timeoutMs;
        ScriptedUsb::WriteEnd end{size, ftdi::TransferStatus::Ok};
        if (!usb.writeEnds.isEmpty())
            end = usb.writeEnds.takeFirst();
        const int accepted = std::clamp(end.accepted, 0, size);
        usb.written.append(reinterpret_cast<const char *>(data), accepted);
        return {accepted, end.status};
    }

private:
    void pass(int ms)
    {
        usb.clock += ms;
        if (!usb.arrivals.isEmpty())
            usb.arrivals.front().afterMs -= ms;
    }

    ScriptedUsb &usb;
};

class ScriptedBus : public ftdi::UsbBus
{
public:
    explicit ScriptedBus(ScriptedUsb &usb) : usb(usb) {}

    bool listDevices(std::vector<ftdi::UsbDeviceInfo> &devices) override
    {
        devices = usb.devices;
        return true;
    }

    ftdi::OpenOutcome open(const ftdi::UsbDeviceInfo &device,
                           std::unique_ptr<ftdi::UsbTransport> &transport) override
    {
        if (usb.openOutcome != ftdi::OpenOutcome::Opened)
            return usb.openOutcome;
        usb.opened << device;
        transport = std::make_unique<ScriptedTransport>(usb);
        return ftdi::OpenOutcome::Opened;
    }

    std::int64_t nowMs() override { return usb.clock; }

private:
    ScriptedUsb &usb;
};

} // namespace

std::unique_ptr<ftdi::UsbBus> ScriptedUsb::bus()
{
    return std::make_unique<ScriptedBus>(*this);
}

ftdi::UsbDeviceInfo scriptedDevice(const std::string &serial, std::uint8_t port,
                                   std::uint16_t release)
{
    ftdi::UsbDeviceInfo info;
    info.vendorId = 0x0403;
    info.productId = 0x6001;
    info.release = release;
    info.bus = 3;
    info.address = std::uint8_t(10 + port);
    info.portPath = {2, port};
    info.description = "FT232R USB UART";
    info.serialNumber = serial;
    return info;
}
