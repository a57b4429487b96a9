// libFuzzer target: arbitrary bytes as the H89's side of the link, served by the real window's
// command poll over the scripted device, with images in units 0 and 2 and units 1 and 3 empty.
//
// An input is a list of ticks; each tick is
//     n (1 byte), n bytes        that wait in the receive queue before the poll,
//     a (2 bytes, little-endian), a bytes that the H89 sends in reaction to the program's first
//                                 write of that tick (the sector data after a write's ack),
// and a truncated tick takes what is left. After the last tick the poll runs until the queue is
// empty, so every byte the H89 sent is served. Beside the sanitizers, every tick is checked
// against an independent model of the link: the exact replies (with their call boundaries), the
// bytes taken from the queue, the image contents, "logfile.dat", and the files in the working
// folder. Any difference aborts, which libFuzzer reports as a finding.
//
// An input whose first byte is 0xff instead plays the H89 faithfully over a link that loses
// bytes, holds them up and fails driver calls (playH89 below, and fuzz/README.md), checked
// against what the H89 sent: nothing stored where it did not ask, no confirmation of a write
// that is not in the image, no answer to a command it never sent.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/dorvane.h"
#include "fuzz_application.h"
#include "h89_player.h"
#include "scripted_device.h"

namespace {

constexpr int kMaxTicks = 64;
constexpr int kMaxReactionBytes = 600;
// Unit 0 holds a full-size image (a read can run past its buffer), unit 2 a small one (sectors
// beyond its boundary are easy to reach).
constexpr int kLoadedUnits[] = {0, 2};
constexpr int kImageBytes[] = {kMaxImageFileBytes, 102400};

struct Unit
{
    int number;
    int boundary;
    const unsigned char *buffer; // the image's whole buffer, kImageCapacity bytes
    std::vector<unsigned char> initial;
    std::vector<unsigned char> model;
    std::vector<int> dirty; // offsets of the sectors accepted writes changed in this input
};

struct Harness
{
    QTemporaryDir dir;
    QStringList expectedFiles;
    Dorvane *window = nullptr;
    std::vector<Unit> units;
    QByteArray replies[5];
    QByteArray reaction;
    bool reactionDue = false;
    bool reactionDelivered = false;
};

Harness *h = nullptr;

[[noreturn]] void fail(const char *what, const QByteArray &detail = QByteArray())
{
    std::fprintf(stderr, "\n*** H89 link check failed: %s %s\n", what,
                 detail.isEmpty() ? "" : detail.toHex(' ').constData());
    std::fflush(stderr);
    std::abort();
}

void check(bool ok, const char *what, const QByteArray &detail = QByteArray())
{
    if (!ok)
        fail(what, detail);
}

// Only Qt's own warnings are worth seeing; the running account would drown the fuzzer.
void messages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    static const bool all = qEnvironmentVariableIntValue("DORVANE_FUZZ_VERBOSE") > 1;
    if (type != QtDebugMsg || all)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

QByteArray reply(unsigned char code, unsigned char flag)
{
    QByteArray bytes(kStatusReplySize, '\0');
    bytes[0] = char(12);
    bytes[2] = char(code);
    bytes[11] = char(flag);
    return bytes;
}

enum Reply { Ok, NotLoaded, WriteError, ReadError, UnknownUnit };

QByteArray imageFile(int size, unsigned seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed * 17 + i / 256) & 0xff);
    const int sectors = size / kImageSectorSize;
    bytes[kLabelVolumeNumberOffset] = char(seed);
    bytes[kLabelVolumeSizeOffset] = char(sectors & 0xff);
    bytes[kLabelVolumeSizeOffset + 1] = char(sectors >> 8);
    bytes[kLabelSectorsPerTrackOffset] = char(10);
    return bytes;
}

Unit *unitFor(int number)
{
    for (Unit &unit : h->units)
        if (unit.number == number)
            return &unit;
    return nullptr;
}

// (Re)opens the one scripted device: a fresh device has an empty queue and no schedules, so every
// input starts on a quiet link and replays alone exactly as it ran in the campaign.
void openLink()
{
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({QByteArrayLiteral("FUZZ")});
    ScriptedDevice::onWrite([](const QByteArray &) {
        if (h->reactionDue) {
            h->reactionDue = false;
            h->reactionDelivered = true;
            ScriptedDevice::arrive(h->reaction);
        }
    });
    h->window->selectDevice(0);
    h->window->link.pollTimer->stop(); // the open starts it; every poll is the fuzzer's own
    check(h->window->link.deviceOpen, "the scripted device did not open");
    // The link of the input before may have been left out of step; this one starts in step.
    h->window->server.resyncPending = false;
}

struct Expected
{
    QList<QByteArray> writes;
    int consumed = 0;
    bool logged = false;
    QByteArray log;
};

// What the program must do with the queue `queued` at the start of a tick, when `reaction`
// arrives after its first write; accepted writes are applied to the model.
Expected model(const QByteArray &queued, const QByteArray &reaction)
{
    Expected e;
    if (queued.isEmpty())
        return e;
    // A byte alone is dropped; a short packet too, and the link then read until it is quiet,
    // which here takes nothing more since every byte of the tick is already queued.
    const int read = std::min<int>(kCommandPacketSize, int(queued.size()));
    e.consumed = read;
    if (read < kCommandPacketSize)
        return e;

    const auto *p = reinterpret_cast<const unsigned char *>(queued.constData());
    const int code = p[2];
    const int sector = p[3] | p[4] << 8;
    const int bytes = p[5] | p[6] << 8;
    const int number = p[7];
    const qint64 offset = qint64(sector) * kImageSectorSize;
    Unit *unit = unitFor(number);

    // The H89 sends nothing behind a command: bytes queued behind it mean it is not one of the
    // H89's commands. Whatever its code, it is left unanswered and everything queued with it
    // dropped.
    if (queued.size() > kCommandPacketSize) {
        e.consumed = int(queued.size());
        return e;
    }
    if (code != kCommandReadSector && code != kCommandWriteSector)
        return e; // unknown command: no answer at all
    if (number >= kDriveSlots) {
        e.writes = {h->replies[UnknownUnit]};
        return e;
    }
    if (!unit) {
        e.writes = {h->replies[NotLoaded]};
        return e;
    }

    if (code == kCommandReadSector) {
        if (offset > unit->boundary || offset + bytes > kImageCapacity) {
            e.writes = {h->replies[ReadError]};
            return e;
        }
        QByteArray packet;
        packet.append(char(kReadDataMarker));
        packet.append(char(bytes / kImageSectorSize));
        packet.append(reinterpret_cast<const char *>(unit->model.data() + offset), bytes);
        e.writes = {h->replies[Ok], packet};
        return e;
    }

    // A write: the ack, then everything the H89 sends in reaction is in the queue at once. It is
    // read, or dropped with whatever follows it when it is not one whole packet.
    const QByteArray data = reaction;
    const int waiting = int(data.size());
    e.consumed += waiting;
    const bool accepted = waiting == kSectorDataPacketSize && offset <= unit->boundary &&
                          offset + kImageSectorSize <= kImageCapacity;
    if (accepted) {
        std::memcpy(unit->model.data() + offset, data.constData() + kSectorDataOffset,
                    kImageSectorSize);
        unit->dirty.push_back(int(offset));
        e.writes = {h->replies[Ok], h->replies[Ok]};
    } else {
        e.writes = {h->replies[Ok], h->replies[WriteError]};
        e.logged = true;
        e.log = waiting > 2 ? data.left(kSectorDataPacketSize) : QByteArray();
    }
    return e;
}

void tick(QByteArray &queue, const QByteArray &arriving, const QByteArray &reaction)
{
    DiskServer &w = h->window->server;
    ScriptedDevice::arrive(arriving);
    queue.append(arriving);
    QFile::remove(QStringLiteral("logfile.dat"));

    const Expected e = model(queue, reaction);
    h->reaction = reaction;
    h->reactionDue = true;
    h->reactionDelivered = false;
    ScriptedDevice::clearWrites();

    w.getCommand();

    h->reactionDue = false;
    if (h->reactionDelivered)
        queue.append(reaction);
    const QList<QByteArray> writes = ScriptedDevice::writes();
    check(h->reactionDelivered == !writes.isEmpty(), "reaction bookkeeping");
    if (writes != e.writes) {
        QByteArray all;
        for (const QByteArray &wr : writes)
            all += QByteArray::number(wr.size()) + ":" + wr.left(16).toHex() + " ";
        std::fprintf(stderr, "queue at the tick: %s\nwritten: %s\nexpected %d writes\n",
                     queue.left(32).toHex(' ').constData(), all.constData(), int(e.writes.size()));
        fail("the replies are not the legal ones for this exchange");
    }
    const int consumed = int(queue.size()) - ScriptedDevice::pending();
    check(consumed == e.consumed, "the program took the wrong number of bytes from the queue",
          QByteArray::number(consumed) + " " + QByteArray::number(e.consumed));
    queue.remove(0, consumed);

    QFile log(QStringLiteral("logfile.dat"));
    check(log.exists() == e.logged, "logfile.dat written when it should not be, or not written");
    if (e.logged) {
        check(log.open(QIODevice::ReadOnly), "logfile.dat unreadable");
        check(log.readAll() == e.log, "logfile.dat does not hold the bytes received", e.log);
    }
    check(w.commandEnabled, "commandEnabled left false after a command");
}

void checkState()
{
    DiskServer &w = h->window->server;
    const unsigned char *prepared[] = {w.statusOk, w.statusNotLoaded, w.statusWriteError,
                                       w.statusReadError, w.statusUnknownUnit};
    for (int i = 0; i < 5; ++i)
        check(std::memcmp(prepared[i], h->replies[i].constData(), kStatusReplySize) == 0,
              "a prepared status reply changed");
    for (int slot = 0; slot < kDriveSlots; ++slot)
        check((w.drives.images[slot] != nullptr) == (unitFor(slot) != nullptr),
              "a drive slot changed");
    for (const Unit &unit : h->units)
        check(std::memcmp(unit.buffer, unit.model.data(), kImageCapacity) == 0,
              "an image differs from its model where no accepted write landed");
    QStringList files = QDir::current().entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    files.removeAll(QStringLiteral("logfile.dat"));
    files.sort();
    check(files == h->expectedFiles, "a file was written beside logfile.dat",
          files.join(' ').toUtf8());
}

// ---- The H89 played faithfully, over a link that loses bytes, holds them up and fails calls.

// The first byte of an input that plays the H89 rather than giving its raw byte stream.
constexpr uint8_t kH89Mode = 0xff;
constexpr int kMaxOperations = 12;
constexpr int kOperationBytes = 8;
// Virtual time one input may take on the link's clock; an H89 that gives up on every attempt of
// every operation needs well under this.
constexpr int kPlayLimitMs = 30000;
const int kPieceSizes[] = {1, 8, 62, 64};
const int kTimeoutsMs[] = {60, 100, 250, 400};
const ScriptedDevice::Call kFailingCalls[] = {
    ScriptedDevice::Read,           ScriptedDevice::Write,       ScriptedDevice::GetStatus,
    ScriptedDevice::GetQueueStatus, ScriptedDevice::SetTimeouts,
};

// The sector contents every write of the H89 can carry: whatever lands in an image must be one
// of these, at the unit and sector the H89 named with it.
QByteArray writeData(unsigned seed)
{
    QByteArray bytes(kImageSectorSize, '\0');
    for (int i = 0; i < kImageSectorSize; ++i)
        bytes[i] = char(seed * 59 + i * 7 + (i >> 4));
    return bytes;
}

QList<H89Player::Operation> operationsFrom(const uint8_t *data, size_t size)
{
    static const int units[] = {0, 0, 2, 2, 1, 3, 9, 0};
    QList<H89Player::Operation> operations;
    for (size_t at = 0; at + kOperationBytes <= size && operations.size() < kMaxOperations;
         at += kOperationBytes) {
        const uint8_t *b = data + at;
        H89Player::Operation op;
        const int kind = b[0] & 3;
        op.code = kind == 0 ? 3 : kind == 3 ? 7 : 2;
        op.unit = units[(b[0] >> 2) & 7];
        // Sectors cluster near the start and near the end of the small image, so that writes
        // meet and cross its boundary.
        const int sector = b[1] | b[2] << 8;
        op.sector = (b[0] & 0x20) ? 396 + sector % 8 : sector % 24;
        op.bytes = (b[0] & 0x40) ? 512 : 256;
        op.lostCommandByte = b[3] < 24 ? b[3] % 12 : -1;
        op.lostDataByte = b[4] < 64 ? (b[4] * 5) % kSectorDataPacketSize : -1;
        if (b[5] & 0x80) {
            const int at = b[5] & 0x7f;
            op.pauseAt = at < 12 ? at : 12 + (at - 12) * 2;
            // A link that holds bytes up for as long as the PC's quiet period before it brings
            // the link back in step could deliver the tail of a packet the PC already gave up
            // on as part of a later one, and nothing in the bytes tells them apart. The USB
            // chip holds bytes for a latency period of a few ms; a pause up to just short of
            // the quiet period is more than any healthy link shows, and longer than the pause
            // inside a packet that the PC refuses it for.
            op.pauseMs = b[6] % kResyncQuietMs;
        }
        op.unused = QByteArray::fromHex("0c0000000000");
        op.unused[2] = char(b[7] & 3);
        op.unused[3] = char((b[7] >> 2) & 3);
        op.data = writeData(b[7] ^ unsigned(at));
        operations << op;
    }
    return operations;
}

QByteArray imageNow(int number, qint64 offset, int length)
{
    const Unit *unit = unitFor(number);
    if (!unit || offset < 0 || offset + length > kImageCapacity)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(unit->buffer) + offset, length);
}

// Whether `contents` at `sector` of `unit` is what some write of the H89 sent there.
bool sentThere(const QList<H89Player::Operation> &operations, int unit, int sector,
               const QByteArray &contents)
{
    for (const H89Player::Operation &op : operations)
        if (op.code == kCommandWriteSector && op.unit == unit && op.sector == sector &&
            op.data == contents)
            return true;
    return false;
}

bool askedFor(const QList<H89Player::Operation> &operations, int code, int unit, int sector)
{
    for (const H89Player::Operation &op : operations)
        if (op.code == code && op.unit == unit && op.sector == sector)
            return true;
    return false;
}

// Input: 0xff, then a settings byte (piece size, the H89's time-out), a failure (the call, after
// how many calls, how many times), then the operations, 8 bytes each.
void playH89(const uint8_t *data, size_t size)
{
    DiskServer &w = h->window->server;
    uint8_t settingsByte = size > 0 ? data[0] : 0;
    uint8_t failure[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        if (size > size_t(1 + i))
            failure[i] = data[1 + i];
    const size_t header = std::min<size_t>(size, 4);
    const QList<H89Player::Operation> operations = operationsFrom(data + header, size - header);

    ScriptedDevice::setQueryTimeUs(100);
    w.sectorDataWaitMs = kSectorDataWaitMs;
    if (failure[0] & 0x80) {
        const ScriptedDevice::Call call = kFailingCalls[(failure[0] & 0x7f) % 5];
        const int times = (failure[2] & 0x0f) == 0x0f ? -1 : (failure[2] & 0x0f) + 1;
        ScriptedDevice::failCallAfter(call, failure[1], FT_IO_ERROR, times);
    }

    H89Player::Settings settings;
    settings.pieceSize = kPieceSizes[settingsByte & 3];
    settings.timeoutMs = kTimeoutsMs[(settingsByte >> 2) & 3];
    settings.attempts = 1 + ((settingsByte >> 4) & 3);
    H89Player::Player h89(settings, imageNow);

    // Every exchange is checked from the PC's side, whatever the H89 made of it: it answered a
    // command the H89 sent; a write it confirmed stored what the H89 sent to that very place; a
    // read sent the image's bytes.
    const QByteArray ok = h->replies[Ok];
    h89.afterPoll = [&] {
        const QList<QByteArray> writes = ScriptedDevice::writes();
        ScriptedDevice::clearWrites();
        if (writes.isEmpty())
            return;
        const int unit = w.command.unit;
        const int sector = w.command.sector;
        check(askedFor(operations, kCommandWriteSector, unit, sector) ||
                  askedFor(operations, kCommandReadSector, unit, sector),
              "answered a command the H89 never sent");
        if (writes.size() == 2 && writes[0] == ok && writes[1] == ok) {
            check(askedFor(operations, kCommandWriteSector, unit, sector),
                  "confirmed a write the H89 never sent");
            check(sentThere(operations, unit, sector,
                            imageNow(unit, qint64(sector) * kImageSectorSize, kImageSectorSize)),
                  "confirmed a write whose sector does not hold what the H89 sent");
        } else if (writes.size() == 2 && writes[0] == ok &&
                   writes[1].size() == w.command.bytesRequested + kReadDataHeaderSize) {
            check(askedFor(operations, kCommandReadSector, unit, sector),
                  "served a read the H89 never sent");
            check(writes[1].mid(kReadDataHeaderSize) ==
                      imageNow(unit, qint64(sector) * kImageSectorSize, w.command.bytesRequested),
                  "read data that is not the image's");
        }
    };
    ScriptedDevice::clearWrites();
    h89.play(w, operations, kPlayLimitMs);
    h89.afterPoll = nullptr;
    // For replaying one input: what became of each operation, as the H89 saw it.
    if (qEnvironmentVariableIsSet("DORVANE_FUZZ_VERBOSE")) {
        static const char *const names[] = {"pending",     "data read",  "write confirmed",
                                            "error reply", "unanswered", "gave up"};
        for (int i = 0; i < h89.outcomes.size(); ++i)
            std::fprintf(stderr, "operation %d (code %d, unit %d, sector %d): %s\n", i,
                         operations[i].code, operations[i].unit, operations[i].sector,
                         names[h89.outcomes[i]]);
        for (const QString &fault : h89.faults)
            std::fprintf(stderr, "the H89 saw: %s\n", qPrintable(fault));
    }

    ScriptedDevice::clearFailures();
    for (const Unit &unit : h->units)
        for (int sector = 0; sector < kImageCapacity / kImageSectorSize; ++sector) {
            const qint64 offset = qint64(sector) * kImageSectorSize;
            if (std::memcmp(unit.buffer + offset, unit.initial.data() + offset, kImageSectorSize) ==
                0)
                continue;
            if (!sentThere(operations, unit.number, sector,
                           imageNow(unit.number, offset, kImageSectorSize)))
                fail("a sector changed that no write of the H89 sent there");
        }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    startFuzzApplication("dorvane_fuzz_link", messages);

    h = new Harness;
    check(h->dir.isValid(), "no temporary folder");
    // "logfile.dat" is written in the working folder; every file that appears there is checked.
    QDir::setCurrent(h->dir.path());
    // Files of the program's own (the write journals) go to a temporary state folder, never into
    // the home of whoever runs the fuzzer.
    static QTemporaryDir stateHome;
    check(stateHome.isValid(), "no temporary state folder");
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));

    h->replies[Ok] = reply(kStatusCodeOk, kStatusFlagOk);
    h->replies[NotLoaded] = reply(kStatusCodeNotLoaded, kStatusFlagNotLoaded);
    h->replies[WriteError] = reply(kStatusCodeWriteError, kStatusFlagWriteError);
    h->replies[ReadError] = reply(kStatusCodeReadError, kStatusFlagReadError);

    h->window = new Dorvane;
    h->window->link.pollTimer->stop(); // every poll is the fuzzer's own
    // The H89's data arrives at once in reaction to the ack, so the wait never needs to be long.
    h->window->server.sectorDataWaitMs = 0;
    // Only byte 0 of the unknown-unit reply is the H89's business; the rest must merely not change.
    h->replies[UnknownUnit] = QByteArray(
        reinterpret_cast<const char *>(h->window->server.statusUnknownUnit), kStatusReplySize);
    check(h->replies[UnknownUnit][0] == char(kStatusCodeUnknownUnit), "unknown-unit reply");

    for (int i = 0; i < 2; ++i) {
        const QString name = QStringLiteral("unit%1.h8d").arg(kLoadedUnits[i]);
        QFile file(name);
        const QByteArray bytes = imageFile(kImageBytes[i], unsigned(i + 1));
        check(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(),
              "could not write an image file");
        file.close();
        h->expectedFiles << name;

        auto *image = new H8DImage;
        check(image->allocate(kImageCapacity) == 0 && image->loadFile(name) == 0,
              "could not load an image");
        h->window->drives.images[kLoadedUnits[i]] = image;
        Unit unit;
        unit.number = kLoadedUnits[i];
        unit.boundary = kImageBytes[i];
        unit.buffer = image->readData(0);
        check(unit.buffer != nullptr, "no image buffer");
        unit.initial.assign(unit.buffer, unit.buffer + kImageCapacity);
        unit.model = unit.initial;
        h->units.push_back(std::move(unit));
    }
    h->expectedFiles.sort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Every input starts from the images as loaded: the sectors the last one changed are put
    // back, in the image and in its model alike.
    for (Unit &unit : h->units) {
        for (int offset : unit.dirty) {
            std::memcpy(const_cast<unsigned char *>(unit.buffer) + offset,
                        unit.initial.data() + offset, kImageSectorSize);
            std::memcpy(unit.model.data() + offset, unit.initial.data() + offset, kImageSectorSize);
        }
        unit.dirty.clear();
    }
    openLink();

    if (size > 0 && data[0] == kH89Mode) {
        playH89(data + 1, size - 1);
        // The H89's writes may have landed anywhere it sent them: both images are put back.
        for (Unit &unit : h->units) {
            std::memcpy(const_cast<unsigned char *>(unit.buffer), unit.initial.data(),
                        kImageCapacity);
            unit.model = unit.initial;
        }
        h->window->server.sectorDataWaitMs = 0;
        checkState();
        return 0;
    }

    const auto *bytes = reinterpret_cast<const char *>(data);
    size_t at = 0;
    QByteArray queue; // what waits in the receive queue, as the model knows it
    for (int ticks = 0; at < size && ticks < kMaxTicks; ++ticks) {
        const size_t before = std::min<size_t>(data[at], size - at - 1);
        ++at;
        const QByteArray arriving(bytes + at, int(before));
        at += before;
        size_t after = 0;
        if (at + 2 <= size) {
            after = size_t(data[at] | data[at + 1] << 8) % (kMaxReactionBytes + 1);
            at += 2;
        } else {
            at = size;
        }
        after = std::min(after, size - at);
        const QByteArray reaction(bytes + at, int(after));
        at += after;
        tick(queue, arriving, reaction);
    }
    // Whatever the H89 sent and is still queued is polled as usual until the queue is empty.
    while (!queue.isEmpty())
        tick(queue, QByteArray(), QByteArray());
    checkState();
    return 0;
}
