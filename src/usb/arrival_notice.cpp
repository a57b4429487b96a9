// The poll sleeps while the H89 is quiet. A poll timer of interval 0 that keeps asking an empty
// receive queue costs a core's share for nothing; instead the driver's reader thread signals an
// eventfd when bytes come into the empty queue (or a read fails, or the device goes), and the
// event loop, which watches it, starts the poll again. Nothing but that eventfd passes between the
// reader thread and the window's thread here.
#include "usb/device_link.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include "log/brief_lines.h"

namespace {

// The eventfd goes with its notifier: the link deletes the notifier (its child) after its
// destructor has closed the device, and a closed device's driver writes to the eventfd no more.
class ArrivalNotifier : public QSocketNotifier
{
public:
    ArrivalNotifier(int fd, QObject *parent) : QSocketNotifier(fd, QSocketNotifier::Read, parent) {}
    ~ArrivalNotifier() override
    {
        setEnabled(false);
        ::close(int(socket()));
    }
};

} // namespace

void DeviceLink::listenForArrivals()
{
    arrivalNoticeOn = false;
    if (!arrivalNotifier) {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            qCDebug(failureLines,
                    "listenForArrivals(): no eventfd; the device is polled without pause");
            return;
        }
        arrivalNotifier = new ArrivalNotifier(fd, this);
        arrivalNotifier->setEnabled(!offWindow);
        connect(arrivalNotifier, &QSocketNotifier::activated, this, [this, fd] {
            eventfd_t signalled = 0;
            eventfd_read(fd, &signalled);
            if (offWindow)
                return;
            if (deviceOpen && ftHandle && !pollTimer->isActive())
                pollTimer->start(0);
        });
    }
    int fd = int(arrivalNotifier->socket());
    arrivalNoticeOn = FT_SetEventNotification(ftHandle, FT_EVENT_RXCHAR, &fd) == FT_OK;
}

int DeviceLink::arrivalFd() const
{
    return arrivalNoticeOn && arrivalNotifier ? int(arrivalNotifier->socket()) : -1;
}

void DeviceLink::serveOffWindow(bool on)
{
    offWindow = on;
    // A serving thread of its own reads the eventfd itself, and one on the reader needs none; the
    // window's thread leaves it alone.
    if (arrivalNotifier)
        arrivalNotifier->setEnabled(!on);
    pollWhileDeviceOpen();
}

void DeviceLink::restUntilArrival()
{
    if (offWindow)
        return;
    // A failing query proves nothing about the queue, and the lost-device check needs the queries
    // to go on; only a query that worked and found nothing lets the poll sleep. failingStatus,
    // not ftStatus, tells which it was: the lost-device check's listing has overwritten ftStatus.
    if (arrivalNoticeOn && failingStatus == FT_OK)
        pollTimer->stop();
}
