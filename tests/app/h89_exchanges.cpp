#include "h89_exchanges.h"

#include <QList>
#include <QTest>

#include <memory>

#include "h89_packets.h"
#include "scripted_device.h"

using namespace H89Packets;

namespace H89Exchanges {

// What the H89 expects back for a read of one whole sector from a loaded image.
QByteArray sectorReply(const QByteArray &sector)
{
    return statusOk() + readDataPacket(256, sector);
}

// The answer to a read is complete once the data packet follows statusOk, or when the one reply
// sent is anything else.
bool readAnswered()
{
    const QList<QByteArray> writes = ScriptedDevice::writes();
    return writes.size() >= 2 || (writes.size() == 1 && writes[0] != statusOk());
}

// The H89 asks for one sector; the reply is not waited for.
void queueRead(int unit, int sector)
{
    ScriptedDevice::clearWrites();
    ScriptedDevice::arrive(command(3, sector, 256, unit));
}

// The H89 reads one sector and returns every byte it got back.
QByteArray h89Read(int unit, int sector)
{
    queueRead(unit, sector);
    if (!QTest::qWaitFor(readAnswered, 5000))
        return QByteArray();
    return ScriptedDevice::written();
}

// The H89 writes one sector: it sends its data once the PC has acknowledged the command; the
// exchange is over with the second status reply. The replies are not waited for.
void queueWrite(int unit, int sector, const QByteArray &data)
{
    ScriptedDevice::clearWrites();
    auto sent = std::make_shared<bool>(false);
    ScriptedDevice::onWrite([sent, data](const QByteArray &bytes) {
        if (!*sent && bytes == statusOk()) {
            *sent = true;
            ScriptedDevice::arrive(sectorDataPacket(data));
        }
    });
    ScriptedDevice::arrive(command(2, sector, 256, unit));
}

// Over with the second status reply, or with a first one that refused the write.
bool writeAnswered()
{
    const QList<QByteArray> writes = ScriptedDevice::writes();
    return writes.size() >= 2 || (writes.size() == 1 && writes[0] != statusOk());
}

// The H89 writes one sector and returns every byte it got back.
QByteArray h89Write(int unit, int sector, const QByteArray &data)
{
    queueWrite(unit, sector, data);
    const bool over = QTest::qWaitFor(writeAnswered, 5000);
    ScriptedDevice::onWrite({});
    return over ? ScriptedDevice::written() : QByteArray();
}

} // namespace H89Exchanges
