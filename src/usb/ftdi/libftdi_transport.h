// The USB bus and an open FTDI chip over libftdi1: the program's transport.
#pragma once

#include "usb/ftdi/usb_transport.h"

namespace ftdi {

class LibftdiBus : public UsbBus
{
public:
    bool listDevices(std::vector<UsbDeviceInfo> &devices) override;
    OpenOutcome open(const UsbDeviceInfo &device,
                     std::unique_ptr<UsbTransport> &transport) override;
};

} // namespace ftdi
