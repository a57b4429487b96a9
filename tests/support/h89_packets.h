// The link in bytes as the H89 sees it: the command packets it sends, the status replies and the
// read data it gets back, and the sector data it sends for a write. The bytes are written out
// here rather than taken from the program's own constants, so a wrong constant shows in a test.
#pragma once

#include <QByteArray>

namespace H89Packets {

// The prepared status replies, the 12 bytes the H89 receives of each.
inline QByteArray statusOk()
{
    return QByteArray::fromHex("0c0000000000000000000010");
}
inline QByteArray statusNotLoaded()
{
    return QByteArray::fromHex("0c001b000000000000000020");
}
inline QByteArray statusWriteError()
{
    return QByteArray::fromHex("0c0013000000000000000040");
}
inline QByteArray statusReadError()
{
    return QByteArray::fromHex("0c0012000000000000000080");
}
inline QByteArray statusUnknownUnit()
{
    return QByteArray::fromHex("1e001e000000000000000000");
}

// A command packet as the H89 sends it: two-byte fields low byte first.
inline QByteArray command(int code, int sector, int bytes, int unit)
{
    QByteArray packet(12, '\0');
    packet[0] = char(12);
    packet[2] = char(code);
    packet[3] = char(sector & 0xff);
    packet[4] = char(sector >> 8);
    packet[5] = char(bytes & 0xff);
    packet[6] = char(bytes >> 8);
    packet[7] = char(unit);
    return packet;
}

// The data packet that follows statusOk in the answer to a read of `bytes` bytes: 2, the number
// of whole sectors, then the bytes.
inline QByteArray readDataPacket(int bytes, const QByteArray &payload)
{
    QByteArray packet;
    packet.append(char(2));
    packet.append(char(bytes / 256));
    packet.append(payload);
    return packet;
}

// The sector data packet the H89 sends for a write once it has the acknowledgement: two header
// bytes, the sector's 256 bytes, one trailing byte. The PC examines neither the header nor the
// trailing byte; a trailing byte other than 0 shows should it ever be stored.
inline QByteArray sectorDataPacket(const QByteArray &sector)
{
    return QByteArray(2, char(0x02)) + sector + QByteArray(1, char(0x5a));
}

// A sector data packet whose 256 data bytes count up from `fill`.
inline QByteArray sectorPacket(char fill)
{
    QByteArray sector(256, '\0');
    for (int i = 0; i < 256; ++i)
        sector[i] = char(fill + i);
    return sectorDataPacket(sector);
}

} // namespace H89Packets
