// Thousands of mixed commands from the scripted H89 against loaded images: after each one the
// reply must be exactly what the H89 is owed, and the images must differ from a model only where
// accepted writes landed.
#include <QRandomGenerator>
#include <QTest>

#include <cstring>

#include "debug_capture.h"
#include "h89_link.h"

using namespace H89Link;
using namespace H89Packets;

// Drives the server with a seeded random mix of reads, writes, unknown codes and short packets,
// and predicts the outcome of each one from a model of the drives. For every command, step() first
// works out the owed replies, updating the model if a write should be stored, then queues the
// packet, calls getCommand() once and compares. The images, the model and the server's state carry
// over from one command to the next, so damage done by one command can show up in a later one. A
// tally kept alongside the predictions proves at the end that the mix was broad enough.
class TestServerSequence : public QObject
{
    Q_OBJECT

private slots:
    void mixedCommands();
};

namespace {

constexpr int kCommands = 4000;
constexpr int kSmallImageBytes = 100 * 256;

// What a drive should hold. `buffer` points into the scene's live image and is not owned here;
// `model` is a separate copy as long as the whole buffer, so stray writes past the image's end
// show too.
struct Slot
{
    bool loaded = false;
    int boundary = 0;
    const unsigned char *buffer = nullptr;
    QByteArray model;
};

// Each command adds one to exactly one of these counters, so together they add up to the number of
// commands played.
struct Tally
{
    int readData = 0, readErrors = 0, notLoaded = 0, unknownUnits = 0;
    int writesStored = 0, writesRefused = 0, silent = 0;
};

class Sequence
{
public:
    // Leaves the units in different states: 0 with a full image, 2 with a small one, 1 never
    // loaded and 3 after a failed load.
    explicit Sequence(Scene &scene) : scene(scene)
    {
        addImage(0, imageBytes(kFullImageBytes));
        addImage(2, imageBytes(kSmallImageBytes, 3));
        scene.loadMissing(3);
    }

    // One command from the H89; returns an empty text when all was as owed, else what was not.
    QString step(QRandomGenerator &rng)
    {
        // Only a write's own acknowledgement may set the H89 sending data.
        ScriptedDevice::onWrite(nullptr);
        // Out of 100: 40 reads, 40 writes, 10 unknown codes and 10 short packets.
        const int kind = int(rng.bounded(100));
        const int unit = pickUnit(rng);
        const int sector = pickSector(rng, unit);
        QList<QByteArray> owed;
        QByteArray log; // null: no log file may be written
        QByteArray packet;

        if (kind < 40) {
            static const int sizes[] = {0, 1, 255, 256, 300, 512, 2048, 65535};
            // Three times in four the size comes from the table of edge values, otherwise from the
            // full 16-bit range.
            const int bytes = rng.bounded(4) ? sizes[rng.bounded(8)] : int(rng.bounded(65536));
            packet = command(3, sector, bytes, unit);
            owed = owedForRead(unit, sector, bytes);
        } else if (kind < 80) {
            // The byte count of a write is random because it must not matter: playWrite() is not
            // told it, and the replies owed do not depend on it.
            packet = command(2, sector, int(rng.bounded(65536)), unit);
            owed = playWrite(rng, unit, sector, log);
        } else if (kind < 90) {
            int code = int(rng.bounded(256));
            // Codes 2 and 3 are the real write and read, which would be answered; 7 stands in so
            // that silence is what is owed.
            if (code == 2 || code == 3)
                code = 7;
            packet = command(code, sector, int(rng.bounded(65536)), unit);
            ++tally.silent;
        } else {
            // 2 to 11 random bytes, fewer than a whole command. No reply is owed, yet the bytes
            // must still be taken off the queue.
            for (int n = 2 + int(rng.bounded(10)); n > 0; --n)
                packet.append(char(rng.bounded(256)));
            ++tally.silent;
        }

        // A log left by an earlier refused write would otherwise be taken for this command's.
        QFile::remove("logfile.dat");
        ScriptedDevice::clearWrites();
        capture.clear();
        ScriptedDevice::arrive(packet);
        scene.window->getCommand();

        if (ScriptedDevice::writes() != owed)
            return QStringLiteral("packet %1: %2 replies, %3 owed")
                .arg(QString::fromLatin1(packet.toHex(' ')))
                .arg(ScriptedDevice::writes().size())
                .arg(owed.size());
        // Bytes left over would be read as the start of the next command.
        if (ScriptedDevice::pending() != 0)
            return QStringLiteral("%1 bytes left queued").arg(ScriptedDevice::pending());
        if (!scene.window->server.commandEnabled)
            return QStringLiteral("polling left off");
        // A null and an empty QByteArray compare equal, so the file's existence is checked
        // separately: null means no file, empty means a file of no bytes.
        if (QFile::exists("logfile.dat") != !log.isNull() || logFile() != log)
            return QStringLiteral("logfile.dat holds %1 bytes").arg(logFile().size());
        for (int n = 0; n < kDriveSlots; ++n)
            if (drives[n].loaded &&
                std::memcmp(drives[n].buffer, drives[n].model.constData(), kImageCapacity) != 0)
                return QStringLiteral("image %1 differs from its model").arg(n);
        return QString();
    }

    Tally tally;

private:
    void addImage(int n, const QByteArray &bytes)
    {
        drives[n].buffer = scene.load(n, bytes);
        drives[n].loaded = true;
        drives[n].boundary = int(bytes.size());
        drives[n].model = bytes;
        drives[n].model.append(QByteArray(kImageCapacity - bytes.size(), '\0'));
    }

    // Unit 0 comes up 4 times in 10, unit 2 twice, and 1, 3 and 9 once each; the -1 entry turns
    // into a random unit from 4 to 255.
    static int pickUnit(QRandomGenerator &rng)
    {
        static const int units[] = {0, 0, 0, 0, 2, 2, 1, 3, 9, -1};
        const int unit = units[rng.bounded(10)];
        return unit >= 0 ? unit : 4 + int(rng.bounded(252));
    }

    int pickSector(QRandomGenerator &rng, int unit) const
    {
        // The range check on `unit` must come first, as it guards the index. For a unit without an
        // image the sector has no effect on the reply.
        const int sectors = unit < kDriveSlots && drives[unit].loaded ? drives[unit].boundary / 256
                                                                      : kFullImageSectors;
        const int r = int(rng.bounded(10));
        // Includes the sector starting right at the image's end, which is still accepted.
        if (r < 6)
            return int(rng.bounded(sectors + 1));
        // Two sectors either side of the boundary: for the 100-sector image 98 to 102, of which
        // 101 and 102 are refused.
        if (r < 8)
            return sectors - 2 + int(rng.bounded(5));
        return int(rng.bounded(65536));
    }

    // The replies owed when the unit alone settles the matter; an empty list means the drive is
    // loaded and the caller must go on to judge the sector.
    QList<QByteArray> owedForUnit(int unit)
    {
        if (unit >= kDriveSlots) {
            ++tally.unknownUnits;
            return {statusUnknownUnit()};
        }
        if (!drives[unit].loaded) {
            ++tally.notLoaded;
            return {statusNotLoaded()};
        }
        return {};
    }

    QList<QByteArray> owedForRead(int unit, int sector, int bytes)
    {
        QList<QByteArray> owed = owedForUnit(unit);
        if (!owed.isEmpty())
            return owed;
        const Slot &slot = drives[unit];
        const qint64 start = qint64(sector) * 256;
        // Two separate limits: the start may equal the image's boundary but not pass it, and the
        // end is held only to the buffer's capacity. On the small image sector 100 starts at 25600
        // and passes, while 101 starts at 25856 and fails.
        if (start > slot.boundary || start + bytes > kImageCapacity) {
            ++tally.readErrors;
            return {statusReadError()};
        }
        ++tally.readData;
        return {statusOk(), readDataPacket(bytes, slot.model.mid(int(start), bytes))};
    }

    // Sets up what the H89 sends after the acknowledgement and returns the replies it is owed.
    QList<QByteArray> playWrite(QRandomGenerator &rng, int unit, int sector, QByteArray &log)
    {
        QByteArray data;
        // 60 in 100 packets are whole at 259 bytes, 15 are cut short, 5 are missing altogether and
        // 20 are too long, by 1 to 1000 bytes.
        const int variant = int(rng.bounded(100));
        int length = 259;
        if (variant >= 60 && variant < 75)
            length = 3 + int(rng.bounded(256)); // 3 to 258: a packet cut short
        else if (variant >= 75 && variant < 80)
            length = 0;
        else if (variant >= 80)
            length = 260 + int(rng.bounded(1000));
        for (int i = 0; i < length; ++i)
            data.append(char(rng.bounded(256)));

        // A whole packet may come in two pieces, the second while the wait is on; an incomplete
        // one is all there when the wait starts, so a wait of no length settles it.
        const int split = length == 259 && rng.bounded(2) ? 1 + int(rng.bounded(258)) : length;
        const int queries = 1 + int(rng.bounded(30));
        scene.window->server.sectorDataWaitMs = length == 259 ? kSectorDataWaitMs : 0;
        // The reply after a stored write is the same statusOk() as the acknowledgement, so without
        // this flag the data would be sent twice. The handler runs after this function has
        // returned, hence the shared pointer and the captures by value.
        auto armed = std::make_shared<bool>(true);
        ScriptedDevice::onWrite([armed, data, split, queries](const QByteArray &bytes) {
            if (!*armed || bytes != statusOk())
                return;
            *armed = false;
            ScriptedDevice::arrive(data.left(split));
            if (split < data.size())
                ScriptedDevice::arriveAfterQueries(queries, data.mid(split));
        });

        QList<QByteArray> owed = owedForUnit(unit);
        if (!owed.isEmpty())
            return owed;
        Slot &slot = drives[unit];
        const qint64 start = qint64(sector) * 256;
        if (length == 259 && start <= slot.boundary && start + 256 <= kImageCapacity) {
            // The model changes before the command is played; step() compares the two afterwards.
            // Only the 256 bytes after the first two are stored, and the random bytes around them
            // do not affect acceptance.
            slot.model.replace(int(start), 256, data.mid(2, 256));
            ++tally.writesStored;
            return {statusOk(), statusOk()};
        }
        ++tally.writesRefused;
        // Starting from "" keeps the log non-null even when no data came, so an empty log file is
        // still expected. Of an overlong packet only the first 259 bytes are logged.
        log = QByteArray("").append(data.left(259));
        return {statusOk(), statusWriteError()};
    }

    Scene &scene;
    Slot drives[kDriveSlots];
    DebugCapture capture;
};

} // namespace

void TestServerSequence::mixedCommands()
{
    Scene scene;
    Sequence sequence(scene);
    // The fixed seed repeats the same commands on every run, so a reported command number can be
    // reached again.
    QRandomGenerator rng(0x48383944u);
    for (int i = 0; i < kCommands; ++i) {
        // QFAIL only returns from the function it stands in, so step() hands its finding back as
        // text and the loop stops here, before later commands run on a broken state.
        const QString fault = sequence.step(rng);
        if (!fault.isEmpty())
            QFAIL(qPrintable(QStringLiteral("command %1: %2").arg(i).arg(fault)));
    }

    // The mix must really have reached every kind of answer.
    const Tally &t = sequence.tally;
    qInfo("%d reads with data, %d read errors, %d not loaded, %d unknown units, %d writes "
          "stored, %d refused, %d unanswered",
          t.readData, t.readErrors, t.notLoaded, t.unknownUnits, t.writesStored, t.writesRefused,
          t.silent);
    // The floors lie well below what the mix should give: about 800 of the 4000 commands go
    // unanswered, against the 200 asked for. Changing the odds or kCommands may mean changing
    // them.
    QVERIFY(t.readData > 200);
    QVERIFY(t.readErrors > 50);
    QVERIFY(t.notLoaded > 50);
    QVERIFY(t.unknownUnits > 50);
    QVERIFY(t.writesStored > 200);
    QVERIFY(t.writesRefused > 200);
    QVERIFY(t.silent > 200);
}

QTEST_MAIN(TestServerSequence)
#include "tst_server_sequence.moc"
