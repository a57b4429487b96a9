// The write journals of the drive slots: every sector the H89 writes into a loaded image is
// appended to that image's journal in the state folder before the H89 hears that the write
// succeeded, so what the H89 wrote outlives a closed window, a replacing load, a crash or a power
// cut until the operator saves the image or discards it. A load of a file with such a journal
// asks whether to put its writes back.
#include "app/dorvane.h"

#include <QDebug>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include "form/operator_dialogs.h"
#include "log/brief_lines.h"
#include "slots/image_short_name.h"
#include "state/state_folder.h"

namespace {

JournalSync &syncThread(std::unique_ptr<JournalSync> &sync)
{
    if (!sync)
        sync = std::make_unique<JournalSync>();
    return *sync;
}

} // namespace

void Dorvane::startImageJournal(int slot)
{
    if (slot < 0 || slot >= kDriveSlots || !images[slot])
        return;
    // Whatever the slot held before stays for a later load of its file.
    keepImageJournal(slot);

    H8DImage *const image = images[slot];
    ImageJournal &journal = journals[slot];
    journal.image = image;
    journal.identity = imageIdentity(image->getFileName(), image->loadedBytes());
    offerJournalRecovery(slot);
}

void Dorvane::offerJournalRecovery(int slot)
{
    H8DImage *const image = images[slot];
    ImageJournal &journal = journals[slot];
    const QString folder = stateFolderPath();
    if (!QDir(folder).exists())
        return;

    for (const QString &path : journalFilesOf(folder, journal.identity.canonicalPath)) {
        QByteArray bytes;
        QString error;
        bool busy = false;
        std::unique_ptr<WriteJournal> found =
            WriteJournal::open(path, syncThread(journalSync), &bytes, &error, &busy);
        if (!found) {
            if (busy)
                qCDebug(noticeLines,
                        "Write journal %s is in use by another slot or another Dorvane; left alone",
                        qPrintable(path));
            else
                qCDebug(failureLines, "Write journal %s could not be read (%s); left as it is",
                        qPrintable(path), qPrintable(error));
            continue;
        }
        const Journal::Replay replay = Journal::replay(bytes, image->getCapacity());
        if (replay.status != Journal::Replay::Valid) {
            qCDebug(noticeLines,
                    "Write journal %s is not one this Dorvane can read; not applied, kept",
                    qPrintable(path));
            continue;
        }
        if (replay.image != journal.identity) {
            qCDebug(noticeLines,
                    "Write journal %s was made for %s as it was then; the file has changed since, "
                    "so it is not applied; kept",
                    qPrintable(path), qPrintable(replay.image.canonicalPath));
            continue;
        }
        if (replay.damagedTail)
            qCDebug(noticeLines,
                    "Write journal %s: %lld bytes at its end are no whole record (cut off by a "
                    "crash) and are ignored",
                    qPrintable(path), qlonglong(replay.ignoredBytes));
        if (replay.writes.isEmpty()) {
            // Damaged from its first record on (pages of it lost to a power cut, a failing disk):
            // nothing here can be applied, but the bytes behind the damage are the H89's, so the
            // file stays for the operator.
            if (replay.damagedTail) {
                qCDebug(noticeLines,
                        "Write journal %s has no readable sector write; not applied, kept",
                        qPrintable(path));
                continue;
            }
            // Nothing the H89 wrote is in it; a new one starts with the H89's first write.
            found->remove(nullptr);
            qCDebug(noticeLines, "Write journal %s held no sector writes; removed",
                    qPrintable(path));
            continue;
        }

        // With no window to ask, Restore is the answer that loses nothing: the writes go back
        // into the image and the journal carries on holding them.
        const bool ask = dialogsCanWait();
        // While the operator decides, the H89 is served neither the file as loaded nor the
        // restored image: either could be the wrong one, and a write into it would be mixed
        // with the other. The unit answers as an empty drive until the answer.
        images[slot] = nullptr;
        QMessageBox question(this);
        question.setWindowTitle(QStringLiteral("Dorvane"));
        question.setIcon(QMessageBox::Question);
        question.setText(
            QStringLiteral("PC%1: %2 sector writes from the H89 to %3 were never saved.")
                .arg(slot)
                .arg(Journal::distinctSectors(replay.writes))
                .arg(imageShortName(image->getFileName())));
        question.setInformativeText(QStringLiteral("Restore them into the loaded image?"));
        QPushButton *const restore =
            question.addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
        QAbstractButton *const discard = question.addButton(QMessageBox::Discard);
        question.setDefaultButton(restore);
        // Escape and closing the box keep the writes: that answer loses nothing.
        question.setEscapeButton(restore);
        if (ask)
            question.exec();
        images[slot] = image;

        if (question.clickedButton() == discard) {
            found->remove(nullptr);
            qCDebug(noticeLines, "Write journal %s discarded: PC%d holds %s as the file has it",
                    qPrintable(path), slot, qPrintable(imageShortName(image->getFileName())));
            return;
        }

        int restored = 0;
        for (const Journal::SectorWrite &write : replay.writes) {
            if (image->writeData(write.data.constData(), write.sector, int(write.data.size())) != 0)
                break;
            markSectorUnsaved(slot, write.sector, int(write.data.size()));
            ++restored;
        }
        if (restored < replay.writes.size())
            qCDebug(failureLines,
                    "Write journal %s: the image refused record %d; the records from it on are "
                    "not restored",
                    qPrintable(path), restored + 1);
        image->readLabel();
        showImageFields(slot);
        qCDebug(noticeLines, "Write journal %s: %d sector writes restored into PC%d",
                qPrintable(path), restored, slot);
        if (!ask)
            qCDebug(noticeLines,
                    "PC%d: restored %d sector writes from the H89 to %s (no window to ask)", slot,
                    Journal::distinctSectors(replay.writes.mid(0, restored)),
                    qPrintable(imageShortName(image->getFileName())));

        // The journal carries on with the H89's next writes.
        const bool continued = found->continueAfter(replay, &error);
        // Kept either way, so that a save or Discard still ends it.
        journal.file = std::move(found);
        if (!continued) {
            journal.failed = true;
            qCDebug(failureLines,
                    "Write journal %s could not be continued (%s); the H89's writes to PC%d are "
                    "kept in memory only",
                    qPrintable(path), qPrintable(error), slot);
        }
        return;
    }
}

void Dorvane::journalSectorWrite(int slot, int sector, const unsigned char *data, int length)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    ImageJournal &journal = journals[slot];
    if (!journal.image || journal.image != images[slot] || journal.failed)
        return;

    QString error;
    if (!journal.file) {
        const QString folder = ensureStateFolder(&error);
        if (!folder.isEmpty())
            journal.file =
                WriteJournal::create(folder, journal.identity, syncThread(journalSync), &error);
        if (journal.file)
            qCDebug(noticeLines, "Write journal started: %s", qPrintable(journal.file->path()));
    }
    if (journal.file &&
        journal.file->append(sector, reinterpret_cast<const char *>(data), length, &error))
        return;

    // Serving goes on exactly as without a journal; one line per image says it is missing.
    journal.failed = true;
    qCDebug(failureLines,
            "Write journal of PC%d could not be written (%s); the H89's writes to this image are "
            "kept in memory only",
            slot, qPrintable(error));
}

void Dorvane::endImageJournal(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    ImageJournal &journal = journals[slot];
    // A journal of an image no longer in the slot was neither saved nor discarded here.
    if (journal.image != images[slot]) {
        keepImageJournal(slot);
        return;
    }
    if (journal.file) {
        const QString path = journal.file->path();
        QString error;
        if (journal.file->remove(&error))
            qCDebug(noticeLines, "Write journal %s ended", qPrintable(path));
        else
            qCDebug(failureLines, "Write journal %s could not be removed (%s)", qPrintable(path),
                    qPrintable(error));
    }
    journal = ImageJournal();
}

void Dorvane::keepImageJournal(int slot)
{
    ImageJournal &journal = journals[slot];
    if (journal.file) {
        const QString path = journal.file->path();
        const int sectors = journal.file->sectors();
        journal.file->close();
        qCDebug(noticeLines,
                "Write journal %s kept: it holds %d sectors the H89 wrote to PC%d that were not "
                "saved",
                qPrintable(path), sectors, slot);
    }
    journal = ImageJournal();
}

void Dorvane::keepImageJournals()
{
    for (int slot = 0; slot < kDriveSlots; ++slot)
        keepImageJournal(slot);
    journalSync.reset();
}
