// The disk server's construction: its replies, and its hold on the link's poll.
#include "protocol/disk_server.h"

#include <QTimer>

#include "usb/device_link.h"

DiskServer::DiskServer(DeviceLink &link, Drives &drives, QObject *parent)
    : QObject(parent), link(link), drives(drives)
{
    fillStatusReplies();
    // Every tick of the link's poll is a look for a command.
    connect(link.pollTimer, &QTimer::timeout, this, &DiskServer::getCommand);
    // A resynchronisation cut short on the device before holds nothing of the one just opened:
    // opening clears the chip's receive buffer.
    connect(&link, &DeviceLink::deviceOpened, this, [this] { resyncPending = false; });
}

void DiskServer::sendNotice()
{
    QString field;
    bool fieldChanged = false;
    bool drivesChangedMeanwhile = false;
    {
        std::lock_guard<std::mutex> hold(noticeMutex);
        // Cleared with the taking, so that whatever the serving thread sets after this is either
        // taken here or posted afresh.
        noticePosted = false;
        field = pendingField;
        fieldChanged = fieldPending;
        drivesChangedMeanwhile = drivesPending;
        fieldPending = drivesPending = false;
    }
    if (drivesChangedMeanwhile)
        emit drivesChanged();
    if (fieldChanged)
        emit commandFieldChanged(field);
}
