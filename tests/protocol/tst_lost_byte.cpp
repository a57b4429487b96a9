// A command byte lost on the link, with the H89 played faithfully on the link's clock: it sends
// its command again when no answer comes, and its sector data only after the acknowledgement.
// Whatever the lost byte and however the bytes are cut into USB pieces, no sector may change
// but the one a whole command named, every answer must be the one owed to the H89's own
// command, and every write the H89 was told succeeded must be in the image.
#include <QTest>

#include <cstring>

#include "h89_link.h"
#include "h89_player.h"

using namespace H89Link;

class TestLostByte : public QObject
{
    Q_OBJECT

private slots:
    void lostCommandByte_data();
    void lostCommandByte();
};

namespace {

QByteArray sectorData(int seed)
{
    QByteArray data(256, '\0');
    for (int i = 0; i < 256; ++i)
        data[i] = char(seed * 37 + i * 3);
    return data;
}

H89Player::Operation operation(int code, int unit, int sector, const QByteArray &data = {})
{
    H89Player::Operation op;
    op.code = code;
    op.unit = unit;
    op.sector = sector;
    op.data = data;
    // The fields the PC does not look at hold bytes that make a command shifted by one byte
    // read as a write or read to a loaded unit: a misplaced sector cannot pass unnoticed.
    op.unused = QByteArray::fromHex("0c0000020301");
    return op;
}

} // namespace

void TestLostByte::lostCommandByte_data()
{
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("pieceSize");

    for (int pieceSize : {1, 8, 62})
        for (int lost = 0; lost < 12; ++lost)
            QTest::addRow("byte %d lost, %d-byte pieces", lost, pieceSize) << lost << pieceSize;
}

void TestLostByte::lostCommandByte()
{
    QFETCH(int, lost);
    QFETCH(int, pieceSize);

    Scene scene;
    const unsigned char *buffers[kDriveSlots];
    QByteArray initial[kDriveSlots];
    for (int unit = 0; unit < kDriveSlots; ++unit) {
        buffers[unit] = scene.load(unit, imageBytes(kFullImageBytes, unit * 11));
        initial[unit] = QByteArray(reinterpret_cast<const char *>(buffers[unit]), kImageCapacity);
    }

    // Sector 0x0102 holds bytes 2 and 1 in the command, so either shift puts a code of 2 or 3
    // where the code belongs.
    QList<H89Player::Operation> operations{
        operation(2, 1, 0x0102, sectorData(1)),
        operation(3, 1, 0x0102),
        operation(3, 2, 0x0302),
        operation(2, 0, 0x0203, sectorData(2)),
        operation(3, 0, 0x0203),
        // Shifted, this one reads as an unknown code, which must not leave the link out of step.
        operation(2, 3, 0x0007, sectorData(3)),
        operation(3, 3, 0x0007),
    };
    operations[0].lostCommandByte = lost;
    operations[2].lostCommandByte = lost;
    operations[3].lostCommandByte = lost;
    operations[5].lostCommandByte = lost;

    H89Player::Settings settings;
    settings.timeoutMs = 100;
    settings.pieceSize = pieceSize;
    H89Player::Player h89(settings, [&](int unit, qint64 offset, int length) {
        return QByteArray(reinterpret_cast<const char *>(buffers[unit]) + offset, length);
    });
    h89.play(scene.window->server, operations);

    QVERIFY2(h89.faults.isEmpty(), qPrintable(h89.faults.join(QLatin1String("; "))));
    QCOMPARE(h89.outcomes, (QList<H89Player::Outcome>{
                               H89Player::WriteConfirmed, H89Player::DataRead, H89Player::DataRead,
                               H89Player::WriteConfirmed, H89Player::DataRead,
                               H89Player::WriteConfirmed, H89Player::DataRead}));

    // Every image as loaded, but for the sectors the H89's whole write commands named.
    QByteArray expected[kDriveSlots];
    for (int unit = 0; unit < kDriveSlots; ++unit)
        expected[unit] = initial[unit];
    for (const H89Player::Operation &op : operations)
        if (op.code == 2)
            expected[op.unit].replace(op.sector * 256, 256, op.data);
    for (int unit = 0; unit < kDriveSlots; ++unit)
        for (int sector = 0; sector < kImageCapacity / 256; ++sector)
            if (std::memcmp(buffers[unit] + sector * 256, expected[unit].constData() + sector * 256,
                            256) != 0)
                QFAIL(
                    qPrintable(QStringLiteral("unit %1, sector %2 changed").arg(unit).arg(sector)));
}

QTEST_MAIN(TestLostByte)
#include "tst_lost_byte.moc"
