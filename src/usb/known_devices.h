// The FTDI devices seen in some listing since start, and which of them a new listing shows.
//
// Each known device keeps one item of the operator's device list, in the order the devices were
// first seen, so an item means the same device while devices come and go; a D2XX index counts in
// the latest listing only.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <vector>

struct KnownDevice
{
    // Empty for a chip without one.
    QByteArray serial;
    // The USB socket it is plugged into.
    quint32 locId = 0;
    // Its index in the latest listing; -1 while it is not attached or that listing failed.
    int listIndex = -1;
};

class KnownDevices
{
public:
    // A new listing begins: an index from an older one may name another device now, so none is
    // trusted until the new listing has been taken.
    void beginListing();

    // The device at `index` of the listing under way, given by its serial number and socket: the
    // known device it is learns the index. True when it is none of them: it is then known from
    // now on, as the last item.
    bool takeListed(const QByteArray &serial, quint32 locId, int index);

    int size() const { return int(devices.size()); }
    const KnownDevice &operator[](size_t item) const { return devices[item]; }

private:
    std::vector<KnownDevice> devices;
};
