// The disk server with no window, over the scripted device with its one device ("H89LINK0")
// open: the link, the drives and the server, in the brief account. Which thread serves it is the
// test's to choose; the link's poll timer is there but no event loop runs it unless the test
// does. The device's script (reset, serial numbers) is the test's, done before this is made.
#pragma once

#include "drives/drives.h"
#include "protocol/disk_server.h"
#include "usb/device_link.h"

struct ScriptedServer
{
    ScriptedServer()
    {
        server.briefAccount = true;
        link.listDevices();
        link.selectDevice(0);
    }

    DeviceLink link;
    Drives drives;
    DiskServer server{link, drives};
};
