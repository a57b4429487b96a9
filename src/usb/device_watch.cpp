// The open device lost and found again: a failing status query is checked against a fresh
// listing; a device that is gone is closed, and the listing is repeated once a second until the
// same device is back, when it is reopened as the operator's choice would open it.
//
// The drive slots are not touched by any of this: images, fields and unsaved writes stay.

#include "usb/device_link.h"

#include <QDebug>
#include <QTimer>

#include "log/brief_lines.h"
#include "usb/link_clock.h"

void DeviceLink::reportStatusFailure(FT_STATUS status)
{
    const qint64 now = linkClockMs();
    if (status == failingStatus && now - statusFailureShownMs < kStatusFailureIntervalMs) {
        ++statusFailuresNotShown;
        return;
    }
    endStatusFailure();
    qCDebug(failureLines, "Could not get Status, Error Code = %ld", long(status));
    failingStatus = status;
    statusFailureShownMs = now;
}

void DeviceLink::endStatusFailure()
{
    if (statusFailuresNotShown > 0)
        qCDebug(failureLines, "getCommand(): %d more status queries failed with Error Code = %ld",
                statusFailuresNotShown, long(failingStatus));
    statusFailuresNotShown = 0;
    failingStatus = FT_OK;
}

bool DeviceLink::openDeviceGone()
{
    const qint64 now = linkClockMs();
    if (goneChecked && now - goneCheckMs < kStatusFailureIntervalMs)
        return false;
    goneChecked = true;
    goneCheckMs = now;
    // A listing that fails proves nothing either way; the next failure after a second asks again.
    if (openedDevice < 0 || !refreshDeviceList())
        return false;
    if (knownDevices[size_t(openedDevice)].listIndex < 0)
        return true;
    // Listed, yet its handle keeps failing: a chip that dropped off the bus and came straight
    // back (a hub or power glitch, or a listing taken just as it returned) keeps a dead handle for
    // good. A second check a second later that finds the same closes it, and the watch opens the
    // device afresh.
    return ++listedWhileFailing >= kListedFailureChecks;
}

void DeviceLink::loseOpenDevice()
{
    if (stopServing)
        stopServing();
    qCDebug(noticeLines, "USB device %s lost; watching for it to come back",
            qPrintable(deviceName(openedDevice)));
    emit deviceMessage(QStringLiteral("USB device %1 lost; watching for it to come back")
                           .arg(deviceName(openedDevice)));
    deviceOpen = false;
    showOpenStatus(QStringLiteral("Device Open Failed"));
    pollWhileDeviceOpen();
    // The handle of a device that left is dead for good; the device comes back with a new one.
    FT_Close(ftHandle);
    ftHandle = nullptr;
    endStatusFailure();
    listedWhileFailing = 0;
    reopenFailureShown = false;
    deviceWatchTimer->start(kDeviceWatchIntervalMs);
}

void DeviceLink::watchForDevice()
{
    if (deviceOpen || openedDevice < 0) {
        deviceWatchTimer->stop();
        return;
    }
    // The same listing shows the operator any device attached meanwhile.
    if (!refreshDeviceList() || knownDevices[size_t(openedDevice)].listIndex < 0)
        return;
    const int item = openedDevice;
    // An open that works sets ftStatus itself, before a serving thread may start.
    const FT_STATUS opened = openKnownDevice(item);
    if (opened == FT_OK) {
        deviceWatchTimer->stop();
        qCDebug(noticeLines, "USB device %s reconnected", qPrintable(deviceName(item)));
        emit deviceMessage(QStringLiteral("USB device %1 reconnected").arg(deviceName(item)));
        return;
    }
    ftStatus = opened;
    // Back but not to be opened yet (udev may not have given it to the user so soon): tried again
    // every second, said once.
    if (!reopenFailureShown) {
        reopenFailureShown = true;
        qCDebug(failureLines,
                "USB device %s is back but could not be opened (status %ld); trying again",
                qPrintable(deviceName(item)), long(ftStatus));
    }
}
