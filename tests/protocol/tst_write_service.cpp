// The write-sector service: the acknowledgement, the H89's sector data arriving (or not), what
// lands in the image, the second reply and "logfile.dat".
#include <QDir>
#include <QTest>

#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug_capture.h"
#include "h89_link.h"

using namespace H89Link;
using namespace H89Packets;

class TestWriteService : public QObject
{
    Q_OBJECT

private slots:
    void writes_data();
    void writes();
    void waitSleepsBetweenLooks_data();
    void waitSleepsBetweenLooks();
    void droppedBeforeAcknowledgement_data();
    void droppedBeforeAcknowledgement();
    void writeProtected_data();
    void writeProtected();
    void twoFailedWritesInARow();
    void logFileCannotBeOpened_data();
    void logFileCannotBeOpened();
};

static QString announced(int unit)
{
    return QStringLiteral("\nCalling getSector() with Unit Number  %1").arg(unit);
}

static const QString kVerified =
    QStringLiteral("\tVerified device status, affirmed deviceOpen = true --  true");

// The lines of an exchange that got as far as the wait: `outcome` follows the "Wait over" line.
static QStringList exchange(int unit, int sector, int status, int queued,
                            const QStringList &outcome)
{
    QStringList lines{
        announced(unit), "\t\trequested image is loaded",
        QStringLiteral("\tSent Ack, Ready to copy\n\tSector Number: %1 to be written to image")
            .arg(sector),
        "Waiting for sector data from H89",
        QStringLiteral("\tWait over, ftStatus = %1, RxBytes = %2").arg(status).arg(queued)};
    return lines << outcome << kVerified;
}

static QStringList stored()
{
    return {"\tmemcpy done, ergo Write OK, 259 bytes "};
}

static QStringList refused(int logged)
{
    return {QStringLiteral("Dorvane(): log disk file opened and %1 bytes written").arg(logged),
            "\tWrite Error"};
}

// A refusal of data that was not one whole packet: the link is then read until it is quiet.
static QStringList refusedAndResynced(int logged, int discarded)
{
    return refused(logged) << QStringLiteral(
                                  "resynchronise(): %1 bytes discarded, the link quiet for 50 ms")
                                  .arg(discarded);
}

// The H89's side of the exchange: what it sends once it has the acknowledgement.
struct H89Sends
{
    H89Sends(const QByteArray &onAck = {}, int laterQueries = 0, const QByteArray &later = {},
             bool queueQueryFails = false, int laterMs = -1, bool lookBehindFails = false)
        : onAck(onAck), laterQueries(laterQueries), later(later), queueQueryFails(queueQueryFails),
          laterMs(laterMs), lookBehindFails(lookBehindFails)
    {
    }

    QByteArray onAck;
    int laterQueries;
    QByteArray later;
    bool queueQueryFails;
    int laterMs; // >= 0: `later` arrives this many ms after the ack instead, on the link's clock
    bool
        lookBehindFails; // the query after the packet's read fails, the one that ended the wait not
};

// Plays the H89 for one exchange: on the first acknowledgement, the data starts to arrive.
static void answerAcknowledgement(const H89Sends &sends)
{
    auto armed = std::make_shared<bool>(true);
    ScriptedDevice::onWrite([armed, sends](const QByteArray &bytes) {
        if (!*armed || bytes != statusOk())
            return;
        *armed = false;
        ScriptedDevice::arrive(sends.onAck);
        if (!sends.later.isEmpty() && sends.laterMs >= 0)
            ScriptedDevice::arriveAfterMs(sends.laterMs, sends.later);
        else if (!sends.later.isEmpty())
            ScriptedDevice::arriveAfterQueries(sends.laterQueries, sends.later);
        if (sends.queueQueryFails)
            ScriptedDevice::failCall(ScriptedDevice::GetQueueStatus, FT_IO_ERROR, 1);
        if (sends.lookBehindFails)
            ScriptedDevice::failCallAfter(ScriptedDevice::GetQueueStatus, 1, FT_IO_ERROR);
    });
}

Q_DECLARE_METATYPE(H89Sends)

void TestWriteService::writes_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("sector");
    QTest::addColumn<H89Sends>("sends");
    QTest::addColumn<int>("waitMs"); // -1: the window's own limit
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<bool>("isStored");
    QTest::addColumn<QByteArray>("log"); // null: no log file written
    QTest::addColumn<int>("pendingAfter");
    QTest::addColumn<QStringList>("lines");

    const QByteArray packet = sectorPacket(char(0x40));
    const QList<QByteArray> accepted{statusOk(), statusOk()};
    const QList<QByteArray> failed{statusOk(), statusWriteError()};
    const int last = kFullImageSectors;
    const int shortWait = 20;

    QTest::newRow("unit 5") << 5 << 3 << H89Sends{packet} << -1
                            << QList<QByteArray>{statusUnknownUnit()} << false << QByteArray() << 0
                            << QStringList{announced(5), "Unknown Unit Number:   5"};
    QTest::newRow("unit 1 not loaded")
        << 1 << 3 << H89Sends{packet} << -1 << QList<QByteArray>{statusNotLoaded()} << false
        << QByteArray() << 0 << QStringList{announced(1)};
    QTest::newRow("unit 3 whose load failed")
        << 3 << 3 << H89Sends{packet} << -1 << QList<QByteArray>{statusNotLoaded()} << false
        << QByteArray() << 0 << QStringList{announced(3), "\t\trequested image is NOT loaded"};
    QTest::newRow("unit 0, sector 3, stored")
        << 0 << 3 << H89Sends{{}, 5, packet} << -1 << accepted << true << QByteArray() << 0
        << exchange(0, 3, 0, 259, stored());
    QTest::newRow("packet arriving in two pieces")
        << 0 << 3 << H89Sends{packet.left(100), 40, packet.mid(100)} << -1 << accepted << true
        << QByteArray() << 0 << exchange(0, 3, 0, 259, stored());
    QTest::newRow("sector at the boundary, stored")
        << 0 << last << H89Sends{packet} << -1 << accepted << true << QByteArray() << 0
        << exchange(0, last, 0, 259, stored());
    QTest::newRow("sector beyond the boundary")
        << 0 << last + 1 << H89Sends{packet} << -1 << failed << false << packet << 0
        << exchange(0, last + 1, 0, 259,
                    QStringList{"Attempted WRITE access beyond image boundry: attempted 737792, "
                                "boundary 737536"}
                        << refused(259));
    QTest::newRow("3 bytes arriving")
        << 0 << 3 << H89Sends{packet.left(3)} << shortWait << failed << false << packet.left(3) << 0
        << exchange(0, 3, 0, 3, refusedAndResynced(3, 0));
    QTest::newRow("100 bytes arriving")
        << 0 << 3 << H89Sends{packet.left(100)} << shortWait << failed << false << packet.left(100)
        << 0 << exchange(0, 3, 0, 100, refusedAndResynced(100, 0));
    QTest::newRow("nothing arriving within the limit")
        << 0 << 3 << H89Sends{} << shortWait << failed << false << QByteArray("") << 0
        << exchange(0, 3, 0, 0, refusedAndResynced(0, 0));
    QTest::newRow("nothing arriving, a negative limit taken as none")
        << 0 << 3 << H89Sends{} << -5 << failed << false << QByteArray("") << 0
        << exchange(0, 3, 0, 0, refusedAndResynced(0, 0));
    QTest::newRow("more than 259 queued")
        << 0 << 3 << H89Sends{packet + QByteArray(41, char(0xee))} << -1 << failed << false
        << packet << 0 << exchange(0, 3, 0, 300, refusedAndResynced(259, 41));
    QTest::newRow("several sectors queued")
        << 0 << 3 << H89Sends{packet + packet + packet + packet + packet} << -1 << failed << false
        << packet << 0 << exchange(0, 3, 0, 5 * 259, refusedAndResynced(259, 4 * 259));
    // The H89 writes its packet out in one go: a pause inside it means a byte was lost and the
    // rest came from its next packet. Queries take 0.1 ms, so 150 of them make a pause of 15 ms.
    QTest::newRow("pause of 15 ms inside the packet, stored")
        << 0 << 3 << H89Sends{packet.left(258), 150, packet.right(1)} << -1 << accepted << true
        << QByteArray() << 0 << exchange(0, 3, 0, 259, stored());
    QTest::newRow("pause of 30 ms before its last byte")
        << 0 << 3 << H89Sends{packet.left(258), 300, packet.right(1)} << -1 << failed << false
        << packet << 0
        << exchange(0, 3, 0, 259,
                    QStringList{"getSector(): sector data refused, a pause of 30 ms inside it"}
                        << refusedAndResynced(259, 0));
    // Three queries after the ack: the one that ends the wait, then the look behind the packet.
    QTest::newRow("bytes arriving behind the packet")
        << 0 << 3 << H89Sends{packet, 3, QByteArray(7, char(0x0c))} << -1 << failed << false
        << packet << 0
        << exchange(0, 3, 0, 259,
                    QStringList{"getSector(): sector data refused, 7 bytes arrived behind it"}
                        << refusedAndResynced(259, 7));
    // Unchecked is not in step: the whole packet is refused all the same.
    QTest::newRow("queue behind the packet cannot be checked")
        << 0 << 3 << H89Sends{packet, 0, {}, false, -1, true} << -1 << failed << false << packet
        << 0
        << exchange(0, 3, 0, 259,
                    QStringList{"getSector(): sector data refused, the queue behind it could not "
                                "be checked, error 4"}
                        << refusedAndResynced(259, 0));
    QTest::newRow("rest of the packet after the wait")
        << 0 << 3 << H89Sends{packet.left(100), 0, packet.mid(100), false, 30} << shortWait
        << failed << false << packet.left(100) << 0
        << exchange(0, 3, 0, 100, refusedAndResynced(100, 159));
    // A failed query ends the wait with nothing read; what the H89 sent meanwhile may be its
    // data or anything else, and is dropped until the link is quiet.
    QTest::newRow("queue query fails")
        << 0 << 3 << H89Sends{packet, 0, {}, true} << -1 << failed << false << QByteArray("") << 0
        << exchange(0, 3, 4, 0, refusedAndResynced(0, 259));
}

void TestWriteService::writes()
{
    QFETCH(int, unit);
    QFETCH(int, sector);
    QFETCH(H89Sends, sends);
    QFETCH(int, waitMs);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(bool, isStored);
    QFETCH(QByteArray, log);
    QFETCH(int, pendingAfter);
    QFETCH(QStringList, lines);

    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    scene.loadMissing(3);
    QByteArray expected(reinterpret_cast<const char *>(buffer), kImageCapacity);
    if (isStored)
        expected.replace(sector * 256, 256, (sends.onAck + sends.later).mid(2, 256));
    if (waitMs != -1)
        scene.window->server.sectorDataWaitMs = waitMs;
    answerAcknowledgement(sends);

    DebugCapture capture;
    ScriptedDevice::arrive(command(2, sector, 256, unit));
    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(), replies);
    QCOMPARE(serviceLines(capture.lines(), "\nCalling getSector()", "Returned from getSector()"),
             lines);
    QVERIFY(std::memcmp(buffer, expected.constData(), kImageCapacity) == 0);
    QCOMPARE(QFile::exists("logfile.dat"), !log.isNull());
    QCOMPARE(logFile(), log);
    QCOMPARE(ScriptedDevice::pending(), pendingAfter);
    QVERIFY(scene.window->link.deviceOpen);
}

void TestWriteService::waitSleepsBetweenLooks_data()
{
    // The packet comes in equal pieces (the last takes the rest), each at its time after the
    // acknowledgement on the link's clock. The wait looks again only when bytes have come or its
    // limit is up, so the looks at the queue until the second reply stay few (the last one is
    // the look behind the packet), where asking in a loop would look every 0.1 ms; and the reply
    // goes out when the packet is whole, or when the limit is up, never later.
    QTest::addColumn<QList<int>>("piecesAtMs");
    QTest::addColumn<int>("waitMs"); // -1: the window's own limit
    QTest::addColumn<bool>("waitTaken");
    QTest::addColumn<bool>("isStored");
    QTest::addColumn<int>("replyAtMs");
    QTest::addColumn<int>("maxLooks"); // -1: unbounded
    QTest::addColumn<QStringList>("refusal");

    QTest::newRow("packet in three pieces, stored")
        << QList<int>{1, 3, 5} << -1 << true << true << 5 << 5 << QStringList();
    QTest::newRow("pause of 15 ms inside the packet, stored")
        << QList<int>{1, 16} << -1 << true << true << 16 << 4 << QStringList();
    QTest::newRow("pause of 30 ms inside the packet, refused")
        << QList<int>{1, 31} << -1 << true << false << 31 << 4
        << QStringList{"getSector(): sector data refused, a pause of 30 ms inside it"};
    QTest::newRow("nothing arriving within the limit")
        << QList<int>() << 20 << true << false << 20 << 2 << QStringList();
    // Half the packet is read and refused at the limit, then the look behind it.
    QTest::newRow("rest of the packet after the limit")
        << QList<int>{1, 30} << 20 << true << false << 20 << 4 << QStringList();
    // A driver without the wait is asked again and again, as before; the data still lands.
    QTest::newRow("driver that cannot wait, stored")
        << QList<int>{1, 3, 5} << -1 << false << true << 5 << -1 << QStringList();
}

void TestWriteService::waitSleepsBetweenLooks()
{
    QFETCH(QList<int>, piecesAtMs);
    QFETCH(int, waitMs);
    QFETCH(bool, waitTaken);
    QFETCH(bool, isStored);
    QFETCH(int, replyAtMs);
    QFETCH(int, maxLooks);
    QFETCH(QStringList, refusal);

    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    QByteArray expected(reinterpret_cast<const char *>(buffer), kImageCapacity);
    const QByteArray packet = sectorPacket(char(0x5a));
    if (isStored)
        expected.replace(3 * 256, 256, packet.mid(2, 256));
    if (waitMs != -1)
        scene.window->server.sectorDataWaitMs = waitMs;
    if (!waitTaken)
        ScriptedDevice::failCall(ScriptedDevice::WaitForArrival, FT_NOT_SUPPORTED);

    // What the H89's side saw: when the acknowledgement and the reply went out, and how often
    // the queue was looked at in between.
    struct Seen
    {
        qint64 ackAt = -1;
        qint64 replyAt = -1;
        int looks = -1;
    };
    const auto seen = std::make_shared<Seen>();
    ScriptedDevice::onWrite([seen, piecesAtMs, packet](const QByteArray &) {
        if (seen->replyAt >= 0)
            return;
        if (seen->ackAt >= 0) {
            seen->replyAt = ScriptedDevice::nowMs() - seen->ackAt;
            seen->looks = ScriptedDevice::calls(ScriptedDevice::GetQueueStatus);
            return;
        }
        seen->ackAt = ScriptedDevice::nowMs();
        ScriptedDevice::clearCalls();
        const int size = piecesAtMs.isEmpty() ? 0 : int(packet.size() / piecesAtMs.size());
        for (int i = 0; i < piecesAtMs.size(); ++i) {
            const bool last = i == piecesAtMs.size() - 1;
            ScriptedDevice::arriveAfterMs(piecesAtMs[i], packet.mid(i * size, last ? -1 : size));
        }
    });

    DebugCapture capture;
    ScriptedDevice::arrive(command(2, 3, 256, 0));
    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(),
             (QList<QByteArray>{statusOk(), isStored ? statusOk() : statusWriteError()}));
    QVERIFY(std::memcmp(buffer, expected.constData(), kImageCapacity) == 0);
    // The clock reads whole milliseconds, and the acknowledgement went out inside one.
    QVERIFY2(seen->replyAt >= replyAtMs && seen->replyAt <= replyAtMs + 1,
             qPrintable(QString::number(seen->replyAt)));
    if (maxLooks >= 0)
        QVERIFY2(seen->looks <= maxLooks, qPrintable(QString::number(seen->looks)));
    for (const QString &line : refusal)
        QVERIFY2(capture.lines().contains(line), qPrintable(line));
}

void TestWriteService::droppedBeforeAcknowledgement_data()
{
    QTest::addColumn<bool>("queryFails");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("bytes behind the command")
        << false
        << QStringList{"getSector(): write dropped, 5 bytes arrived behind the command",
                       "resynchronise(): 5 bytes discarded, the link quiet for 50 ms"};
    QTest::newRow("queue cannot be checked")
        << true
        << QStringList{"getSector(): write dropped, the queue could not be checked, error 4",
                       "resynchronise(): 0 bytes discarded, the link quiet for 50 ms"};
}

// A look at the queue just before the acknowledgement that finds bytes the poll's look did not
// see, or that fails: the command was not the H89's whole command, and acknowledged, it would
// have what follows stored as a sector.
void TestWriteService::droppedBeforeAcknowledgement()
{
    QFETCH(bool, queryFails);
    QFETCH(QStringList, lines);

    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    const QByteArray before(reinterpret_cast<const char *>(buffer), kImageCapacity);
    answerAcknowledgement(H89Sends(sectorPacket(char(0x40))));
    DebugCapture capture;
    ScriptedDevice::arrive(command(2, 3, 256, 0));
    // The poll's status query and its look behind the command come first.
    if (queryFails)
        ScriptedDevice::failCallAfter(ScriptedDevice::GetQueueStatus, 1, FT_IO_ERROR, 1);
    else
        ScriptedDevice::arriveAfterQueries(3, QByteArray(5, char(0x02)));

    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(), QList<QByteArray>());
    QCOMPARE(serviceLines(capture.lines(), "\nCalling getSector()", "Returned from getSector()"),
             QStringList({announced(0), "\t\trequested image is loaded"}) << lines);
    QVERIFY(std::memcmp(buffer, before.constData(), kImageCapacity) == 0);
    QCOMPARE(ScriptedDevice::pending(), 0);
    QVERIFY(!QFile::exists("logfile.dat"));
}

void TestWriteService::writeProtected_data()
{
    QTest::addColumn<int>("protectedUnit");
    QTest::addColumn<int>("unit");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<bool>("isStored");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("protected unit 0")
        << 0 << 0 << QList<QByteArray>{statusWriteError()} << false
        << QStringList{announced(0), "\t\trequested image is loaded",
                       "getSector(): unit 0 is write protected, write refused"};
    // The drive has no disk to protect: it is answered as empty, as any write to it is.
    QTest::newRow("protected unit 1, empty")
        << 1 << 1 << QList<QByteArray>{statusNotLoaded()} << false << QStringList{announced(1)};
    QTest::newRow("protected unit 3 whose load failed")
        << 3 << 3 << QList<QByteArray>{statusNotLoaded()} << false
        << QStringList{announced(3), "\t\trequested image is NOT loaded"};
    QTest::newRow("unit 0 beside protected unit 2")
        << 2 << 0 << QList<QByteArray>{statusOk(), statusOk()} << true
        << exchange(0, 3, 0, 259, stored());
}

void TestWriteService::writeProtected()
{
    QFETCH(int, protectedUnit);
    QFETCH(int, unit);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(bool, isStored);
    QFETCH(QStringList, lines);

    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    scene.loadMissing(3);
    scene.window->drives.writeProtected[protectedUnit] = true;
    const QByteArray packet = sectorPacket(char(0x40));
    QByteArray expected(reinterpret_cast<const char *>(buffer), kImageCapacity);
    if (isStored)
        expected.replace(3 * 256, 256, packet.mid(2, 256));
    // The H89 sends its data only on the acknowledgement.
    answerAcknowledgement(H89Sends(packet));

    DebugCapture capture;
    ScriptedDevice::arrive(command(2, 3, 256, unit));
    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(), replies);
    QCOMPARE(serviceLines(capture.lines(), "\nCalling getSector()", "Returned from getSector()"),
             lines);
    QVERIFY(std::memcmp(buffer, expected.constData(), kImageCapacity) == 0);
    QVERIFY(!QFile::exists("logfile.dat"));
    QCOMPARE(ScriptedDevice::pending(), 0);
    // Refused without waiting for data that cannot come: the only queue queries are the looks
    // behind the command, one by the poll and one before the answer of a loaded drive.
    if (!isStored)
        QVERIFY(ScriptedDevice::calls(ScriptedDevice::GetQueueStatus) <= 2);
}

void TestWriteService::twoFailedWritesInARow()
{
    Scene scene;
    const unsigned char *buffer = scene.load(0, imageBytes(kFullImageBytes));
    const QByteArray before(reinterpret_cast<const char *>(buffer), kImageCapacity);
    scene.window->server.sectorDataWaitMs = 20;
    DebugCapture capture;

    const QByteArray first = sectorPacket(char(0x10));
    answerAcknowledgement(H89Sends(first));
    ScriptedDevice::arrive(command(2, kFullImageSectors + 1, 256, 0));
    scene.window->getCommand();
    QCOMPARE(logFile(), first);

    const QByteArray second(100, char(0x77));
    answerAcknowledgement(H89Sends(second));
    ScriptedDevice::arrive(command(2, 3, 256, 0));
    scene.window->getCommand();

    QCOMPARE(ScriptedDevice::writes(),
             (QList<QByteArray>{statusOk(), statusWriteError(), statusOk(), statusWriteError()}));
    QCOMPARE(logFile(), second);
    QVERIFY(std::memcmp(buffer, before.constData(), kImageCapacity) == 0);
}

void TestWriteService::logFileCannotBeOpened_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("a folder") << QStringLiteral("folder");
    // Opened for writing, a FIFO with a reader would take the bytes, and without one an open that
    // blocks would hold up the exchange.
    QTest::newRow("a FIFO being read") << QStringLiteral("fifo");
    // A second name of another file, which a write would truncate.
    QTest::newRow("a hard link") << QStringLiteral("hard link");
}

void TestWriteService::logFileCannotBeOpened()
{
    QFETCH(QString, planted);
    Scene scene;
    scene.load(0, imageBytes(kFullImageBytes));
    const QByteArray victimBytes("the victim's own bytes\n");
    int reader = -1;
    if (planted == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir("logfile.dat"));
    } else if (planted == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo("logfile.dat", 0600), 0);
        reader = ::open("logfile.dat", O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    } else {
        QFile victim(QStringLiteral("victim"));
        QVERIFY(victim.open(QIODevice::WriteOnly) && victim.write(victimBytes) > 0);
        victim.close();
        QCOMPARE(::link("victim", "logfile.dat"), 0);
    }
    answerAcknowledgement(H89Sends(sectorPacket(char(0x10))));
    DebugCapture capture;
    ScriptedDevice::arrive(command(2, kFullImageSectors + 1, 256, 0));
    scene.window->getCommand();
    char drained[512];
    const bool fifoWritten = reader >= 0 && ::read(reader, drained, sizeof drained) > 0;
    if (reader >= 0)
        ::close(reader);
    QDir().rmdir("logfile.dat");
    QFile::remove("logfile.dat");

    // The exchange goes on to its end all the same.
    QCOMPARE(ScriptedDevice::writes(), (QList<QByteArray>{statusOk(), statusWriteError()}));
    const QStringList lines =
        serviceLines(capture.lines(), "\nCalling getSector()", "Returned from getSector()");
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{"Dorvane(): Could not open log disk file for write", "\tWrite Error",
                          kVerified}));
    QVERIFY(!fifoWritten);
    if (planted == QLatin1String("hard link")) {
        QFile victim(QStringLiteral("victim"));
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), victimBytes);
    }
}

QTEST_MAIN(TestWriteService)
#include "tst_write_service.moc"
