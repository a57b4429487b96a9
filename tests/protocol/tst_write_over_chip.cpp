// A write over the program's D2XX layer and the simulated FT232: the window waits for the H89's
// sector data while the reader thread brings it in pieces, as the chip sends it. The wait sleeps
// until bytes come, so it looks at the queue a few times only, and it answers as soon as the
// packet is whole, without the chip's clock moving on.
#include <QtTest>

#include "chip_link.h"
#include "h89_packets.h"

using namespace std::chrono;
using namespace H89Packets;
using namespace ChipLink;

class WriteOverChipTest : public QObject
{
    Q_OBJECT

private slots:
    void sleepsUntilTheDataComes();
};

void WriteOverChipTest::sleepsUntilTheDataComes()
{
    constexpr int kSector = 11;
    Link link;
    QVERIFY(link.window->link.deviceOpen);
    const QByteArray data = sectorPacket(char(0x3c));

    // The command is queued before the window serves it, once the chip's first latency period (the
    // one it comes up with) has run out. The H89 sends its data once it has the acknowledgement:
    // the chip passes its full USB packets on at once and holds the short last one for its
    // latency period, which passes while the far end waits for the reply.
    const QByteArray write = command(2, kSector, 256, 0);
    link.chip.farEndSend(write);
    link.chip.advance(milliseconds(ftdi::kQuietLatencyTimerMs));
    QVERIFY(waitFor([&] { return link.queued() == DWORD(write.size()); }));
    // What the PC writes reaches the far end after its bytes' bus time on the chip's clock, which
    // the far end moves on in small steps meanwhile.
    const auto receive = [&](int count) {
        QByteArray got;
        const auto deadline = steady_clock::now() + milliseconds(kBoundMs);
        while (got.size() < count && steady_clock::now() < deadline) {
            link.chip.advance(microseconds(50));
            got += link.chip.farEndReceive(count - int(got.size()), 1);
        }
        return got;
    };
    QByteArray acknowledgement, reply;
    std::thread farEnd([&] {
        acknowledgement = receive(12);
        if (acknowledgement == statusOk()) {
            link.chip.farEndSend(data);
            reply = receive(12);
        } else {
            // The window's wait ends at its limit on the chip's clock.
            link.chip.advance(milliseconds(kSectorDataWaitMs + 1));
        }
    });
    simulatedlink::takeQueryTimes();
    link.window->getCommand();
    farEnd.join();
    const simulatedlink::QueryTimes queries = simulatedlink::takeQueryTimes();

    QCOMPARE(acknowledgement.toHex(), statusOk().toHex());
    QCOMPARE(reply.toHex(), statusOk().toHex());
    QCOMPARE(
        QByteArray(reinterpret_cast<const char *>(link.window->drives.images[0]->readData(kSector)),
                   256),
        data.mid(2, 256));
    // Status queries of the whole exchange: about ten of the poll, the look before the
    // acknowledgement, those around each reply, the look behind the packet and the one at the end;
    // and the wait's own, one before the data and one for each of the reader's transfers of it, at
    // most one per USB packet (five). Asked in a loop, the wait alone looked over 100,000 times
    // here while the far end's thread woke and the chip's packets came.
    QVERIFY2(queries.queries <= 20, qPrintable(QString::number(queries.queries)));
}

QTEST_MAIN(WriteOverChipTest)
#include "tst_write_over_chip.moc"
