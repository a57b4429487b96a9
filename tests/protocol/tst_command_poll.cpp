// The command poll and dispatch: one tick of the real window against the scripted H89.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <cstring>
#include <memory>

#include "debug_capture.h"
#include "h89_link.h"
#include "log/brief_lines.h"
#include "log/debug_output.h"

using namespace H89Link;
using namespace H89Packets;

class TestCommandPoll : public QObject
{
    Q_OBJECT

private slots:
    void decoding_data();
    void decoding();
    void nothingServed_data();
    void nothingServed();
    void shortPacketThenNext();
    void outOfStep_data();
    void outOfStep();
    void resyncCutShort();
    void briefLine_data();
    void briefLine();
    void commandLineRepaintedOnlyWhenChanged_data();
    void commandLineRepaintedOnlyWhenChanged();
};

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) : QObject(widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Everything the event loop would do next, repaints included.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

// Bytes that reach the receive queue `ms` milliseconds after the tick's packet was queued.
struct Arrival
{
    int ms;
    QByteArray bytes;
};
using Arrivals = QList<Arrival>;
Q_DECLARE_METATYPE(Arrivals)

static QString resynced(int discarded)
{
    return QStringLiteral("resynchronise(): %1 bytes discarded, the link quiet for 50 ms")
        .arg(discarded);
}

void TestCommandPoll::decoding_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("byteCount");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("sector");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("unit");
    QTest::addColumn<QString>("dump");
    QTest::addColumn<QString>("afterDispatch");
    QTest::addColumn<QList<QByteArray>>("replies");

    QTest::newRow("read, unit 1, sector 5, 256 bytes")
        << QByteArray::fromHex("0c0003050000010100000000") << 12 << 3 << 5 << 256 << 1
        << "0x0c 0x00 0x03 0x05 0x00 0x00 0x01 0x01 0x00 0x00 0x00 0x00 "
        << "Returned from sendSector()" << QList<QByteArray>{statusNotLoaded()};
    QTest::newRow("all bytes 0xff")
        << QByteArray(12, char(0xff)) << 65535 << 255 << 65535 << 65535 << 255
        << QString("0xff ").repeated(12) << "Received unknown command: 255" << QList<QByteArray>{};
    QTest::newRow("command code 7")
        << QByteArray::fromHex("0c0007050000010100000000") << 12 << 7 << 5 << 256 << 1
        << "0x0c 0x00 0x07 0x05 0x00 0x00 0x01 0x01 0x00 0x00 0x00 0x00 "
        << "Received unknown command: 7" << QList<QByteArray>{};
    QTest::newRow("write, unit 9, passed on unchanged")
        << QByteArray::fromHex("0d0102ff0101800900000000") << 269 << 2 << 511 << 32769 << 9
        << "0x0d 0x01 0x02 0xff 0x01 0x01 0x80 0x09 0x00 0x00 0x00 0x00 "
        << "Returned from getSector()" << QList<QByteArray>{statusUnknownUnit()};
}

void TestCommandPoll::decoding()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, byteCount);
    QFETCH(int, code);
    QFETCH(int, sector);
    QFETCH(int, bytes);
    QFETCH(int, unit);
    QFETCH(QString, dump);
    QFETCH(QString, afterDispatch);
    QFETCH(QList<QByteArray>, replies);

    Scene scene;
    Dorvane &window = *scene.window;
    // Every reply must go out while the command is being served, with polling off.
    int repliesWhileOff = 0;
    ScriptedDevice::onWrite([&](const QByteArray &) {
        if (!window.server.commandEnabled && window.form->commandEdit->text() == "Command Off")
            ++repliesWhileOff;
    });
    DebugCapture capture;
    ScriptedDevice::arrive(packet);
    window.getCommand();

    QCOMPARE(window.server.command.byteCount, byteCount);
    QCOMPARE(window.server.command.sector, sector);
    QCOMPARE(window.server.command.bytesRequested, bytes);
    QCOMPARE(window.server.command.unit, unit);

    const QString field = QStringLiteral("%1 \"%2\" %2");
    const QStringList decoded = {
        "GET COMMAND -- OFF",
        "\nCalling processCommand()",
        "Command Packet:  \"" + dump + "\"",
        field.arg("\tByte Count: ").arg(byteCount),
        field.arg("\tCommand Received: ").arg(code),
        field.arg("\tCommand Sector Number: ").arg(sector),
        field.arg("\tBytes Requested: ").arg(bytes),
        field.arg("\tUnit Number: ").arg(unit),
        "\n Processing Command()",
    };
    const QStringList lines = capture.lines();
    QVERIFY2(lines.size() >= decoded.size() + 2, qPrintable(lines.join('|')));
    QCOMPARE(lines.mid(0, decoded.size()), decoded);
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{afterDispatch, "GET COMMAND -- ON"}));

    QCOMPARE(ScriptedDevice::writes(), replies);
    QCOMPARE(repliesWhileOff, int(replies.size()));
    QCOMPARE(ScriptedDevice::pending(), 0);
    QVERIFY(window.server.commandEnabled);
    QCOMPARE(window.form->commandEdit->text(), QString("Command On"));
}

void TestCommandPoll::nothingServed_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("primed");
    QTest::addColumn<QByteArray>("arriving");
    QTest::addColumn<int>("failing");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("driverCalls");
    QTest::addColumn<int>("pendingAfter");

    const QByteArray packet = command(3, 0, 256, 1);
    QTest::newRow("no device open") << false << false << packet << -1 << QStringList() << 0 << 12;
    QTest::newRow("nothing waiting")
        << true << false << QByteArray() << -1 << QStringList() << 1 << 0;
    QTest::newRow("one byte, dropped silently")
        << true << false << QByteArray(1, char(0x0c)) << -1 << QStringList() << 2 << 0;
    // After a short packet the link is read until quiet: two time-out changes, one queue
    // query and one read that finds the link silent.
    const QString quiet =
        QStringLiteral("resynchronise(): 0 bytes discarded, the link quiet for 50 ms");
    QTest::newRow("short packet after a served one")
        << true << true << QByteArray::fromHex("0c00020300") << -1
        << QStringList{"getCommand(): dropped a short command packet of 5 bytes", quiet} << 6 << 0;
    QTest::newRow("eleven bytes")
        << true << false << packet.left(11) << -1
        << QStringList{"getCommand(): dropped a short command packet of 11 bytes", quiet} << 6 << 0;
    // The read that fails must not serve the packet of the tick before once more.
    QTest::newRow("read fails after a served one")
        << true << true << packet << int(ScriptedDevice::Read)
        << QStringList{"getCommand(): Could not read 12 requested"} << 2 << 12;
    // The failed query is checked against a fresh listing (two calls): the device is still there.
    QTest::newRow("status query fails")
        << true << false << packet << int(ScriptedDevice::GetStatus)
        << QStringList{"Could not get Status, Error Code = 4"} << 3 << 12;
}

void TestCommandPoll::nothingServed()
{
    QFETCH(bool, open);
    QFETCH(bool, primed);
    QFETCH(QByteArray, arriving);
    QFETCH(int, failing);
    QFETCH(QStringList, lines);
    QFETCH(int, driverCalls);
    QFETCH(int, pendingAfter);

    Scene scene(open);
    Dorvane &window = *scene.window;
    DebugCapture capture;
    if (primed) {
        ScriptedDevice::arrive(command(3, 0, 256, 1));
        window.getCommand();
        QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>{statusNotLoaded()});
        ScriptedDevice::clearWrites();
        ScriptedDevice::clearCalls();
        capture.clear();
    }
    const QString shown = window.form->commandEdit->text();

    ScriptedDevice::arrive(arriving);
    if (failing >= 0)
        ScriptedDevice::failCall(ScriptedDevice::Call(failing), FT_IO_ERROR, 1);
    window.getCommand();

    QCOMPARE(capture.lines(), lines);
    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>());
    QCOMPARE(ScriptedDevice::totalCalls(), driverCalls);
    QCOMPARE(ScriptedDevice::pending(), pendingAfter);
    QVERIFY(window.server.commandEnabled);
    QCOMPARE(window.form->commandEdit->text(), shown);
}

void TestCommandPoll::shortPacketThenNext()
{
    Scene scene;
    Dorvane &window = *scene.window;
    DebugCapture capture;

    ScriptedDevice::arrive(QByteArray::fromHex("0c00020300000000"));
    window.getCommand();
    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>());

    // The whole packet that follows is served as usual.
    ScriptedDevice::arrive(command(3, 7, 512, 2));
    window.getCommand();
    QCOMPARE(window.server.command.sector, 7);
    QCOMPARE(window.server.command.bytesRequested, 512);
    QCOMPARE(window.server.command.unit, 2);
    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>{statusNotLoaded()});
}

void TestCommandPoll::outOfStep_data()
{
    QTest::addColumn<QByteArray>("packet"); // queued at once; the rest comes as `arrivals`
    QTest::addColumn<Arrivals>("arrivals");
    QTest::addColumn<bool>("queueQueryFails");
    QTest::addColumn<QStringList>("lines"); // from "\n Processing Command()" on
    QTest::addColumn<bool>("served");
    QTest::addColumn<int>("pendingAfter"); // a second later

    // A write to a loaded unit and a read of it: served out of step, either changes the image or
    // sends its bytes.
    const QByteArray write = command(2, 5, 256, 0);
    const QByteArray read = command(3, 5, 256, 0);
    const QByteArray tail(5, char(0x02));
    const QStringList dropped{"\n Processing Command()"};

    QTest::newRow("read whose last byte came 20 ms late, served")
        << read.left(11) << Arrivals{{20, read.right(1)}} << false
        << QStringList{"\n Processing Command()", "Returned from sendSector()", "GET COMMAND -- ON"}
        << true << 0;
    QTest::newRow("write whose last byte came 21 ms late")
        << write.left(11) << Arrivals{{21, write.right(1)}} << false
        << (QStringList(dropped)
            << "processCommand(): command dropped, its read waited 21 ms for its last bytes"
            << resynced(0) << "GET COMMAND -- ON")
        << false << 0;
    // A lost byte made up by the first byte of the command sent again: what follows that first
    // byte is discarded as it trickles in, what comes after a quiet spell is left for the poll.
    QTest::newRow("read completed by the next command, 100 ms later")
        << read.left(11)
        << Arrivals{{100, read.left(1)}, {101, read.mid(1, 5)}, {140, read.mid(6)}, {300, read}}
        << false
        << (QStringList(dropped)
            << "processCommand(): command dropped, its read waited 100 ms for its last bytes"
            << resynced(11) << "GET COMMAND -- ON")
        << false << 12;
    QTest::newRow("write with bytes queued behind it")
        << write + tail << Arrivals{{30, tail}} << false
        << (QStringList(dropped) << "processCommand(): command dropped, 5 bytes arrived behind it"
                                 << resynced(10) << "GET COMMAND -- ON")
        << false << 0;
    QTest::newRow("read with bytes queued behind it")
        << read + tail << Arrivals{} << false
        << (QStringList(dropped) << "processCommand(): command dropped, 5 bytes arrived behind it"
                                 << resynced(5) << "GET COMMAND -- ON")
        << false << 0;
    QTest::newRow("write whose queue cannot be checked")
        << write << Arrivals{} << true
        << (QStringList(dropped)
            << "processCommand(): command dropped, the queue behind it could not be checked, "
               "error 4"
            << resynced(0) << "GET COMMAND -- ON")
        << false << 0;
    // An unknown code is never answered; out of step, the link is brought back in step all the
    // same, or each copy of a command cut by a lost byte would be cut the same way.
    QTest::newRow("unknown code, whole")
        << command(7, 5, 256, 0) << Arrivals{{300, tail}} << false
        << QStringList{"\n Processing Command()", "Received unknown command: 7",
                       "GET COMMAND -- ON"}
        << false << 5;
    QTest::newRow("unknown code with bytes queued behind it")
        << command(7, 5, 256, 0) + tail << Arrivals{} << false
        << QStringList{"\n Processing Command()", "Received unknown command: 7",
                       "processCommand(): command dropped, 5 bytes arrived behind it", resynced(5),
                       "GET COMMAND -- ON"}
        << false << 0;
    QTest::newRow("unknown code whose last byte came 100 ms late")
        << command(7, 5, 256, 0).left(11) << Arrivals{{100, command(7, 5, 256, 0).right(1)}}
        << false
        << QStringList{"\n Processing Command()", "Received unknown command: 7",
                       "processCommand(): command dropped, its read waited 100 ms for its last "
                       "bytes",
                       resynced(0), "GET COMMAND -- ON"}
        << false << 0;
    QTest::newRow("link that never falls quiet")
        << write + tail <<
        [] {
            Arrivals every40ms;
            for (int ms = 40; ms <= 3000; ms += 40)
                every40ms.append({ms, QByteArray(1, char(0x55))});
            return every40ms;
        }()
        << false
        << (QStringList(dropped) << "processCommand(): command dropped, 5 bytes arrived behind it"
                                 << "resynchronise(): 55 bytes discarded, the link still busy "
                                    "after 2000 ms"
                                 << "GET COMMAND -- ON")
        << false << 25;
}

void TestCommandPoll::outOfStep()
{
    QFETCH(QByteArray, packet);
    QFETCH(Arrivals, arrivals);
    QFETCH(bool, queueQueryFails);
    QFETCH(QStringList, lines);
    QFETCH(bool, served);
    QFETCH(int, pendingAfter);

    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    const QByteArray before(reinterpret_cast<const char *>(buffer), kImageCapacity);
    // Were the write acknowledged, the H89's data would follow at once.
    const bool isWrite = packet[2] == char(2);
    ScriptedDevice::onWrite([isWrite](const QByteArray &bytes) {
        if (isWrite && bytes == statusOk())
            ScriptedDevice::arrive(sectorPacket(char(0x40)));
    });
    DebugCapture capture;
    ScriptedDevice::arrive(packet);
    for (const Arrival &arrival : arrivals)
        ScriptedDevice::arriveAfterMs(arrival.ms, arrival.bytes);
    if (queueQueryFails)
        ScriptedDevice::failCall(ScriptedDevice::GetQueueStatus, FT_IO_ERROR, 1);

    scene.window->getCommand();

    QStringList own = capture.from("\n Processing Command()");
    // The service's own lines are told by the service tests; here only whether it ran counts.
    if (served)
        own.erase(own.begin() + 1, own.end() - 2);
    QCOMPARE(own, lines);
    QCOMPARE(ScriptedDevice::writes().isEmpty(), !served);
    QVERIFY(std::memcmp(buffer, before.constData(), kImageCapacity) == 0);
    // What comes after the link fell quiet is left for the next polls.
    ScriptedDevice::advanceMs(1000);
    QCOMPARE(ScriptedDevice::pending(), pendingAfter);
    // Command reads wait for their bytes as long as before.
    QCOMPARE(ScriptedDevice::readTimeout(), ULONG(250));
    QCOMPARE(ScriptedDevice::writeTimeout(), ULONG(250));
    QVERIFY(scene.window->server.commandEnabled);
    QCOMPARE(scene.window->form->commandEdit->text(), QString("Command On"));
}

// A resynchronisation that a failing read cuts short has not brought the link back in step: the
// last 12 bytes still queued would pass for a whole command with nothing behind it.
void TestCommandPoll::resyncCutShort()
{
    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    const QByteArray before(reinterpret_cast<const char *>(buffer), kImageCapacity);
    ScriptedDevice::onWrite([](const QByteArray &bytes) {
        if (bytes == statusOk())
            ScriptedDevice::arrive(sectorPacket(char(0x40)));
    });
    DebugCapture capture;
    ScriptedDevice::arrive(command(2, 5, 256, 0) + command(2, 6, 256, 0));
    // The command's read goes through, the resynchronisation's fails.
    ScriptedDevice::failCallAfter(ScriptedDevice::Read, 1, FT_IO_ERROR, 1);
    scene.window->getCommand();
    const QString dropped = "processCommand(): command dropped, 12 bytes arrived behind it";
    QCOMPARE(capture.from(dropped).mid(0, 2),
             (QStringList{dropped, "resynchronise(): 0 bytes discarded, stopped by error 4"}));
    QCOMPARE(ScriptedDevice::pending(), 12);

    capture.clear();
    scene.window->getCommand();
    QCOMPARE(capture.lines(), QStringList{resynced(12)});
    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>());
    QVERIFY(std::memcmp(buffer, before.constData(), kImageCapacity) == 0);

    // Back in step, the next command is served.
    ScriptedDevice::onWrite(nullptr);
    ScriptedDevice::arrive(command(3, 5, 256, 0));
    scene.window->getCommand();
    QCOMPARE(ScriptedDevice::writes(),
             (QList<QByteArray>{statusOk(), readDataPacket(256, before.mid(5 * 256, 256))}));
}

void TestCommandPoll::commandLineRepaintedOnlyWhenChanged_data()
{
    QTest::addColumn<bool>("served");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("repainted");

    // The first command turns "Command Enabled" into "Command On".
    QTest::newRow("first command") << false << false << true;
    QTest::newRow("same text after") << true << false << false;
    // setText drops the operator's selection, which must not stay painted.
    QTest::newRow("operator's selection") << true << true << true;
}

void TestCommandPoll::commandLineRepaintedOnlyWhenChanged()
{
    QFETCH(bool, served);
    QFETCH(bool, selected);
    QFETCH(bool, repainted);

    Scene scene;
    Dorvane &window = *scene.window;
    QLineEdit *line = window.form->commandEdit;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (served) {
        ScriptedDevice::arrive(command(3, 0, 256, 1));
        window.getCommand();
    }
    if (selected) {
        // A line edit keeps a selection only while it has the focus.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        line->setFocus();
        line->selectAll();
    }
    settle();
    QCOMPARE(line->hasSelectedText(), selected);
    auto *counter = new PaintCounter(line);

    QStringList shownDuringCommand;
    ScriptedDevice::onWrite([&](const QByteArray &) { shownDuringCommand << line->text(); });
    ScriptedDevice::arrive(command(3, 0, 256, 1));
    window.getCommand();
    settle();

    QCOMPARE(shownDuringCommand, QStringList{"Command Off"});
    QCOMPARE(line->text(), QStringLiteral("Command On"));
    QCOMPARE(line->displayText(), QStringLiteral("Command On"));
    QCOMPARE(counter->paints > 0, repainted);
    // Updates are on again: a later change is painted as usual.
    line->setText(QStringLiteral("changed"));
    const int before = counter->paints;
    settle();
    QVERIFY(counter->paints > before);
}

QTEST_MAIN(TestCommandPoll)
#include "tst_command_poll.moc"

void TestCommandPoll::briefLine_data()
{
    QTest::addColumn<bool>("brief");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("writesFail");
    // What the H89 sends on the acknowledgement of a write.
    QTest::addColumn<QByteArray>("onAck");
    QTest::addColumn<QStringList>("exchangeLines");

    const QByteArray read = command(3, 5, 256, 1);
    const QByteArray none;
    QTest::newRow("read of an empty drive")
        << true << read << false << none << QStringList{"PC1 read sector 5, 256 bytes: not loaded"};
    QTest::newRow("reply not sent")
        << true << read << true << none
        << QStringList{"PC1 read sector 5, 256 bytes: not loaded (sending failed)"};
    QTest::newRow("read of the loaded drive") << true << command(3, 2, 512, 0) << false << none
                                              << QStringList{"PC0 read sector 2, 512 bytes: ok"};
    QTest::newRow("write to the loaded drive")
        << true << command(2, 4, 256, 0) << false << sectorPacket('w')
        << QStringList{"PC0 write sector 4: ok"};
    QTest::newRow("write to an unknown unit") << true << command(2, 9, 256, 6) << false << none
                                              << QStringList{"PC6 write sector 9: unknown unit"};
    QTest::newRow("unknown command")
        << true << command(7, 0, 0, 2) << false << none << QStringList{"PC2 command 7: no reply"};
    QTest::newRow("full account") << false << read << false << none << QStringList();
    QTest::newRow("full account, write")
        << false << command(2, 4, 256, 0) << false << sectorPacket('w') << QStringList();
}

void TestCommandPoll::briefLine()
{
    QFETCH(bool, brief);
    QFETCH(QByteArray, packet);
    QFETCH(bool, writesFail);
    QFETCH(QByteArray, onAck);
    QFETCH(QStringList, exchangeLines);

    Scene scene;
    scene.load(0, H89Link::imageBytes(kFullImageBytes));
    scene.window->server.briefAccount = brief;
    // As --brief sets it, and back to the full account whatever the test's end.
    DebugOutput::setBrief(brief);
    const std::shared_ptr<void> fullAgain(nullptr, [](void *) { DebugOutput::setBrief(false); });
    if (writesFail)
        ScriptedDevice::failCall(ScriptedDevice::Write, FT_IO_ERROR);
    if (!onAck.isEmpty()) {
        auto armed = std::make_shared<bool>(true);
        ScriptedDevice::onWrite([armed, onAck](const QByteArray &bytes) {
            if (*armed && bytes == statusOk())
                ScriptedDevice::arrive(onAck);
            *armed = false;
        });
    }
    // Each text the command line is given, from its first: "Command Enabled".
    QSignalSpy commandLine(scene.window->form->commandEdit, &QLineEdit::textChanged);
    DebugCapture capture;
    ScriptedDevice::arrive(packet);
    scene.window->getCommand();

    // The brief account leaves out the "Command Off" that is never shown (the line's repaints
    // are held for the command), and sets "Command On" only when the line shows something else.
    const QList<QList<QVariant>> firstTexts = {{QStringLiteral("Command On")}};
    const QList<QList<QVariant>> fullTexts = {{QStringLiteral("Command Off")},
                                              {QStringLiteral("Command On")}};
    QCOMPARE(commandLine, brief ? firstTexts : fullTexts);

    // The exchange line is the last of the exchange, before polling resumes.
    const QStringList lines = capture.lines();
    QCOMPARE(capture.categoryLines(exchangeAccount().categoryName()), exchangeLines);
    // In brief, the full account's lines are turned off where they are written: none of them
    // reaches the message handler, not even to be dropped there. The full account has them all.
    const QStringList fullAccount = capture.categoryLines("default");
    if (brief) {
        QCOMPARE(fullAccount, QStringList());
        QCOMPARE(lines.last(), exchangeLines.first());
    } else {
        QVERIFY2(fullAccount.size() >= 15, qPrintable(fullAccount.join('|')));
        QCOMPARE(fullAccount.first(), QStringLiteral("GET COMMAND -- OFF"));
        QCOMPARE(fullAccount.last(), QStringLiteral("GET COMMAND -- ON"));
    }

    // The next command leaves the brief account's line as it is.
    commandLine.clear();
    ScriptedDevice::arrive(command(3, 1, 256, 0));
    scene.window->getCommand();
    QCOMPARE(commandLine, brief ? QList<QList<QVariant>>() : fullTexts);
    QCOMPARE(scene.window->form->commandEdit->text(), QStringLiteral("Command On"));
}
