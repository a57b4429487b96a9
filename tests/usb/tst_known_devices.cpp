// Which known device each device of a listing is: by serial number, by socket for a chip without
// one, the socket deciding between chips that share a serial.
#include <QtTest>

#include "usb/known_devices.h"

class KnownDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void matchesListings_data();
    void matchesListings();
};

void KnownDevicesTest::matchesListings_data()
{
    // A listing is "serial@socket" per device, in list order, "-" for no serial; "!" is a listing
    // that failed after it began. An item is "serial@socket=index", with the socket it was first
    // seen in and its index in the last listing.
    QTest::addColumn<QStringList>("listings");
    QTest::addColumn<QStringList>("items");

    QTest::newRow("first listing") << QStringList{"A@1 B@2"} << QStringList{"A@1=0", "B@2=1"};
    QTest::newRow("moved and reordered")
        << QStringList{"A@1 B@2", "B@2 A@7"} << QStringList{"A@1=1", "B@2=0"};
    QTest::newRow("unplugged") << QStringList{"A@1 B@2", "B@2"} << QStringList{"A@1=-1", "B@2=0"};
    QTest::newRow("plugged in later, the next item")
        << QStringList{"A@1", "C@3 A@1"} << QStringList{"A@1=1", "C@3=0"};
    QTest::newRow("listing failed") << QStringList{"A@1", "!"} << QStringList{"A@1=-1"};
    QTest::newRow("shared serial, told apart by socket")
        << QStringList{"X@1 X@2", "X@2 X@1"} << QStringList{"X@1=1", "X@2=0"};
    QTest::newRow("shared serial, one moved")
        << QStringList{"X@1 X@2", "X@5 X@2"} << QStringList{"X@1=0", "X@2=1"};
    QTest::newRow("shared serial, a third chip")
        << QStringList{"X@1", "X@1 X@2"} << QStringList{"X@1=0", "X@2=1"};
    QTest::newRow("no serial, by socket")
        << QStringList{"-@3 -@4", "-@4"} << QStringList{"-@3=-1", "-@4=0"};
    QTest::newRow("no serial, another socket")
        << QStringList{"-@3", "-@5"} << QStringList{"-@3=-1", "-@5=0"};
    QTest::newRow("serial chip in a no-serial chip's socket")
        << QStringList{"-@3", "A@3"} << QStringList{"-@3=-1", "A@3=0"};
    QTest::newRow("no-serial chip in a serial chip's socket")
        << QStringList{"A@3", "-@3"} << QStringList{"A@3=-1", "-@3=0"};
}

void KnownDevicesTest::matchesListings()
{
    QFETCH(QStringList, listings);
    QFETCH(QStringList, items);

    KnownDevices known;
    for (const QString &listing : listings) {
        known.beginListing();
        if (listing == QLatin1String("!"))
            continue;
        const QStringList devices = listing.split(' ');
        for (int index = 0; index < devices.size(); ++index) {
            const QStringList parts = devices[index].split('@');
            const QByteArray serial =
                parts[0] == QLatin1String("-") ? QByteArray() : parts[0].toLatin1();
            const int before = known.size();
            const bool added = known.takeListed(serial, parts[1].toUInt(), index);
            QCOMPARE(added, known.size() == before + 1);
            if (!added)
                QCOMPARE(known.size(), before);
        }
    }

    QStringList got;
    for (int item = 0; item < known.size(); ++item) {
        const KnownDevice &device = known[size_t(item)];
        const QString serial =
            device.serial.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(device.serial);
        got << QStringLiteral("%1@%2=%3").arg(serial).arg(device.locId).arg(device.listIndex);
    }
    QCOMPARE(got, items);
}

QTEST_GUILESS_MAIN(KnownDevicesTest)
#include "tst_known_devices.moc"
