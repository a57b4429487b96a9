// The first command after a quiet spell, over the program's D2XX layer and the simulated FT232 on
// a clock of its own: the chip then holds its bytes for the quiet link's long latency period, and
// a command split across two of its packets waits that long between its parts. Such a command is
// the H89's whole and is served; one whose parts are further apart than the period and the 20 ms
// allowed on top is still dropped as out of step, and so is one that late on the busy link's short
// period. Every wait is exact on the chip's clock, whatever the load on the machine.
#include <QtTest>

#include "chip_link.h"
#include "debug_capture.h"
#include "h89_packets.h"

using namespace std::chrono;
using namespace H89Packets;
using namespace ChipLink;

namespace {

constexpr int kSector = 7;

} // namespace

class CommandAfterQuietSpellTest : public QObject
{
    Q_OBJECT

private slots:
    void splitCommand_data();
    void splitCommand();
};

void CommandAfterQuietSpellTest::splitCommand_data()
{
    QTest::addColumn<bool>("quietSpell");
    QTest::addColumn<int>("firstPart");
    // How long after the first part the reader has the rest, on the chip's clock: the chip's
    // period, and what a loaded machine adds before the reader takes the packet.
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("served");

    QTest::newRow("quiet link, parts one period apart") << true << 5 << 16 << true;
    QTest::newRow("quiet link, 6 ms of load on top") << true << 5 << 22 << true;
    QTest::newRow("quiet link, 11 bytes then 1") << true << 11 << 30 << true;
    QTest::newRow("quiet link, period and 20 ms") << true << 5 << 36 << true;
    QTest::newRow("quiet link, a millisecond more") << true << 5 << 37 << false;
    QTest::newRow("busy link, period and 20 ms") << false << 5 << 22 << true;
    QTest::newRow("busy link, a millisecond more") << false << 5 << 23 << false;
}

void CommandAfterQuietSpellTest::splitCommand()
{
    QFETCH(bool, quietSpell);
    QFETCH(int, firstPart);
    QFETCH(int, gapMs);
    QFETCH(bool, served);

    Link link;
    QVERIFY(link.window->link.deviceOpen);
    // The reader raises the chip's period once a second has gone by with no data byte. It counts
    // that second from its thread's first look at the chip, which may come only after the clock
    // was moved on (the window's start does little once the device is open): then a second
    // more.
    if (quietSpell) {
        const auto raised = [&] {
            return link.chip.latencyTimerMs() == ftdi::kQuietLatencyTimerMs;
        };
        link.chip.advance(milliseconds(1100));
        if (!waitFor(raised))
            link.chip.advance(milliseconds(1100));
        QVERIFY(waitFor(raised));
    }

    // The first part goes out when the chip's running timer ends; the reader, having it, sets
    // the short period, which the chip takes up only when its timer starts again.
    const QByteArray read = command(3, kSector, 256, 0);
    link.chip.farEndSend(read.left(firstPart));
    link.chip.advance(milliseconds(ftdi::kQuietLatencyTimerMs));
    QVERIFY(waitFor([&] { return link.queued() == DWORD(firstPart); }));
    QVERIFY(waitFor([&] { return link.chip.latencyTimerMs() == ftdi::kLatencyTimerMs; }));

    // The rest comes while the window's read waits for it.
    const long readsBefore = simulatedlink::readsBegun();
    std::thread farEnd([&] {
        if (!waitFor([&] { return simulatedlink::readsBegun() > readsBefore; }))
            return;
        link.chip.farEndSend(read.mid(firstPart));
        link.chip.advance(milliseconds(gapMs));
    });
    DebugCapture capture;
    link.window->getCommand();
    farEnd.join();

    const QString dropped =
        QStringLiteral("processCommand(): command dropped, its read waited %1 ms for its last "
                       "bytes")
            .arg(gapMs);
    const QByteArray answer = statusOk() + readDataPacket(256, link.image.mid(kSector * 256, 256));
    if (served) {
        QVERIFY2(!capture.lines().contains(dropped), qPrintable(capture.lines().join('\n')));
        QCOMPARE(link.chip.farEndReceive(answer.size(), kBoundMs).toHex(), answer.toHex());
    } else {
        QVERIFY2(capture.lines().contains(dropped), qPrintable(capture.lines().join('\n')));
        // Nothing is answered: the H89 times out and sends the command again.
        QCOMPARE(link.chip.farEndReceive(1, 100), QByteArray());
    }
}

QTEST_MAIN(CommandAfterQuietSpellTest)
#include "tst_command_after_quiet_spell.moc"
