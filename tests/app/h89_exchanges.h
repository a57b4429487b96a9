// The scripted H89's exchanges with the window, one at a time, as the drive-slot tests use them.
#pragma once

#include <QByteArray>

namespace H89Exchanges {

// The scripted H89 on the link, one exchange at a time. The queue functions do not wait for the
// reply (for a test whose dialog is open meanwhile); the others return every byte the H89 got back.
QByteArray sectorReply(const QByteArray &sector);
bool readAnswered();
void queueRead(int unit, int sector);
QByteArray h89Read(int unit, int sector);
bool writeAnswered();
void queueWrite(int unit, int sector, const QByteArray &data);
QByteArray h89Write(int unit, int sector, const QByteArray &data);

} // namespace H89Exchanges
