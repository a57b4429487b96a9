// The USB link: listing the attached FTDI devices, opening the one the operator picks, and
// sending bytes to the H89.
#include "app/dorvane.h"

#include <QComboBox>
#include <QDebug>

#include <cstdlib>
#include <cstring>

#include "app/line_edit_text.h"
#include "usb/device_link.h"

void Dorvane::listDevices()
{
    // numDevs is signed in the window; the driver fills it as an unsigned count of the same width.
    ftStatus = FT_CreateDeviceInfoList(reinterpret_cast<DWORD *>(&numDevs));
    if (ftStatus != FT_OK) {
        numDevs = 0;
        return;
    }
    qDebug("Number of devices is %ld", long(numDevs));
    if (numDevs <= 0) {
        numDevs = 0;
        return;
    }

    const qint32 allocated = numDevs;
    deviceInfoList = static_cast<FT_DEVICE_LIST_INFO_NODE *>(
        std::calloc(size_t(allocated), sizeof(FT_DEVICE_LIST_INFO_NODE)));
    if (!deviceInfoList) {
        numDevs = 0;
        return;
    }
    ftStatus = FT_GetDeviceInfoList(deviceInfoList, reinterpret_cast<DWORD *>(&numDevs));
    // A list the driver did not fill is not shown: its nodes would be zeros, not devices.
    if (ftStatus != FT_OK)
        return;

    for (qint32 i = 0; i < numDevs && i < allocated; ++i) {
        const char *serial = deviceInfoList[i].SerialNumber;
        // Never read past the 16-byte field, even when the driver left no terminating zero.
        const void *end = std::memchr(serial, 0, kSerialNumberField);
        const int length = end ? int(static_cast<const char *>(end) - serial) : kSerialNumberField;
        form->selectDeviceComboBox->addItem(QString::fromLatin1(serial, length));
    }
}

void Dorvane::selectDevice(int num)
{
    // Only one device is served at a time; the one open before is closed, not leaked.
    if (ftHandle) {
        FT_Close(ftHandle);
        ftHandle = nullptr;
    }

    ftStatus = FT_Open(num, &ftHandle);
    if (ftStatus == FT_OK) {
        FT_SetTimeouts(ftHandle, kDeviceReadTimeoutMs, kDeviceWriteTimeoutMs);
        deviceOpen = true;
        replaceText(form->openStatusEdit, QStringLiteral("Device Open OK"));
    } else {
        ftHandle = nullptr;
        qDebug() << "FT_Open failed";
        deviceOpen = false;
        replaceText(form->openStatusEdit, QStringLiteral("Device Open Failed"));
    }
    pollWhileDeviceOpen();
}

void Dorvane::sendData(const void *data, int size)
{
    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus != FT_OK) {
        qDebug("\n\tsendData(): status = %ld\n", long(ftStatus));
    } else {
        qDebug("\tRxBytes = %ld, TxBytes = %ld", long(RxBytes), long(TxBytes));
        // A failed write must not report the count of the write before it.
        bytesWritten = 0;
        ftStatus = FT_Write(ftHandle, const_cast<void *>(data), DWORD(size), &bytesWritten);
        if (ftStatus == FT_OK)
            qDebug("\t Write OK, %d bytes (%d)", size, int(bytesWritten));
        qDebug("\tBytes Offered: %d, Bytes Written = 0x%x", size, unsigned(bytesWritten));
    }

    ftStatus = FT_GetStatus(ftHandle, &RxBytes, &TxBytes, &EventDWord);
    if (ftStatus == FT_OK)
        deviceOpen = true;
}
