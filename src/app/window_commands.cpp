/*
 * Turns each command into calls on the window's drives and device link, and answers with the new
 * state as JSON or with the text of a refusal. A command that changes a drive or the device asks
 * busy() first, acts, then calls noticeChanges(), and only then builds its reply. Status, events
 * and replies take their drive and device objects from the same two functions, driveState() and
 * deviceState(). noticeChanges() compares those with the copies last told and emits changed() for
 * what differs. Changes made by the operator or the H89 reach it through the hook and the signal
 * that the constructor sets up.
 */
#include "app/window_commands.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "app/dorvane.h"
#include "drives/image_short_name.h"
#include "filesystem/disk_commands.h"
#include "filesystem/disk_files.h"
#include "form/operator_dialogs.h"
#include "journal/journal_format.h"
#include "journal/write_journal.h"
#include "state/state_folder.h"

namespace {

// The refusal's text, which is also written as the warning line the window would show as a box;
// `otherwise` for a refusal without one.
QString refusal(const DriveResult &result, const QString &otherwise)
{
    // Nothing is logged for a refusal without text: the caller's own sentence then goes into the
    // reply alone.
    if (result.refusal.isEmpty())
        return otherwise;
    writeRefusalLine(result);
    return result.refusal;
}

// A drive can hold several journals: the one in `file`, which may be null, and those in
// `restored`. Either kind counts as held.
bool journalHolds(const ImageJournal &journal, const QString &path)
{
    if (journal.file && journal.file->path() == path)
        return true;
    return std::any_of(journal.restored.begin(), journal.restored.end(),
                       [&path](const auto &restored) { return restored->path() == path; });
}

} // namespace

// The first states are recorded before the hook and the signal are set, so the first changed()
// reports a real change and not the state found at the start.
WindowCommands::WindowCommands(Dorvane &window)
    : window(window), link(window.link), server(window.server)
{
    for (int drive = 0; drive < kDriveSlots; ++drive)
        shownDrives[drive] = driveState(drive);
    shownDevice = deviceState();
    // The window brings its status bar in line after every change of a drive, the H89's writes
    // included; the device's state is the link's open status.
    window.driveStatesShown = [this] { noticeChanges(); };
    // openStatusChanged may come with nothing new in the device's object; noticeChanges() compares
    // first, so such a signal emits no event.
    connect(&link, &DeviceLink::openStatusChanged, this, &WindowCommands::noticeChanges);
}

WindowCommands::~WindowCommands()
{
    // The hook holds `this`. Left in place, the window's next change of a drive would call into a
    // destroyed object.
    window.driveStatesShown = nullptr;
}

// The object sent for a drive in status, events and replies. `drive` indexes the arrays directly,
// so it must be 0 to kDriveSlots - 1. The keys "drive", "protected", "unsaved", "file" and "state"
// are present in every case; "label" and "sectors" come only with a loaded disk.
QJsonObject WindowCommands::driveState(int drive) const
{
    H8DImage *const image = window.drives.images[drive];
    QJsonObject state{{QStringLiteral("drive"), drive},
                      {QStringLiteral("protected"), window.drives.writeProtected[drive].load()},
                      {QStringLiteral("unsaved"), window.drives.unsavedSectorCount(drive)}};
    // A slot without an image still gets a "file" key, as an empty string, so a reader need not
    // test for it.
    if (!image) {
        state.insert(QStringLiteral("state"), QStringLiteral("empty"));
        state.insert(QStringLiteral("file"), QString());
        return state;
    }
    state.insert(QStringLiteral("file"), image->getFileName());
    // An image object without a disk keeps its file name here, so the reader can tell which file
    // is not loaded.
    if (!image->hasDisk()) {
        state.insert(QStringLiteral("state"), QStringLiteral("not loaded"));
        return state;
    }
    const QString label = window.drives.diskLabel(drive);
    state.insert(QStringLiteral("state"), QStringLiteral("loaded"));
    state.insert(QStringLiteral("label"), label.trimmed());
    state.insert(QStringLiteral("sectors"), image->getDiskSize());
    return state;
}

// The serial is empty when no device is picked, which openedDevice shows by a negative value.
// "open" needs both the flag and the handle, so a device that is picked but not open has a serial
// and "open" false.
QJsonObject WindowCommands::deviceState() const
{
    return {{QStringLiteral("serial"),
             link.openedDevice >= 0 ? link.deviceName(link.openedDevice) : QString()},
            {QStringLiteral("open"), link.deviceOpen && link.ftHandle},
            {QStringLiteral("state"), link.openStatus}};
}

// Sends one event per drive that differs, then one for the device. Calling it with nothing changed
// is harmless, which is why the commands call it even after an operation that failed.
void WindowCommands::noticeChanges()
{
    for (int drive = 0; drive < kDriveSlots; ++drive) {
        const QJsonObject now = driveState(drive);
        if (now == shownDrives[drive])
            continue;
        // Stored before the signal goes out, so a receiver that leads back here finds this drive
        // already told and does not repeat it. The "event" key goes into a copy; in the stored
        // state it would make every later comparison differ.
        shownDrives[drive] = now;
        QJsonObject event = now;
        event.insert(QStringLiteral("event"), QStringLiteral("drive"));
        emit changed(event);
    }
    const QJsonObject device = deviceState();
    if (device != shownDevice) {
        shownDevice = device;
        QJsonObject event = device;
        event.insert(QStringLiteral("event"), QStringLiteral("device"));
        emit changed(event);
    }
}

// The returned text serves as both the test and the refusal: empty means go on.
QString WindowCommands::busy() const
{
    // The window's question is open in an event loop of its own, which serves the socket too:
    // while the load's restore question is open the drive is held empty, and the answer comes
    // back to a drive as it was.
    if (QApplication::activeModalWidget())
        return QStringLiteral("The window is waiting for an answer to a question: answer it "
                              "first");
    return QString();
}

QJsonObject WindowCommands::status()
{
    QJsonArray drives;
    for (int drive = 0; drive < kDriveSlots; ++drive)
        drives.append(driveState(drive));
    // "served" is a list in drive order, so its position is the drive number; "reads" and "writes"
    // beside it are the server's totals. The counters are loaded one after another, so totals and
    // parts may be a moment apart while the H89 is being served.
    QJsonArray served;
    for (int drive = 0; drive < kDriveSlots; ++drive)
        served.append(QJsonObject{{QStringLiteral("reads"), server.readsServedBy[drive].load()},
                                  {QStringLiteral("writes"), server.writesServedBy[drive].load()}});
    return {{QStringLiteral("drives"), drives},
            {QStringLiteral("device"), deviceState()},
            {QStringLiteral("reads"), server.readsServed.load()},
            {QStringLiteral("writes"), server.writesServed.load()},
            {QStringLiteral("served"), served}};
}

QByteArray WindowCommands::diskBytes(int drive)
{
    return window.drives.diskCopy(drive);
}

// Counts what a load would ask about, without changing a file or a drive. It identifies the image
// by its path and contents, replays each journal recorded for that path, and keeps the writes of
// those that are valid and made for this very image.
int WindowCommands::waitingJournalWrites(int drive, const QString &file) const
{
    // Read without taking the journals: the load takes them, and this only counts.
    const QString folder = stateFolderPath();
    // A missing or unusable state folder, like an image that cannot be opened, counts as no
    // waiting writes; the load that follows then meets the problem itself.
    if (!QFileInfo(folder).isDir() || !stateFolderProblem(folder).isEmpty())
        return 0;
    QFile image(file);
    if (!image.open(QIODevice::ReadOnly))
        return 0;
    // The read is bounded by the smaller of the two limits, so a huge file is not taken into
    // memory just to be counted.
    const QByteArray bytes = image.read(std::min(kMaxImageFileBytes, kImageCapacity));
    const Journal::ImageIdentity identity = imageIdentity(file, bytes);
    QVector<Journal::SectorWrite> all;
    // A journal held by another drive belongs to that drive's disk and is passed over. One held by
    // `drive` itself is still counted.
    for (const QString &path : journalFilesOf(folder, identity.canonicalPath)) {
        bool otherDrive = false;
        for (int other = 0; other < kDriveSlots; ++other)
            otherDrive =
                otherDrive || (other != drive && journalHolds(window.drives.journals[other], path));
        QFile journal(path);
        if (otherDrive || !journal.open(QIODevice::ReadOnly))
            continue;
        // The path alone is not enough: a journal whose recorded identity differs from the file as
        // it is now was written for other contents and is left out.
        const Journal::Replay replay = Journal::replay(journal.readAll(), kImageCapacity);
        if (replay.status == Journal::Replay::Valid && replay.image == identity)
            all += replay.writes;
    }
    // The writes of all matching journals are pooled before lastWrites() reduces them, so the
    // number is for the journals together and not a sum of separate counts.
    return int(Journal::lastWrites(all).size());
}

// With no choice given, waiting writes stop the load before the drive is touched. With a choice,
// the same load runs and the choice is handed to the drives in place of the window's question.
ControlReply WindowCommands::load(int drive, const QString &file, JournalChoice choice)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    const QFileInfo info(file);
    if (!info.exists())
        return ControlReply::refused(QStringLiteral("PC%1: no such file: %2").arg(drive).arg(file));
    if (!info.isFile())
        return ControlReply::refused(QStringLiteral("PC%1: not a file: %2").arg(drive).arg(file));
    if (choice == JournalChoice::None) {
        // The count goes into the text and, with the disk's short name, into the reply's data, so
        // a caller can put the question itself without reading it out of the sentence.
        if (const int writes = waitingJournalWrites(drive, file))
            return ControlReply::refused(
                QStringLiteral("PC%1: %2 sector writes from the H89 to %3 were never saved: give "
                               "--restore or --discard")
                    .arg(drive)
                    .arg(writes)
                    .arg(imageShortName(file)),
                {{QStringLiteral("writes"), writes},
                 {QStringLiteral("disk"), imageShortName(file)}});
    }

    // None found none waiting; should one have come since, Restore loses nothing.
    window.lastImagePath = file;
    // Discard is passed on only when it was asked for; None and Restore both become Restore.
    const DriveResult loaded =
        window.drives.load(drive, file,
                           choice == JournalChoice::Discard ? Drives::WaitingWrites::Discard
                                                            : Drives::WaitingWrites::Restore);
    // Called before the result is looked at, because a failed load may have changed the drive too.
    // The same holds in unload, save and saveAs.
    noticeChanges();
    // A file in a drive of another Dorvane is refused as one that could not be loaded.
    if (!loaded.done && !window.drives.imageInOtherDorvane.isEmpty())
        return ControlReply::refused(
            QStringLiteral("PC%1: %2 could not be loaded").arg(drive).arg(file));
    if (!loaded.done)
        return ControlReply::refused(
            refusal(loaded, QStringLiteral("PC%1: %2 could not be loaded").arg(drive).arg(file)));
    return ControlReply::done(driveState(drive));
}

// The three choices map one to one onto the drives' own. None leaves the decision to
// Drives::unload, whose refusal is then completed with the options that would answer it. That case
// does not go through refusal(), so no warning line is written for it.
ControlReply WindowCommands::unload(int drive, UnsavedChoice choice)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    const DriveResult unloaded = window.drives.unload(
        drive, choice == UnsavedChoice::Save      ? Drives::UnsavedWrites::Save
               : choice == UnsavedChoice::Discard ? Drives::UnsavedWrites::Discard
                                                  : Drives::UnsavedWrites::None);
    noticeChanges();
    if (!unloaded.done && choice == UnsavedChoice::None)
        return ControlReply::refused(unloaded.refusal +
                                     QStringLiteral(": give --save or --discard"));
    // A disk whose save failed stays in its drive, with its writes and their journal.
    if (!unloaded.done)
        return ControlReply::refused(
            refusal(unloaded, QStringLiteral("PC%1 was not saved; it stays loaded").arg(drive)));
    return ControlReply::done(driveState(drive));
}

// A negative `drive` means every drive with unsaved writes; otherwise it names one drive.
ControlReply WindowCommands::save(int drive)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    if (drive < 0) {
        QStringList failures;
        QJsonArray saved;
        // A failure does not stop the loop: the remaining drives are still saved. If PC0 saves and
        // PC2 fails, the reply is a refusal with PC2's reason alone, though PC0's file has been
        // written.
        for (int each = 0; each < kDriveSlots; ++each) {
            if (!window.drives.hasUnsavedWrites(each))
                continue;
            const DriveResult result = window.drives.save(each);
            if (result.done)
                saved.append(driveState(each));
            else
                failures << refusal(result, QStringLiteral("PC%1 was not saved").arg(each));
        }
        noticeChanges();
        if (!failures.isEmpty())
            return ControlReply::refused(failures.join(QLatin1Char('\n')));
        // With no unsaved writes anywhere this is an empty list, which counts as done.
        return ControlReply::done(saved);
    }
    // A drive named by number is saved whether or not it has unsaved writes; it only has to hold a
    // disk.
    H8DImage *const image = window.drives.images[drive];
    if (!image || !image->hasDisk())
        return ControlReply::refused(QStringLiteral("PC%1 holds no disk to save").arg(drive));
    const DriveResult saved = window.drives.save(drive);
    noticeChanges();
    if (!saved.done)
        return ControlReply::refused(
            refusal(saved, QStringLiteral("PC%1 was not saved").arg(drive)));
    return ControlReply::done(driveState(drive));
}

// The reply's "file" is read back from the drive after the save, so it shows the name the drive
// now goes by.
ControlReply WindowCommands::saveAs(int drive, const QString &file)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    H8DImage *const image = window.drives.images[drive];
    if (!image || !image->hasDisk())
        return ControlReply::refused(QStringLiteral("PC%1 holds no disk to save").arg(drive));
    const DriveResult saved = window.drives.saveAs(drive, file);
    noticeChanges();
    if (!saved.done)
        return ControlReply::refused(
            refusal(saved, QStringLiteral("PC%1 was not saved to %2").arg(drive).arg(file)));
    return ControlReply::done(driveState(drive));
}

ControlReply WindowCommands::protect(int drive, bool on)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    window.drives.protect(drive, on);
    noticeChanges();
    return ControlReply::done(driveState(drive));
}

// Writes a file and leaves the drives as they are, so there is no change to notice. The size in
// the reply is read from the finished file rather than repeated from `size`.
ControlReply WindowCommands::newBlank(const QString &file, int size)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    // The window's dialog asks before it replaces a file; with nobody to ask, none is replaced.
    // A loaded disk's file is refused by the window's own rule and text.
    if (window.drives.driveHolding(file, -1) < 0 &&
        (QFileInfo::exists(file) || QFileInfo(file).isSymLink()))
        return ControlReply::refused(
            QStringLiteral("%1 exists: no blank image is made over it").arg(file));
    const DriveResult made = window.drives.newBlankImage(file, size);
    if (!made.done)
        return ControlReply::refused(
            refusal(made, QStringLiteral("The blank image %1 was not made.").arg(file)));
    return ControlReply::done(
        QStringLiteral("%1: blank image of %2 bytes made").arg(file).arg(QFileInfo(file).size()));
}

// Refreshes the list first, since the link keeps known devices that are no longer attached; those
// have a negative listIndex and are skipped.
QJsonArray WindowCommands::devices()
{
    link.refreshDeviceList();
    QJsonArray listed;
    for (int item = 0; item < link.knownDevices.size(); ++item) {
        if (link.knownDevices[size_t(item)].listIndex < 0)
            continue;
        listed.append(
            QJsonObject{{QStringLiteral("serial"), link.deviceName(item)},
                        {QStringLiteral("open"), item == link.openedDevice && link.deviceOpen}});
    }
    return listed;
}

// `item` is a position in knownDevices and is used as the combo box's index as well, so the two
// must stay in the same order. Success is judged by the link's state afterwards.
ControlReply WindowCommands::openDevice(int item)
{
    // The same pick as the operator's in the device list.
    window.form->selectDeviceComboBox->setCurrentIndex(item);
    window.selectDevice(item);
    noticeChanges();
    if (!link.deviceOpen)
        return ControlReply::refused(
            QStringLiteral("FTDI device %1 could not be opened").arg(link.deviceName(item)));
    return ControlReply::done(deviceState());
}

// "close" and "auto" are taken as words before anything is compared with a serial number. Closing
// needs no fresh list; opening does, as the device may have been plugged in since the last look.
ControlReply WindowCommands::device(const QString &which)
{
    if (!busy().isEmpty())
        return ControlReply::refused(busy());
    if (which == QLatin1String("close")) {
        link.closeDevice();
        noticeChanges();
        return ControlReply::done(deviceState());
    }
    link.refreshDeviceList();
    // Holds positions in knownDevices, not listIndex values. With two known devices whose
    // listIndex is -1 and 0, the list is {1}, and "auto" opens item 1.
    QList<int> attached;
    for (int item = 0; item < link.knownDevices.size(); ++item) {
        if (link.knownDevices[size_t(item)].listIndex >= 0)
            attached.append(item);
    }
    if (which == QLatin1String("auto")) {
        if (attached.isEmpty())
            return ControlReply::refused(QStringLiteral("No FTDI device is attached"));
        if (attached.size() > 1)
            return ControlReply::refused(
                QStringLiteral("%1 FTDI devices are attached: name the one to open")
                    .arg(attached.size()));
        return openDevice(attached.first());
    }
    for (const int item : attached) {
        if (link.deviceName(item) == which)
            return openDevice(item);
    }
    return ControlReply::refused(QStringLiteral("FTDI device %1 is not attached").arg(which));
}

ControlReply WindowCommands::files(int drive)
{
    // Reads only: allowed while the window is busy with a question, as the Files dialog is.
    H8DImage *const image = window.drives.images[drive];
    if (!image || !image->hasDisk())
        return ControlReply::refused(QStringLiteral("PC%1 holds no disk").arg(drive));
    // Works on a copy of the disk as it is in memory, so the listing includes writes of the H89
    // that are not yet in the file.
    const DiskFiles::Listing listing = DiskFiles::readDisk(window.drives.diskCopy(drive));
    const QString name = image->getFileName();
    if (!DiskCommands::holdsFileSystem(listing))
        return ControlReply::refused(DiskCommands::neitherText(name));
    // The same listing in two forms: the JSON for programs, the text for a client that prints it
    // as it stands.
    return ControlReply::done(QJsonObject{
        {QStringLiteral("listing"), DiskCommands::listingJson(name, listing)},
        {QStringLiteral("text"), DiskCommands::listingText(listing)},
    });
}
