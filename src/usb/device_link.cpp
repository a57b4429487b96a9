// The USB link: listing the attached FTDI devices, opening the one the operator picks, and
// sending bytes to the H89.
#include "app/dorvane.h"

#include <QComboBox>
#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "app/debug_line.h"
#include "app/line_edit_text.h"
#include "usb/device_link.h"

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

// Lists the devices afresh just before the operator's list opens, so that a device plugged in
// since is there to be chosen. QComboBox says nothing before its popup shows, and it shows none
// at all while the list is empty, so the filter watches for what opens it.
class ListOpeningFilter : public QObject
{
public:
    ListOpeningFilter(QComboBox *combo, std::function<void()> refresh)
        : QObject(combo), refresh(std::move(refresh))
    {
        combo->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                refresh();
        } else if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const bool alt = key->modifiers() & Qt::AltModifier;
            switch (key->key()) {
            case Qt::Key_F4:
            case Qt::Key_Space:
            case Qt::Key_Select:
                refresh();
                break;
            case Qt::Key_Up:
            case Qt::Key_Down:
                if (alt)
                    refresh();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    std::function<void()> refresh;
};

// The same device as a known one: the same serial number, or for a chip without one the same
// USB socket.
bool sameDevice(const QByteArray &knownSerial, DWORD knownLocId, const QByteArray &serial,
                DWORD locId)
{
    if (knownSerial.isEmpty())
        return serial.isEmpty() && locId == knownLocId;
    return serial == knownSerial;
}

} // namespace

void Dorvane::listDevices()
{
    // The first listing is announced; the later ones (list opened, device lost) are silent.
    DWORD count = 0;
    ftStatus = FT_CreateDeviceInfoList(&count);
    if (ftStatus == FT_OK)
        qDebug("Number of devices is %ld", long(count));
    takeListing(ftStatus, count);

    new ListOpeningFilter(form->selectDeviceComboBox, [this] { refreshDeviceList(); });
}

bool Dorvane::refreshDeviceList()
{
    DWORD count = 0;
    ftStatus = FT_CreateDeviceInfoList(&count);
    return takeListing(ftStatus, count);
}

bool Dorvane::takeListing(FT_STATUS counted, DWORD count)
{
    // An index from an older listing may name another device now: none is trusted until this
    // listing is complete.
    for (KnownDevice &known : knownDevices)
        known.listIndex = -1;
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
        const DWORD locId = deviceInfoList[i].LocId;
        // Chips can share a serial number; the one in the same socket is the likelier match.
        auto unmatched = [&](bool sameSocket) {
            return std::find_if(knownDevices.begin(), knownDevices.end(),
                                [&](const KnownDevice &known) {
                                    return known.listIndex < 0 &&
                                           sameDevice(known.serial, known.locId, serial, locId) &&
                                           (!sameSocket || known.locId == locId);
                                });
        };
        auto known = unmatched(true);
        if (known == knownDevices.end())
            known = unmatched(false);
        if (known != knownDevices.end()) {
            known->listIndex = int(i);
            continue;
        }
        knownDevices.push_back(KnownDevice{serial, locId, int(i)});
        form->selectDeviceComboBox->addItem(QString::fromLatin1(serial));
    }
    return true;
}

FT_STATUS Dorvane::openKnownDevice(int item)
{
    const bool known = item >= 0 && item < int(knownDevices.size());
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
    // A resynchronisation cut short on the device before holds nothing of this one: opening
    // clears the chip's receive buffer.
    resyncPending = false;
    replaceText(form->openStatusEdit, QStringLiteral("Device Open OK"));
    pollWhileDeviceOpen();
    return FT_OK;
}

void Dorvane::showFailedOpen()
{
    qDebug() << "FT_Open failed";
    deviceOpen = false;
    replaceText(form->openStatusEdit, QStringLiteral("Device Open Failed"));
    pollWhileDeviceOpen();
}

void Dorvane::selectDevice(int num)
{
    // The operator's choice ends any watch for a lost device.
    deviceWatchTimer->stop();
    // Only one device is served at a time; the one open before is closed, not leaked.
    if (ftHandle) {
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }
    openedDevice = -1;

    // FT_Open's index counts in the latest listing: made here, it cannot be one in which devices
    // have come or gone since.
    refreshDeviceList();
    ftStatus = openKnownDevice(num);
    if (ftStatus != FT_OK)
        showFailedOpen();
}

bool Dorvane::openDeviceBySerial(const QString &serial)
{
    const QByteArray wanted = serial.toLatin1();
    refreshDeviceList();
    int item = -1;
    for (int i = 0; i < int(knownDevices.size()) && !wanted.isEmpty(); ++i) {
        if (knownDevices[size_t(i)].serial == wanted && knownDevices[size_t(i)].listIndex >= 0) {
            item = i;
            break;
        }
    }
    if (item < 0)
        return false;
    form->selectDeviceComboBox->setCurrentIndex(item);
    selectDevice(item);
    return deviceOpen;
}

QString Dorvane::deviceName(int item) const
{
    if (item < 0 || item >= int(knownDevices.size()))
        return QString();
    const KnownDevice &known = knownDevices[size_t(item)];
    if (!known.serial.isEmpty())
        return QString::fromLatin1(known.serial);
    return QStringLiteral("without serial number at location 0x%1").arg(known.locId, 0, 16);
}

void Dorvane::sendData(const void *data, int size)
{
    bool sent = false;
    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus != FT_OK) {
        statusFailedInCommand = true;
        qDebug("\n\tsendData(): status = %ld\n", long(ftStatus));
    } else {
        DORVANE_DEBUG_LINE(DebugLine()
                               .text("\tRxBytes = ")
                               .number(long(RxBytes))
                               .text(", TxBytes = ")
                               .number(long(TxBytes)));
        // A failed write must not report the count of the write before it.
        bytesWritten = 0;
        ftStatus = FT_Write(ftHandle, const_cast<void *>(data), DWORD(size), &bytesWritten);
        sent = ftStatus == FT_OK && bytesWritten == DWORD(size);
        if (ftStatus == FT_OK)
            DORVANE_DEBUG_LINE(DebugLine()
                                   .text("\t Write OK, ")
                                   .number(size)
                                   .text(" bytes (")
                                   .number(int(bytesWritten))
                                   .put(')'));
        DORVANE_DEBUG_LINE(DebugLine()
                               .text("\tBytes Offered: ")
                               .number(size)
                               .text(", Bytes Written = 0x")
                               .hex(unsigned(bytesWritten)));
    }

    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus == FT_OK)
        deviceOpen = true;
    else
        statusFailedInCommand = true;

    // The account of the exchange tells the last reply the H89 was sent, and whether all went.
    for (const unsigned char *reply :
         {statusOk, statusNotLoaded, statusWriteError, statusReadError, statusUnknownUnit}) {
        if (data == reply)
            exchange.reply = reply;
    }
    if (!sent)
        exchange.sendFailed = true;
}
