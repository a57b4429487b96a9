// The program's real backend, libftdi1 over libusb, enumerating this machine's FTDI devices. The
// count is checked against what the kernel lists in sysfs, so the test holds on a machine with
// devices as well as on one without USB at all.
#include <QtTest>

#include <QDir>
#include <QFile>

#include "usb/ftd2xx.h"

namespace {

QByteArray sysfsValue(const QString &device, const char *name)
{
    QFile file(device + '/' + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The FTDI chips that libftdi looks for by default, as the kernel sees them.
DWORD ftdiDevicesInSysfs()
{
    const QList<QByteArray> products{"6001", "6010", "6011", "6014", "6015"};
    const QString root = QStringLiteral("/sys/bus/usb/devices");
    DWORD count = 0;
    for (const QString &entry : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString device = root + '/' + entry;
        if (sysfsValue(device, "idVendor") == "0403" &&
            products.contains(sysfsValue(device, "idProduct")))
            ++count;
    }
    return count;
}

} // namespace

class TestLibftdiEnumeration : public QObject
{
    Q_OBJECT

private slots:
    void listsWhatIsAttached();
};

void TestLibftdiEnumeration::listsWhatIsAttached()
{
    const DWORD attached = ftdiDevicesInSysfs();

    DWORD numDevs = 12345;
    QCOMPARE(FT_CreateDeviceInfoList(&numDevs), FT_OK);
    QCOMPARE(numDevs, attached);

    FT_DEVICE_LIST_INFO_NODE nodes[8] = {};
    DWORD room = 8;
    QCOMPARE(FT_GetDeviceInfoList(nodes, &room), FT_OK);
    QCOMPARE(room, std::min<DWORD>(attached, 8));
    for (DWORD i = 0; i < room; ++i)
        QCOMPARE(nodes[i].ID >> 16, ULONG(0x0403));

    if (attached == 0) {
        FT_HANDLE handle = nullptr;
        QCOMPARE(FT_Open(0, &handle), FT_DEVICE_NOT_FOUND);
        QCOMPARE(handle, FT_HANDLE(nullptr));
    }
    QCOMPARE(FT_Close(nullptr), FT_INVALID_HANDLE);
}

QTEST_GUILESS_MAIN(TestLibftdiEnumeration)
#include "tst_libftdi_enumeration.moc"
