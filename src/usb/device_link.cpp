// The USB link: listing the attached FTDI devices, opening the one the operator picks, and
// sending bytes to the H89.
#include "usb/device_link.h"

#include <QDebug>
#include <QTimer>

#include <cstdlib>
#include <cstring>

#include "log/brief_lines.h"

namespace {

// A serial number from its 16-byte field, never read past the field, also when the driver left
// no terminating zero.
QByteArray serialOf(const FT_DEVICE_LIST_INFO_NODE &node)
{
    const char *serial = node.SerialNumber;
    const void *end = std::memchr(serial, 0, kSerialNumberField);
    const int length = end ? int(static_cast<const char *>(end) - serial) : kSerialNumberField;
    return QByteArray(serial, length);
}

} // namespace

DeviceLink::DeviceLink(QObject *parent) : QObject(parent)
{
    pollTimer = new QTimer(this);
    deviceWatchTimer = new QTimer(this);
    connect(deviceWatchTimer, &QTimer::timeout, this, &DeviceLink::watchForDevice);
}

DeviceLink::~DeviceLink()
{
    if (stopServing)
        stopServing();
    if (ftHandle)
        FT_Close(ftHandle);
    std::free(deviceInfoList);
}

void DeviceLink::listDevices()
{
    // The first listing, made before any device is open, so before any thread serves one. The
    // first listing is announced; the later ones (list opened, device lost) are silent.
    DWORD count = 0;
    ftStatus = FT_CreateDeviceInfoList(&count);
    if (ftStatus == FT_OK)
        qDebug("Number of devices is %ld", long(count));
    takeListing(ftStatus, count);
}

bool DeviceLink::refreshDeviceList()
{
    // The thread finishes the command it serves before it stops, so no exchange is cut short.
    const bool wasServing = stopServing && stopServing();
    const bool listed = listWhileNotServing();
    if (wasServing && resumeServing)
        resumeServing();
    return listed;
}

bool DeviceLink::listWhileNotServing()
{
    DWORD count = 0;
    ftStatus = FT_CreateDeviceInfoList(&count);
    return takeListing(ftStatus, count);
}

bool DeviceLink::takeListing(FT_STATUS counted, DWORD count)
{
    knownDevices.beginListing();
    if (counted != FT_OK)
        return false;

    std::free(deviceInfoList);
    deviceInfoList = nullptr;
    numDevs = qint32(count);
    if (numDevs <= 0) {
        numDevs = 0;
        return true;
    }
    const qint32 allocated = numDevs;
    deviceInfoList = static_cast<FT_DEVICE_LIST_INFO_NODE *>(
        std::calloc(size_t(allocated), sizeof(FT_DEVICE_LIST_INFO_NODE)));
    if (!deviceInfoList) {
        numDevs = 0;
        return false;
    }
    ftStatus = FT_GetDeviceInfoList(deviceInfoList, reinterpret_cast<DWORD *>(&numDevs));
    // A list the driver did not fill is not shown: its nodes would be zeros, not devices.
    if (ftStatus != FT_OK)
        return false;

    for (qint32 i = 0; i < numDevs && i < allocated; ++i) {
        const QByteArray serial = serialOf(deviceInfoList[i]);
        if (knownDevices.takeListed(serial, deviceInfoList[i].LocId, int(i)))
            emit deviceListed(QString::fromLatin1(serial));
    }
    return true;
}

FT_STATUS DeviceLink::openKnownDevice(int item)
{
    const bool known = item >= 0 && item < knownDevices.size();
    const int index = known ? knownDevices[size_t(item)].listIndex : -1;
    // A device that is not attached now has no index to open.
    if (index < 0)
        return FT_DEVICE_NOT_FOUND;
    const FT_STATUS status = FT_Open(index, &ftHandle);
    if (status != FT_OK) {
        ftHandle = nullptr;
        return status;
    }
    FT_SetTimeouts(ftHandle, kDeviceReadTimeoutMs, kDeviceWriteTimeoutMs);
    listenForArrivals();
    openedDevice = item;
    deviceOpen = true;
    failingStatus = FT_OK;
    statusFailuresNotShown = 0;
    goneChecked = false;
    listedWhileFailing = 0;
    showOpenStatus(QStringLiteral("Device Open OK"));
    pollWhileDeviceOpen();
    ftStatus = FT_OK;
    // Last: a thread serving the H89 may start on it, and owns the driver-call state from then on.
    emit deviceOpened();
    return FT_OK;
}

void DeviceLink::showFailedOpen()
{
    qCDebug(failureLines) << "FT_Open failed";
    deviceOpen = false;
    showOpenStatus(QStringLiteral("Device Open Failed"));
    pollWhileDeviceOpen();
}

void DeviceLink::selectDevice(int item)
{
    if (stopServing)
        stopServing();
    // The operator's choice ends any watch for a lost device.
    deviceWatchTimer->stop();
    emit deviceMessage(QString());
    // Only one device is served at a time; the one open before is closed, not leaked.
    if (ftHandle) {
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }
    openedDevice = -1;

    // FT_Open's index counts in the latest listing: made here, it cannot be one in which devices
    // have come or gone since.
    refreshDeviceList();
    // An open that works sets ftStatus itself, before a serving thread may start.
    const FT_STATUS opened = openKnownDevice(item);
    if (opened != FT_OK) {
        ftStatus = opened;
        showFailedOpen();
    }
}

void DeviceLink::pollWhileDeviceOpen()
{
    // Without a device every tick returns at once, so a 0 ms timer would only spin a core (and
    // drain a laptop's battery) for nothing.
    if (deviceOpen && ftHandle && !offWindow) {
        if (!pollTimer->isActive())
            pollTimer->start(0);
    } else {
        pollTimer->stop();
    }
}

void DeviceLink::closeDevice()
{
    if (stopServing)
        stopServing();
    deviceWatchTimer->stop();
    emit deviceMessage(QString());
    if (ftHandle) {
        FT_Close(ftHandle);
        ftHandle = nullptr;
        qDebug("Device %s closed", qPrintable(deviceName(openedDevice)));
    }
    openedDevice = -1;
    deviceOpen = false;
    showOpenStatus(QStringLiteral("Device Closed"));
    pollWhileDeviceOpen();
}

QString DeviceLink::deviceName(int item) const
{
    if (item < 0 || item >= knownDevices.size())
        return QString();
    const KnownDevice &known = knownDevices[size_t(item)];
    if (!known.serial.isEmpty())
        return QString::fromLatin1(known.serial);
    return QStringLiteral("without serial number at location 0x%1").arg(known.locId, 0, 16);
}

bool DeviceLink::sendData(const void *data, int size)
{
    bool sent = false;
    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus != FT_OK) {
        statusFailedInCommand = true;
        qCDebug(failureLines, "\n\tsendData(): status = %ld\n", long(ftStatus));
    } else {
        qCDebug(fullAccountLines, "\tRxBytes = %ld, TxBytes = %ld", long(RxBytes), long(TxBytes));
        // A failed write must not report the count of the write before it.
        bytesWritten = 0;
        ftStatus = FT_Write(ftHandle, const_cast<void *>(data), DWORD(size), &bytesWritten);
        sent = ftStatus == FT_OK && bytesWritten == DWORD(size);
        if (ftStatus == FT_OK)
            qCDebug(fullAccountLines, "\t Write OK, %d bytes (%d)", size, int(bytesWritten));
        qCDebug(fullAccountLines, "\tBytes Offered: %d, Bytes Written = 0x%x", size,
                unsigned(bytesWritten));
    }

    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus == FT_OK)
        deviceOpen = true;
    else
        statusFailedInCommand = true;
    return sent;
}

void DeviceLink::showOpenStatus(const QString &text)
{
    openStatus = text;
    emit openStatusChanged(text);
}
