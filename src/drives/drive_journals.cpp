// The write journals of the drives: every sector the H89 writes into a loaded image is
// written to that image's journal in the state folder before the H89 hears that the write
// succeeded, so what the H89 wrote outlives a closed window, a replacing load, a crash or a power
// cut until the operator saves the image or discards it. A load of a file with such journals
// asks whether to put their writes back.
#include "drives/drives.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <thread>

#include "drives/image_short_name.h"
#include "log/brief_lines.h"
#include "state/state_folder.h"

namespace {

// A killed program's lock is gone within this: its files are closed as the kernel tears the
// process down, which measured up to about 0.1 s.
constexpr int kHeldJournalWaitMs = 1000;
constexpr int kHeldJournalRetryMs = 10;

JournalSync &syncThread(std::unique_ptr<JournalSync> &sync)
{
    if (!sync)
        sync = std::make_unique<JournalSync>();
    return *sync;
}

// Makes the slot's journal in the state folder, named in the debug output as every file Dorvane
// makes there is; on failure `journal.file` stays empty and `error` says why.
void startJournalFile(ImageJournal &journal, std::unique_ptr<JournalSync> &sync, QString *error)
{
    const QString folder = ensureStateFolder(error);
    if (!folder.isEmpty())
        journal.file = WriteJournal::create(folder, journal.identity, syncThread(sync), error);
    if (journal.file)
        qCDebug(noticeLines, "Write journal started: %s", qPrintable(journal.file->path()));
}

// Whether restoring `writes` into `image` would change nothing: each one holds what the image
// already has (zeros past the bytes its load read). Such a journal was left by a kill between a
// save of its writes and its removal.
bool imageHolds(const H8DImage &image, const QVector<Journal::SectorWrite> &writes)
{
    const QByteArrayView loaded = image.loadedBytes();
    for (const Journal::SectorWrite &write : writes) {
        const qsizetype start = qsizetype(write.sector) * kImageSectorSize;
        for (qsizetype i = 0; i < write.data.size(); ++i) {
            const char has = start + i < loaded.size() ? loaded[start + i] : '\0';
            if (write.data[i] != has)
                return false;
        }
    }
    return true;
}

// The time of a stopped journal's failure, as the operator reads it.
QString failureTime(const QDateTime &when)
{
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool heldBy(const ImageJournal &journal, const QString &path)
{
    if (journal.file && journal.file->path() == path)
        return true;
    for (const auto &other : journal.restored) {
        if (other->path() == path)
            return true;
    }
    return false;
}

// Whether the journal `file` of the load of `image` holds writes to offer, `replay` being what it
// holds: one that only repeats the image, or was made for the file as it was before a change, or
// holds no write, is not offered (and, where nothing in it is lost, removed).
bool offersWrites(WriteJournal &file, const Journal::Replay &replay, H8DImage &image,
                  const Journal::ImageIdentity &identity)
{
    const QString path = file.path();
    // Left by a kill between a save and the journal's end: nothing in it is unsaved.
    if (!replay.writes.isEmpty() && replay.damagedSlots == 0 &&
        replay.image.canonicalPath == identity.canonicalPath && imageHolds(image, replay.writes)) {
        file.remove(nullptr);
        qCDebug(noticeLines,
                "Write journal %s holds only sectors %s already has (saved before the journal "
                "could end); removed",
                qPrintable(path), qPrintable(imageShortName(image.getFileName())));
        return false;
    }
    if (replay.image != identity) {
        qCDebug(noticeLines,
                "Write journal %s was made for %s as it was then; the file has changed since, "
                "so it is not applied; kept",
                qPrintable(path), qPrintable(replay.image.canonicalPath));
        return false;
    }
    if (replay.damagedSlots > 0)
        qCDebug(noticeLines,
                "Write journal %s: %d of its slots are torn or damaged; a sector whose last "
                "write is in one comes back with the write before it, if any",
                qPrintable(path), replay.damagedSlots);
    if (replay.writes.isEmpty()) {
        // Damaged where the writes were (pages of it lost to a power cut, a failing disk):
        // nothing here can be applied, but the bytes are the H89's, so the file stays for
        // the operator.
        if (replay.damagedSlots > 0) {
            qCDebug(noticeLines, "Write journal %s has no readable sector write; not applied, kept",
                    qPrintable(path));
            return false;
        }
        // Nothing the H89 wrote is in it; a new one starts with the H89's first write.
        file.remove(nullptr);
        qCDebug(noticeLines, "Write journal %s held no sector writes; removed", qPrintable(path));
        return false;
    }
    return true;
}

// Writes `writes` into the new journal `file` in the order they were made, and syncs it; false
// with `error` set at the first failure.
bool writeInOrder(WriteJournal &file, const QVector<Journal::SectorWrite> &writes, QString *error)
{
    QVector<Journal::SectorWrite> inOrder = writes;
    std::stable_sort(inOrder.begin(), inOrder.end(),
                     [](const Journal::SectorWrite &a, const Journal::SectorWrite &b) {
                         return a.sequence < b.sequence;
                     });
    for (const Journal::SectorWrite &write : inOrder) {
        if (!file.append(write.sector, write.data.constData(), int(write.data.size()), error))
            return false;
    }
    return file.syncNow(error);
}

} // namespace

// A journal of the loaded file that holds writes for it: what a restore would put back.
struct Drives::FoundJournal
{
    std::unique_ptr<WriteJournal> file;
    Journal::Replay replay;
    // When it stopped at a failure (WriteJournal::stop); null for a whole journal.
    QDateTime stoppedAt;
};

bool Drives::claimImageJournals(int slot, H8DImage &image)
{
    claimedJournals.clear();
    claimedJournalProblem.clear();
    journalHeldElsewhere.clear();
    if (slot < 0 || slot >= kDriveSlots)
        return true;
    const QString folder = stateFolderPath();
    if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink())
        return true; // no journal was ever made
    claimedJournalProblem = stateFolderProblem(folder);
    if (!claimedJournalProblem.isEmpty())
        return true;

    const QString canonicalPath = imageIdentity(image.getFileName(), {}).canonicalPath;
    for (const QString &path : clearAbandonedJournals(folder, canonicalPath))
        qCDebug(noticeLines, "Write journal %s was left half made by a Dorvane that ended; removed",
                qPrintable(path));
    QStringList waiting;
    QStringList ownSlot;
    for (const QString &path : journalFilesOf(folder, canonicalPath)) {
        int holder = -1;
        for (int other = 0; other < kDriveSlots; ++other) {
            if (heldBy(journals[other], path))
                holder = other;
        }
        if (holder == slot)
            ownSlot.append(path);
        else if (holder >= 0)
            qCDebug(noticeLines, "Write journal %s is PC%d's; left alone", qPrintable(path),
                    holder);
        else
            waiting.append(path);
    }

    if (!openWaitingJournals(slot, waiting, image.getFileName()))
        return false;
    takeOverOwnJournals(slot, ownSlot);
    return true;
}

bool Drives::openWaitingJournals(int slot, QStringList waiting, const QString &fileName)
{
    // A held journal belongs to a running Dorvane, or to one just killed whose lock the kernel
    // has not yet let go: the second is waited for.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QStringList busy;
        for (const QString &path : waiting) {
            QString error;
            bool held = false;
            bool gone = false;
            std::unique_ptr<WriteJournal> opened =
                WriteJournal::open(path, syncThread(journalSync), &error, &held, &gone);
            if (opened)
                claimedJournals.push_back(std::move(opened));
            else if (held)
                busy.append(path);
            else if (!gone)
                qCDebug(failureLines, "Write journal %s could not be read (%s); left as it is",
                        qPrintable(path), qPrintable(error));
        }
        if (busy.isEmpty())
            return true;
        if (waited.elapsed() >= kHeldJournalWaitMs) {
            // Served from the file, the H89 would read sectors older than those it wrote, and its
            // next writes would start a journal that competes with the held one.
            claimedJournals.clear();
            journalHeldElsewhere = busy.first();
            qCDebug(
                failureLines,
                "Write journal %s is held by another Dorvane; PC%d is left as it was, %s is not "
                "loaded",
                qPrintable(journalHeldElsewhere), slot, qPrintable(fileName));
            return false;
        }
        waiting = busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(kHeldJournalRetryMs));
    }
}

void Drives::takeOverOwnJournals(int slot, const QStringList &ownSlot)
{
    // The slot's own journals of this file (loaded again into the same slot) go on to the new
    // load as they are, still locked, so that no one can take them in between.
    ImageJournal &current = journals[slot];
    const auto takeOver = [&](std::unique_ptr<WriteJournal> &own) {
        if (!own || !ownSlot.contains(own->path()))
            return;
        qCDebug(noticeLines,
                "Write journal %s kept: it holds %d sectors the H89 wrote to PC%d that were not "
                "saved",
                qPrintable(own->path()), own->sectors(), slot);
        claimedJournals.push_back(std::move(own));
    };
    takeOver(current.file);
    for (auto &own : current.restored)
        takeOver(own);
    current.restored.erase(std::remove(current.restored.begin(), current.restored.end(), nullptr),
                           current.restored.end());
}

QString Drives::journalInUseText(int slot, const QString &fileName)
{
    return QStringLiteral("PC%1: %2 is in use by another Dorvane, which holds its unsaved writes.")
        .arg(slot)
        .arg(imageShortName(fileName));
}

void Drives::startImageJournal(int slot, WaitingWrites writes, const RestoreQuestion &ask)
{
    if (slot < 0 || slot >= kDriveSlots || !images[slot]) {
        claimedJournals.clear();
        return;
    }
    // Whatever the slot held before stays for a later load of its file.
    keepImageJournal(slot);

    H8DImage *const image = images[slot];
    ImageJournal &journal = journals[slot];
    const Journal::ImageIdentity identity =
        imageIdentity(image->getFileName(), image->loadedBytes());
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        journal.image = image;
        journal.identity = identity;
        journal.failed = !claimedJournalProblem.isEmpty();
    }
    if (!claimedJournalProblem.isEmpty()) {
        journalMissing(slot, claimedJournalProblem);
        claimedJournalProblem.clear();
    }
    offerJournalRecovery(slot, writes, ask);
}

std::vector<Drives::FoundJournal> Drives::readClaimedJournals(int slot)
{
    const ImageJournal &journal = journals[slot];
    std::vector<FoundJournal> found;
    std::vector<std::unique_ptr<WriteJournal>> claimed;
    claimed.swap(claimedJournals);
    for (std::unique_ptr<WriteJournal> &file : claimed) {
        const QString path = file->path();
        QByteArray bytes;
        QString error;
        if (!file->readAll(&bytes, &error)) {
            qCDebug(failureLines, "Write journal %s could not be read (%s); left as it is",
                    qPrintable(path), qPrintable(error));
            continue;
        }
        Journal::Replay replay = Journal::replay(bytes, images[slot]->getCapacity());
        if (replay.status != Journal::Replay::Valid) {
            qCDebug(noticeLines,
                    "Write journal %s is not one this Dorvane can read; not applied, kept",
                    qPrintable(path));
            continue;
        }
        if (!offersWrites(*file, replay, *images[slot], journal.identity))
            continue;
        const QDateTime stoppedAt = journalStoppedAt(path);
        found.push_back({std::move(file), std::move(replay), stoppedAt});
    }
    return found;
}

bool Drives::askToRestore(int slot, H8DImage &image, int sectors, const QDateTime &stoppedAt,
                          WaitingWrites writes, const RestoreQuestion &ask)
{
    // A journal that stopped at a failure misses the writes after it: it is never offered as
    // whole.
    const QString stopped =
        QStringLiteral("PC%1: the journal of %2 stopped at a failed write on %3. %4 sector writes "
                       "from before it can be restored; later ones were lost.")
            .arg(slot)
            .arg(imageShortName(image.getFileName()), failureTime(stoppedAt))
            .arg(sectors);
    // The caller gave the answer with its load.
    if (writes != WaitingWrites::Ask) {
        if (stoppedAt.isValid())
            qCDebug(failureLines, "%s", qPrintable(stopped));
        const bool restore = writes == WaitingWrites::Restore;
        qCDebug(noticeLines, "PC%d: %s %d sector writes from the H89 to %s (as the load asked)",
                slot, restore ? "restored" : "discarded", sectors,
                qPrintable(imageShortName(image.getFileName())));
        return restore;
    }
    // With nobody to ask, Restore is the answer that loses nothing: the writes go back into the
    // image and the journals carry on holding them.
    if (!ask) {
        if (stoppedAt.isValid())
            qCDebug(failureLines, "%s", qPrintable(stopped));
        qCDebug(noticeLines,
                "PC%d: restored %d sector writes from the H89 to %s (no window to ask)", slot,
                sectors, qPrintable(imageShortName(image.getFileName())));
        return true;
    }
    return ask(stoppedAt.isValid()
                   ? stopped
                   : QStringLiteral("PC%1: %2 sector writes from the H89 to %3 were never saved.")
                         .arg(slot)
                         .arg(sectors)
                         .arg(imageShortName(image.getFileName())));
}

void Drives::restoreWrites(int slot, const QVector<Journal::SectorWrite> &writes)
{
    H8DImage *const image = images[slot];
    int restored = 0;
    std::unique_lock<std::mutex> hold(stateMutex);
    for (const Journal::SectorWrite &write : writes) {
        if (image->writeData(write.data.constData(), write.sector, int(write.data.size())) == 0) {
            markSectorUnsaved(slot, write.sector);
            ++restored;
        } else {
            qCDebug(failureLines,
                    "Write journal: the image refused the write of sector %d; not restored",
                    write.sector);
        }
    }
    image->readLabel();
    hold.unlock();
    emit fieldsChanged(slot);
    qCDebug(noticeLines, "Write journal: %d sector writes restored into PC%d", restored, slot);
}

void Drives::carryOnJournals(int slot, std::vector<FoundJournal> &found,
                             const QVector<Journal::SectorWrite> &writes)
{
    ImageJournal &journal = journals[slot];
    // Journals of the present format, whole and numbered well below the maximum, carry on as they
    // are: the first takes the H89's next writes, the others only hold theirs.
    bool rewrite = false;
    quint64 lastSequence = 0;
    for (const FoundJournal &each : found) {
        rewrite = rewrite || each.replay.version != Journal::kFormatVersion ||
                  each.stoppedAt.isValid() ||
                  each.replay.lastSequence > Journal::kMaxContinuedSequence;
        lastSequence = std::max(lastSequence, each.replay.lastSequence);
    }
    QString error;
    if (!rewrite && found.front().file->continueAfter(found.front().replay, &error)) {
        journal.file = std::move(found.front().file);
        for (FoundJournal &each : found) {
            if (each.file)
                journal.restored.push_back(std::move(each.file));
        }
        journal.file->keepAbove(lastSequence);
        return;
    }

    // Any other journal (an earlier format, one that stopped at a failure, one whose numbers near
    // their end, one that could not be synced) is rewritten: the restored writes move into one new
    // journal of the present format, which is on the disk before the old ones go. A stopped one
    // then leaves a whole journal behind, since the operator has taken what it held.
    if (!journal.failed)
        startJournalFile(journal, journalSync, &error);
    const bool moved =
        journal.file && !journal.failed && writeInOrder(*journal.file, writes, &error);
    if (!moved) {
        // The old journals stay with the slot and still hold those writes; not the H89's next
        // ones, so they are stopped. The new one holds nothing they do not.
        if (journal.file)
            journal.file->remove(nullptr);
        journal.file.reset();
        for (FoundJournal &each : found)
            journal.restored.push_back(std::move(each.file));
        if (!journal.failed) {
            journal.failed = true;
            journalMissing(slot, error);
        }
        stopSlotJournals(slot);
        return;
    }
    for (FoundJournal &each : found) {
        const QString path = each.file->path();
        each.file->remove(nullptr);
        if (each.replay.version != Journal::kFormatVersion)
            qCDebug(noticeLines, "Write journal %s of an earlier format rewritten into %s; removed",
                    qPrintable(path), qPrintable(journal.file->path()));
        else
            qCDebug(noticeLines, "Write journal %s rewritten into %s; removed", qPrintable(path),
                    qPrintable(journal.file->path()));
    }
}

void Drives::stopSlotJournals(int slot)
{
    ImageJournal &journal = journals[slot];
    std::vector<WriteJournal *> all;
    if (journal.file)
        all.push_back(journal.file.get());
    for (const auto &other : journal.restored)
        all.push_back(other.get());
    for (WriteJournal *file : all) {
        if (file->stopped())
            continue;
        const QString path = file->path();
        QString error;
        if (file->stop(&error))
            qCDebug(
                failureLines,
                "Write journal %s stopped as %s: it misses the H89's writes to PC%d from now on",
                qPrintable(path), qPrintable(file->path()), slot);
        else
            qCDebug(failureLines, "Write journal %s could not be marked as stopped (%s)",
                    qPrintable(path), qPrintable(error));
    }
}

void Drives::offerJournalRecovery(int slot, WaitingWrites writes, const RestoreQuestion &ask)
{
    H8DImage *const image = images[slot];
    std::vector<FoundJournal> found = readClaimedJournals(slot);
    if (found.empty())
        return;

    // Across journals (two slots or two sessions of the same file) the newest write of each
    // sector wins.
    QVector<Journal::SectorWrite> all;
    for (const FoundJournal &each : found)
        all += each.replay.writes;
    const QVector<Journal::SectorWrite> restoring = Journal::lastWrites(all);

    // While the operator decides, the H89 is served neither the file as loaded nor the
    // restored image: either could be the wrong one, and a write into it would be mixed
    // with the other. The unit answers as an empty drive until the answer.
    QDateTime stoppedAt;
    for (const FoundJournal &each : found) {
        if (each.stoppedAt.isValid() && (!stoppedAt.isValid() || each.stoppedAt < stoppedAt))
            stoppedAt = each.stoppedAt;
    }
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        images[slot] = nullptr;
        ++diskChanges[slot];
    }
    const bool restore = askToRestore(slot, *image, int(restoring.size()), stoppedAt, writes, ask);
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        images[slot] = image;
        ++diskChanges[slot];
    }

    if (!restore) {
        for (FoundJournal &each : found) {
            const QString path = each.file->path();
            each.file->remove(nullptr);
            qCDebug(noticeLines, "Write journal %s discarded: PC%d holds %s as the file has it",
                    qPrintable(path), slot, qPrintable(imageShortName(image->getFileName())));
        }
        return;
    }
    restoreWrites(slot, restoring);
    // The journals carry on with the H89's next writes, and end together.
    carryOnJournals(slot, found, restoring);
}

void Drives::journalMissing(int slot, const QString &why)
{
    // Serving goes on exactly as without a journal; one line per image says it is missing.
    qCDebug(failureLines,
            "Write journal of PC%d could not be written (%s); the H89's writes to this image are "
            "kept in memory only",
            slot, qPrintable(why));
    emit message(QStringLiteral("PC%1: writes are not journalled: %2").arg(slot).arg(why),
                 QString());
}

void Drives::journalSectorWrite(int slot, int sector, const unsigned char *data, int length)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    ImageJournal &journal = journals[slot];
    if (!journal.image || journal.image != images[slot] || journal.failed)
        return;

    QString error;
    if (!journal.file)
        startJournalFile(journal, journalSync, &error);
    if (journal.file &&
        journal.file->append(sector, reinterpret_cast<const char *>(data), length, &error))
        return;

    journal.failed = true;
    journalMissing(slot, error);
    // The failed journal stopped itself; the rest miss this write and the later ones as well.
    if (journal.file && journal.file->stopped())
        qCDebug(failureLines,
                "Write journal of PC%d stopped as %s: a later load offers its writes from before "
                "the failure",
                slot, qPrintable(journal.file->path()));
    stopSlotJournals(slot);
}

void Drives::endImageJournal(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    // A journal of an image no longer in the slot was neither saved nor discarded here.
    if (journals[slot].image != images[slot]) {
        keepImageJournal(slot);
        return;
    }
    ImageJournal ending;
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        ending = std::move(journals[slot]);
        journals[slot] = ImageJournal();
    }
    endJournalFiles(slot, ending);
}

void Drives::endJournalFiles(int slot, ImageJournal &journal)
{
    std::vector<std::unique_ptr<WriteJournal>> ending;
    ending.swap(journal.restored);
    if (journal.file)
        ending.push_back(std::move(journal.file));
    for (const auto &file : ending) {
        const QString path = file->path();
        QString error;
        if (file->remove(&error))
            qCDebug(noticeLines, "Write journal %s ended", qPrintable(path));
        else
            qCDebug(failureLines, "Write journal %s could not be removed (%s)", qPrintable(path),
                    qPrintable(error));
    }
    // Said of the image that goes with its journal; the next image of the slot has its own.
    emit journalMessageEnded(slot);
}

void Drives::keepImageJournal(int slot)
{
    ImageJournal journal;
    {
        std::lock_guard<std::mutex> hold(stateMutex);
        journal = std::move(journals[slot]);
        journals[slot] = ImageJournal();
    }
    if (journal.file)
        journal.restored.insert(journal.restored.begin(), std::move(journal.file));
    for (const auto &file : journal.restored) {
        const QString path = file->path();
        QString error;
        if (file->close(&error))
            qCDebug(
                noticeLines,
                "Write journal %s kept: it holds %d sectors the H89 wrote to PC%d that were not "
                "saved",
                qPrintable(path), file->sectors(), slot);
        else
            qCDebug(failureLines,
                    "Write journal %s of PC%d did not reach the disk (%s); kept as %s, offered as "
                    "stopped",
                    qPrintable(path), slot, qPrintable(error), qPrintable(file->path()));
    }
    // Said of the image that goes with its journal; the next image of the slot has its own.
    emit journalMessageEnded(slot);
}

void Drives::keepImageJournals()
{
    for (int slot = 0; slot < kDriveSlots; ++slot)
        keepImageJournal(slot);
    claimedJournals.clear();
    journalSync.reset();
}
