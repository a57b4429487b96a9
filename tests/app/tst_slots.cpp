// The operator's load and unload of the drive slots, driven through the real window: the slot's
// button is clicked and the real dialogs are answered as an operator would.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <cstdio>
#include <sys/resource.h>

#include "app/dorvane.h"
#include "child_run.h"
#include "debug_capture.h"
#include "dialog_driver.h"
#include "drives/image_lock.h"
#include "drives/image_short_name.h"
#include "slot_fixture.h"
#include "state/state_folder.h"

using namespace SlotFixture;

namespace {

// The open dialog and the save dialog carry this same caption; dialogTextsAndTranslation checks it
// on both.
const QString kCaption = QStringLiteral("Open File");
const QStringList kLoadFilter = {QStringLiteral("Disk Images (*.h8d *.H8D)")};
const QStringList kSaveFilter = {QStringLiteral("Images (*)")};
// Order as in fields(): label, file name, sectors, sectors per track, volume number. An Empty slot
// shows nothing in all five, whereas a Not loaded one shows its file name and three times -1.
const QStringList kEmptyFields = {QString(), QString(), QString(), QString(), QString()};

// Run as `tst_slots --save-under-file-size-limit FOLDER`, the test binary is the child of
// fileSizeLimitFailsTheSave below: in FOLDER it loads disk.h8d into PC0 with a file-size limit of
// 10,000 bytes on itself, and answers Save, old.h8d and the warning box, as an operator would.
const char kSaveUnderLimit[] = "--save-under-file-size-limit";
// Well under the 102,400 bytes (400 sectors of 256) of the default test disk, so the save crosses
// the limit partway through its data.
constexpr rlim_t kChildFileSizeLimit = 10000;

// Prints what the child saw, one item a line: each dialog's text, then whether PC0 still holds its
// disk. Any failure to get that far is an exit code of its own.
int saveUnderFileSizeLimit(const QStringList &arguments)
{
    const QString &folder = arguments[0];
    if (!QDir::setCurrent(folder))
        return 2;
    // The current limits are read first so that only the soft one changes: setrlimit sets both,
    // and the zeroed struct would otherwise bring the hard limit down to 0.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 3;
    limit.rlim_cur = kChildFileSizeLimit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 3;
    // The window's construction is what makes the limit's signal harmless; nothing here does.
    Dorvane window;
    // The limit applies to writing, so reading the 102,400-byte disk still works under it.
    if (window.loadImageFile(0, QDir::current().absoluteFilePath("disk.h8d")) != 0)
        return 4;
    // The answers are queued before unloadimage is called, in the order the dialogs will appear:
    // the question, the save dialog, then the warning box.
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(QDir::current().absoluteFilePath("old.h8d"));
    driver.answerQuestion(DialogDriver::PressOk);
    window.unloadimage(0);
    // One line per dialog, in order. The file dialog has no text and prints an empty line, which
    // the parent's comparison counts on.
    for (const DialogDriver::Seen &seen : driver.seen())
        std::printf("%s\n", qPrintable(seen.text));
    // The pointer is tested first because an unloaded slot has no image object at all; a slot can
    // also hold an image without a disk, and that counts as gone too.
    std::printf("%s\n", window.drives.images[0] && window.drives.images[0]->hasDisk() ? "PC0 loaded"
                                                                                      : "PC0 gone");
    return 0;
}

QString question(int slot)
{
    return QStringLiteral("Save any changes before unloading PC%1?").arg(slot);
}

// Marks every text translated in the window's context, and only those.
class MarkingTranslator : public QTranslator
{
public:
    // For a text of the window's context the result is the source with a mark in front: "Open
    // File" becomes "Dorvane: Open File".
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "Dorvane") == 0)
            return QStringLiteral("Dorvane: ") + QString::fromUtf8(sourceText);
        // A null string tells Qt that this translator has no entry, so texts of other contexts
        // appear unchanged.
        return QString();
    }
    // A QTranslator that has loaded no file reports itself empty, and installTranslator then
    // returns false. The override keeps the installation check in dialogTextsAndTranslation from
    // failing.
    bool isEmpty() const override { return false; }
};

} // namespace

// Qt Test runs the private slots in the order declared and feeds a test the rows of the function
// named after it with _data. A failed QVERIFY or QCOMPARE returns from the function it stands in,
// so later checks may rely on earlier ones, such as a null check before a dereference.
class TestSlots : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void shortName_data();
    void shortName();

    void loadChangesOnlyItsSlot();
    void loadLogsItsLinesInOrder();
    void secondLoadReplacesTheFirst();
    void longLabelAndNameShowTheirStart();
    void cancelledLoadKeepsTheSlot();
    void failedLoad_data();
    void failedLoad();
    void dialogTextsAndTranslation();

    void questionNamesTheSlot_data();
    void questionNamesTheSlot();
    void saveWritesTheImageAndUnloads();
    void saveNotDoneKeepsTheSlot_data();
    void saveNotDoneKeepsTheSlot();
    void fileSizeLimitFailsTheSave();
    void discardUnloadsWithoutSaveDialog();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void unloadEmptySlotTwice_data();
    void unloadEmptySlotTwice();
};

// Runs before each data row as well as before each plain test. The tests count on finding the
// slots Empty and the current folder free of other files.
void TestSlots::init()
{
    start();
}

// Qt Test calls this after a failed test too, so a failure does not hand its window on to the next
// row.
void TestSlots::cleanup()
{
    stop();
}

// The rule under test: what follows the last forward slash, or the whole text if there is none. An
// empty path, as a cancelled dialog gives, stays empty.
void TestSlots::shortName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("full path") << "C:/images/system.h8d"
                               << "system.h8d";
    QTest::newRow("no directory") << "system.h8d"
                                  << "system.h8d";
    QTest::newRow("backslash is no separator") << "C:\\images\\system.h8d"
                                               << "C:\\images\\system.h8d";
    QTest::newRow("last slash counts") << "/a/b.h8d/c.h8d"
                                       << "c.h8d";
    QTest::newRow("cancelled") << ""
                               << "";
}

void TestSlots::shortName()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(imageShortName(path), shown);
}

// Slot 0 is loaded and slots 1 and 3 are Empty when slot 2 gets its disk, so the test sees both
// kinds of neighbour left alone.
void TestSlots::loadChangesOnlyItsSlot()
{
    Disk first;
    first.label = "FIRST";
    QVERIFY(load(0, writeFile("first.h8d", diskBytes(first))));
    const QStringList slot0 = fields(*window, 0);
    // The pointer is kept along with the fields: an image replaced by an equal one would show the
    // same fields but not the same address.
    H8DImage *const image0 = window->drives.images[0];

    Disk disk; // volume 1, 400 sectors, 10 per track
    disk.seed = 2;
    const QString path = writeFile("system.h8d", diskBytes(disk));
    DialogDriver driver;
    driver.chooseFile(path);
    QTest::mouseClick(window->form->loadPC2Button, Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(driver.seen()[0].accepted);
    QVERIFY(window->drives.images[2]);
    QVERIFY(window->drives.images[2]->getDiskSize() == 400);
    QCOMPARE(fields(*window, 2),
             QStringList({"DORVANE TEST DISK", "system.h8d", "400", "10", "1"}));
    QCOMPARE(window->lastImagePath, path);
    // Sector 5 starts at byte 5 * 256 = 1280 of the file. readData returns a bare pointer, so the
    // length of 256 has to be given here.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(window->drives.images[2]->readData(5)), 256),
             diskBytes(disk).mid(5 * 256, 256));

    QCOMPARE(window->drives.images[0], image0);
    QCOMPARE(fields(*window, 0), slot0);
    for (int other : {1, 3}) {
        QVERIFY(!window->drives.images[other]);
        QCOMPARE(fields(*window, other), kEmptyFields);
    }
}

// The whole list is compared, so an added, missing or reordered debug line fails the test. The
// capture starts after the file is written and holds only what the load itself logs.
void TestSlots::loadLogsItsLinesInOrder()
{
    const QString path = writeFile("logged.h8d", diskBytes(Disk()));
    DebugCapture capture;
    QVERIFY(load(1, path));

    // The drive's lock against a second Dorvane is the first thing made, and named.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The numbers belong to the default disk: 400 sectors of 256 bytes make 102400, and the
    // image's starting size of 800000 is cut down to that. The lock line uses the canonical path,
    // while the opening line shows the path as it was given.
    const QStringList expected = {
        "Drive lock " + QDir(stateFolderPath()).filePath(imageLockFileName(canonical)) +
            " made for " + canonical,
        "New image created 0",
        " Attempting load of image",
        "h8dImageFile name set, Opening  \"" + path + "\"",
        " Image disk file opened: bytes read = 102400, image size = 800000",
        "Limit reset to size of input file (102400)",
        "New image loaded 0",
        "0 0",
        "Vol Size: 400, Vol Sec/Trk: 10",
        "Vol Number: 1",
        "H8DImage::readData():  reading sector 0, at image index 0",
        QStringLiteral("Loaded Image Start:  \"") + kDiskStartDump + "\"",
    };
    QCOMPARE(capture.lines(), expected);
}

void TestSlots::secondLoadReplacesTheFirst()
{
    Disk first;
    first.label = "FIRST DISK";
    QVERIFY(load(3, writeFile("first.h8d", diskBytes(first))));
    // Sector 4 of the first disk now differs from its file and is unsaved. The second load must
    // neither ask about it nor let it show through when sector 4 is read below.
    window->drives.images[3]->writeData(sectorBytes('W', 1).constData(), 4, 256);

    Disk second;
    second.label = "SECOND";
    // Volume number, size and sectors per track all differ from the default disk's 1, 400 and 10,
    // so a field left over from the first load would be noticed.
    second.volumeNumber = 7;
    second.volumeSize = 200;
    second.sectors = 200;
    second.sectorsPerTrack = 16;
    second.seed = 9;
    // The upper-case extension is deliberate: the load filter lists *.H8D beside *.h8d, and the
    // name must appear with its case kept.
    const QString path = writeFile("second.H8D", diskBytes(second));
    DialogDriver driver;
    driver.chooseFile(path);
    QTest::mouseClick(loadButton(*window, 3), Qt::LeftButton);

    // Only the open dialog: a second load asks nothing about the disk it replaces.
    QCOMPARE(driver.seen().size(), 1);
    QCOMPARE(driver.seen()[0].className, QStringLiteral("QFileDialog"));
    QCOMPARE(fields(*window, 3), QStringList({"SECOND", "second.H8D", "200", "16", "7"}));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(window->drives.images[3]->readData(4)), 256),
             diskBytes(second).mid(4 * 256, 256));
}

void TestSlots::longLabelAndNameShowTheirStart()
{
    Disk disk;
    // "long label " is 11 characters, so the filling brings the label to exactly kLabelTextLength.
    // W is a wide letter, which helps the text outgrow its field.
    disk.label = "long label " + QByteArray(kLabelTextLength - 11, 'W');
    const QString name = QStringLiteral("long label disk of a long name.H8D");
    QVERIFY(load(1, writeFile(name, diskBytes(disk))));

    QLineEdit *const label = window->lineEditDiskLabel[1];
    QLineEdit *const file = window->imageEdit[1];
    for (QLineEdit *edit : {label, file}) {
        const QString text = edit == label ? QString::fromLatin1(disk.label) : name;
        // A precondition for the checks that follow: if the text fitted, both its ends would be
        // visible and the scroll position would prove nothing.
        QCOMPARE(edit->text(), text);
        // Too long for the field, so it shows one end only: the start, where the view begins.
        QVERIFY(edit->fontMetrics().horizontalAdvance(text) > edit->contentsRect().width());
        // QLineEdit::setText leaves the cursor at the end, which scrolls a long text to its tail.
        // The cursor must therefore have been moved back to 0.
        QCOMPARE(edit->cursorPosition(), 0);
        // The cursor rectangle is in the widget's own coordinates. With the cursor at 0, a left
        // edge within one average character of the border means the view is not scrolled.
        QVERIFY(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() <
                edit->fontMetrics().averageCharWidth());
        QCOMPARE(edit->toolTip(), text);
    }

    // Unloaded, a field keeps no tooltip of the disk that is gone.
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressDiscard);
    QTest::mouseClick(unloadButton(*window, 1), Qt::LeftButton);
    QCOMPARE(fields(*window, 1), kEmptyFields);
    QCOMPARE(label->toolTip(), QString());
    QCOMPARE(file->toolTip(), QString());
}

void TestSlots::cancelledLoadKeepsTheSlot()
{
    const QString path = writeFile("kept.h8d", diskBytes(Disk()));
    QVERIFY(load(0, path));
    // The H89 has written sector 3 and nobody has saved it yet.
    const QByteArray written = sectorBytes('H', 3);
    // writeData returns 0 when the sector was taken; the change lives in memory and not in
    // kept.h8d.
    QCOMPARE(window->drives.images[0]->writeData(written.constData(), 3, 256), 0);
    H8DImage *const image = window->drives.images[0];
    const QStringList before = fields(*window, 0);

    DebugCapture capture;
    DialogDriver driver;
    // An empty path makes the driver cancel the file dialog; the accepted flag below confirms it.
    driver.chooseFile(QString());
    QTest::mouseClick(loadButton(*window, 0), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(!driver.seen()[0].accepted);
    QCOMPARE(capture.lines(), QStringList());
    QCOMPARE(window->drives.images[0], image);
    QCOMPARE(fields(*window, 0), before);
    // The path is still empty after a cancelled dialog. An accepted choice is recorded here even
    // if its load fails, as failedLoad shows.
    QVERIFY(window->lastImagePath.isEmpty());
    const unsigned char *sector = window->drives.images[0]->readData(3);
    QVERIFY(sector);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(sector), 256), written);
}

// The states differ in what the slot holds: Empty has no image object, NotLoaded has one without a
// disk, Loaded has one with a disk.
enum class SlotBefore { Empty, NotLoaded, Loaded };
// Lets the enum travel in a QVariant, which the test data column needs. It must stand at global
// scope and before the first use in addColumn.
Q_DECLARE_METATYPE(SlotBefore)

void TestSlots::failedLoad_data()
{
    QTest::addColumn<SlotBefore>("before");
    QTest::newRow("into an Empty slot") << SlotBefore::Empty;
    QTest::newRow("over a Not loaded slot") << SlotBefore::NotLoaded;
    QTest::newRow("over a Loaded slot") << SlotBefore::Loaded;
}

// The outcome depends on what the slot held: a loaded disk survives the failed load untouched,
// while an Empty or Not loaded slot ends up with an image that has no disk.
void TestSlots::failedLoad()
{
    QFETCH(SlotBefore, before);
    // never.h8d is not written anywhere, so loading it returns -1 and leaves the slot Not loaded.
    if (before == SlotBefore::Loaded)
        QVERIFY(load(1, writeFile("old.h8d", diskBytes(Disk()))));
    else if (before == SlotBefore::NotLoaded)
        QCOMPARE(window->loadImageFile(1, QDir::current().absoluteFilePath("never.h8d")), -1);
    // Null for the Empty row; the pointer is compared only in the Loaded branch below.
    H8DImage *const image = window->drives.images[1];
    const QStringList fieldsBefore = fields(*window, 1);
    const QString path = writeFile("gone.h8d", diskBytes(Disk()));

    // The file goes away between the operator's choice and the load, as on a share that drops.
    DebugCapture capture;
    DialogDriver driver;
    driver.chooseFile(path);
    // The file must exist while the dialog is open, so that it can be chosen. fileSelected is
    // emitted as the dialog accepts, before the window gets to open the file, so removing it there
    // makes the open fail.
    driver.whileOpen([path](QWidget *dialog) {
        QObject::connect(qobject_cast<QFileDialog *>(dialog), &QFileDialog::fileSelected,
                         [path] { QFile::remove(path); });
    });
    QTest::mouseClick(loadButton(*window, 1), Qt::LeftButton);

    QVERIFY(driver.seen().size() == 1 && driver.seen()[0].accepted);
    QCOMPARE(window->lastImagePath, path);
    // These five lines are common to all three rows; the branches below add what each state logs
    // after the failure.
    QStringList expected = {
        "New image created 0",
        " Attempting load of image",
        "h8dImageFile name set, Opening  \"" + path + "\"",
        " Could not open image disk file",
        "New image loaded -1",
    };
    if (before == SlotBefore::Loaded) {
        // The disk in the drive stays, with its fields and what the H89 wrote to it.
        QCOMPARE(window->drives.images[1], image);
        QVERIFY(window->drives.images[1]->hasDisk());
        QCOMPARE(fields(*window, 1), fieldsBefore);
        expected << "loadImageFile(): PC1 keeps the disk it held: " + path + " could not be loaded";
    } else {
        // Nothing to lose: the slot ends Not loaded and names the file that was tried. No dump:
        // the image has no data to show.
        QVERIFY(window->drives.images[1]);
        QVERIFY(!window->drives.images[1]->hasDisk());
        QCOMPARE(fields(*window, 1), QStringList({"", "gone.h8d", "-1", "-1", "-1"}));
        expected << "0 -1"
                 << "Vol Size: -1, Vol Sec/Trk: -1"
                 << "Vol Number: -1"
                 << "H8DImage::readData(): image not loaded";
    }
    QCOMPARE(capture.lines(), expected);
}

// Three dialogs come up in turn: the open dialog, the question and the save dialog. Both file
// dialogs are cancelled, so the disk stays in the slot and nothing is written.
void TestSlots::dialogTextsAndTranslation()
{
    QVERIFY(load(2, writeFile("a.h8d", diskBytes(Disk()))));

    // Captions and filters pass through translation in the window's context; the question's
    // texts do not.
    MarkingTranslator translator;
    // The dialogs take their texts when they are made, so the translator has to be in place before
    // the first click.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    DialogDriver driver;
    driver.chooseFile(QString());
    QTest::mouseClick(loadButton(*window, 2), Qt::LeftButton);
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(QString());
    QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);
    // The comparisons below read what the driver recorded, so the translator is no longer needed.
    QCoreApplication::removeTranslator(&translator);

    const QString here = QDir::current().canonicalPath();
    const QList<DialogDriver::Seen> seen = driver.seen();
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen[0].caption, "Dorvane: " + kCaption);
    QCOMPARE(seen[0].nameFilters, QStringList("Dorvane: " + kLoadFilter[0]));
    QVERIFY(!seen[0].saveMode);
    QCOMPARE(seen[0].directory, here);
    QCOMPARE(seen[0].parent, window.get());
    QCOMPARE(seen[1].text, question(2));
    QCOMPARE(seen[1].informativeText, QStringLiteral("Be sure to dismount from Heath computer"));
    QCOMPARE(seen[2].caption, "Dorvane: " + kCaption);
    QCOMPARE(seen[2].nameFilters, QStringList("Dorvane: " + kSaveFilter[0]));
    QVERIFY(seen[2].saveMode);
    QCOMPARE(seen[2].directory, here);
    QCOMPARE(seen[2].parent, window.get());
}

void TestSlots::questionNamesTheSlot_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("button");
    QTest::newRow("PC0") << 0 << "Unload PC0:";
    QTest::newRow("PC1") << 1 << "Unload PC1:";
    QTest::newRow("PC2") << 2 << "Unload PC2:";
    // The button spells the slot "Pc3", but the question still says PC3. The row fixes both
    // spellings as they are.
    QTest::newRow("PC3 under the Pc3 button") << 3 << "Unload Pc3:";
}

void TestSlots::questionNamesTheSlot()
{
    QFETCH(int, slot);
    QFETCH(QString, button);
    QVERIFY(load(slot, writeFile("q.h8d", diskBytes(Disk()))));

    QCOMPARE(unloadButton(*window, slot)->text(), button);
    DialogDriver driver;
    // Cancel ends the exchange after one dialog, whatever the slot holds.
    driver.answerQuestion(DialogDriver::PressCancel);
    QTest::mouseClick(unloadButton(*window, slot), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 1);
    const DialogDriver::Seen seen = driver.seen()[0];
    QVERIFY(seen.expected);
    QCOMPARE(seen.text, question(slot));
    QCOMPARE(seen.informativeText, QStringLiteral("Be sure to dismount from Heath computer"));
    QCOMPARE(seen.buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    QCOMPARE(seen.defaultButton, QMessageBox::Save);
    // The question box has no parent window and no caption, unlike the warning box after a failed
    // save, which has both.
    QCOMPARE(seen.parent, nullptr);
    QCOMPARE(seen.caption, QString());
}

void TestSlots::saveWritesTheImageAndUnloads()
{
    const QByteArray original = diskBytes(Disk());
    QVERIFY(load(1, writeFile("disk.h8d", original)));
    const QString loadedPath = window->lastImagePath;
    // The H89's writes, still only in memory.
    const QByteArray sector3 = sectorBytes('3', 3);
    const QByteArray sector4 = sectorBytes('4', 4);
    QCOMPARE(window->drives.images[1]->writeData(sector3.constData(), 3, 256), 0);
    QCOMPARE(window->drives.images[1]->writeData(sector4.constData(), 4, 256), 0);

    const QString target = QDir::current().absoluteFilePath("saved.h8d");
    DebugCapture capture;
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(target);
    QTest::mouseClick(unloadButton(*window, 1), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 2);
    QVERIFY(driver.seen()[1].saveMode && driver.seen()[1].accepted);
    // The expected file is the original with bytes 768 to 1023 and 1024 to 1279 replaced.
    // Comparing it whole also catches a change in any other sector.
    QByteArray expected = original;
    expected.replace(3 * 256, 256, sector3);
    expected.replace(4 * 256, 256, sector4);
    const QByteArray saved = readFile(target);
    QCOMPARE(saved.size(), 400 * 256);
    QVERIFY(saved == expected);

    QVERIFY(!window->drives.images[1]);
    QCOMPARE(fields(*window, 1), kEmptyFields);
    // The order matters: the bytes are written before the slot is unloaded, so the disk is let go
    // only once the save has succeeded.
    QCOMPARE(capture.lines(),
             QStringList(
                 {"H8DImage(): save record " +
                      QDir(stateFolderPath()).filePath(stateFileStem(target) + ".save-record") +
                      " made for " + target,
                  "H8dImage(): Image disk file opened and 102400 bytes written", "Unloading  1"}));
    // The save target does not become the last image path; that still holds what it held before
    // the unload.
    QCOMPARE(window->lastImagePath, loadedPath);
}

// Each row gives a way for the save to fail after the operator has pressed Save. Cancelling the
// save dialog logs the same line as a file that cannot be opened, but brings up no warning box.
void TestSlots::saveNotDoneKeepsTheSlot_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("imageLine");
    QTest::addColumn<QString>("reason"); // told in the warning box; none for a cancelled dialog
    // Relative targets are resolved in the fixture folder.
    QTest::newRow("save dialog cancelled")
        << "" << true << "H8DImage(): Could not open image disk file for write" << QString();
    QTest::newRow("file not writable")
        << "plain.txt/saved.h8d" << true << "H8DImage(): Could not open image disk file for write"
        << "Not a directory";
    // The target itself could be written here; the save is refused because the image has no data,
    // and no file may appear.
    QTest::newRow("image never loaded")
        << "saved.h8d" << false << "H8DImage(): image not loaded, nothing saved"
        << "the image holds no disk, its load failed";
}

void TestSlots::saveNotDoneKeepsTheSlot()
{
    QFETCH(QString, target);
    QFETCH(bool, loads);
    QFETCH(QString, imageLine);
    QFETCH(QString, reason);

    // A regular file where a folder is expected: nothing can be created below it, even by root.
    QVERIFY(!writeFile("plain.txt", "not a folder").isEmpty());
    const QString path = writeFile("disk.h8d", diskBytes(Disk()));
    // Brings the slot to Not loaded through the real dialog: the file is chosen, then removed as
    // the dialog accepts, so the image object exists but holds no disk.
    if (!loads) {
        DialogDriver vanishing;
        vanishing.chooseFile(path);
        vanishing.whileOpen([path](QWidget *dialog) {
            QObject::connect(qobject_cast<QFileDialog *>(dialog), &QFileDialog::fileSelected,
                             [path] { QFile::remove(path); });
        });
        QTest::mouseClick(loadButton(*window, 2), Qt::LeftButton);
        QCOMPARE(vanishing.seen().size(), 1);
    } else {
        QVERIFY(load(2, path));
        // An unsaved change in sector 8, so that the end of the test can tell the kept image from
        // one read afresh from disk.h8d.
        const QByteArray written = sectorBytes('S', 8);
        QCOMPARE(window->drives.images[2]->writeData(written.constData(), 8, 256), 0);
    }
    H8DImage *const image = window->drives.images[2];
    const QStringList before = fields(*window, 2);

    // An empty target stays empty, since that is what cancels the dialog; absoluteFilePath would
    // turn it into the path of the folder itself.
    const QString absolute =
        target.isEmpty() ? QString() : QDir::current().absoluteFilePath(target);
    DebugCapture capture;
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressSave);
    driver.chooseFile(absolute);
    // The third answer is queued only for rows that expect the warning box, which gives three
    // dialogs with a reason and two without.
    if (!reason.isEmpty())
        driver.answerQuestion(DialogDriver::PressOk);
    QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), reason.isEmpty() ? 2 : 3);
    QCOMPARE(driver.seen()[1].accepted, !target.isEmpty());
    if (!reason.isEmpty()) {
        const DialogDriver::Seen box = driver.seen()[2];
        QCOMPARE(box.className, QStringLiteral("QMessageBox"));
        QCOMPARE(box.caption, QStringLiteral("Dorvane"));
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.parent, window.get());
        QCOMPARE(box.text, "PC2: the image was not saved to " + absolute + ": " + reason +
                               ". It stays loaded.");
    }
    QCOMPARE(window->drives.images[2], image);
    QCOMPARE(fields(*window, 2), before);
    // Exactly two lines: first the image's account of why it saved nothing, then the window's note
    // that the unload was abandoned. "Unloading  2" must not appear.
    QCOMPARE(capture.lines().size(), 2);
    QCOMPARE(capture.lines().last(),
             QStringLiteral("Unload of PC2 abandoned: the image was not saved"));
    QCOMPARE(capture.lines().first(), imageLine);
    // A failed save may not leave an empty or partial file under the chosen name.
    if (!target.isEmpty())
        QVERIFY(!QFile::exists(absolute));
    // Skipped for the image that never loaded, because it has no sector to read back.
    if (loads)
        QCOMPARE(
            QByteArray(reinterpret_cast<const char *>(window->drives.images[2]->readData(8)), 256),
            sectorBytes('S', 8));
}

// A save past a file-size limit fails like any write instead of the signal ending the program: the
// child lives to show the box, the disk stays in its drive and the old file is whole.
void TestSlots::fileSizeLimitFailsTheSave()
{
    // Longer than the 102,400 bytes of the image and filled with one value, so truncating the old
    // file or writing over its start would both show. The parent writes it, free of the child's
    // limit.
    const QByteArray oldFile(150000, char(0x6B));
    const QString old = writeFile("old.h8d", oldFile);
    QVERIFY(!writeFile("disk.h8d", diskBytes(Disk())).isEmpty());

    // The limit holds for a whole process, so it is set in a child and leaves this test run's own
    // writes alone.
    QProcess child;
    ChildRun::start(child, kSaveUnderLimit, {QDir::currentPath()});
    QVERIFY(child.waitForFinished(30000));
    // Death by the limit's signal would be reported as CrashExit. The exit code is checked
    // separately: 2, 3 or 4 tells which step of the child's set-up failed.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The second entry is the file dialog's empty text, and the last comes from splitting after
    // the final newline.
    const QStringList seen = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n');
    QCOMPARE(seen, QStringList({question(0), QString(),
                                "PC0: the image was not saved to " + old +
                                    ": File too large. It stays loaded.",
                                "PC0 loaded", QString()}));
    QVERIFY(readFile(old) == oldFile);
    // Hidden files are listed too, so a temporary file left behind by the failed save would be
    // found.
    QCOMPARE(QDir::current().entryList(QDir::Files | QDir::Hidden),
             QStringList({"disk.h8d", "old.h8d"}));
}

void TestSlots::discardUnloadsWithoutSaveDialog()
{
    QVERIFY(load(0, writeFile("disk.h8d", diskBytes(Disk()))));
    // A second loaded slot shows that unloading PC0 leaves another drive's disk and fields alone.
    QVERIFY(load(3, writeFile("other.h8d", diskBytes(Disk()))));
    const QStringList slot3 = fields(*window, 3);

    DebugCapture capture;
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressDiscard);
    QTest::mouseClick(unloadButton(*window, 0), Qt::LeftButton);

    // A save dialog would have been recorded as a second dialog.
    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(driver.seen()[0].expected);
    QVERIFY(!window->drives.images[0]);
    QCOMPARE(fields(*window, 0), kEmptyFields);
    QCOMPARE(capture.lines(), QStringList("Unloading  0"));
    QVERIFY(window->drives.images[3]);
    QCOMPARE(fields(*window, 3), slot3);
    // Only the two files the test wrote are there: discarding creates none.
    QCOMPARE(QDir::current().entryList(QDir::Files), QStringList({"disk.h8d", "other.h8d"}));
}

// Escape and closing the box must count as Cancel. The answer travels as an int and is cast back
// to the driver's type in the test.
void TestSlots::cancelChangesNothing_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("Cancel") << int(DialogDriver::PressCancel);
    QTest::newRow("Escape") << int(DialogDriver::PressEscape);
    QTest::newRow("box closed") << int(DialogDriver::CloseBox);
}

void TestSlots::cancelChangesNothing()
{
    QFETCH(int, answer);
    QVERIFY(load(1, writeFile("disk.h8d", diskBytes(Disk()))));
    // The unsaved sector is what a wrong answer would lose: after the box is dismissed it must
    // still read back from the same image.
    const QByteArray written = sectorBytes('C', 2);
    QCOMPARE(window->drives.images[1]->writeData(written.constData(), 2, 256), 0);
    H8DImage *const image = window->drives.images[1];
    const QStringList before = fields(*window, 1);

    DebugCapture capture;
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::QuestionAnswer(answer));
    QTest::mouseClick(unloadButton(*window, 1), Qt::LeftButton);

    QCOMPARE(driver.seen().size(), 1);
    QVERIFY(driver.seen()[0].expected);
    QCOMPARE(capture.lines(), QStringList());
    QCOMPARE(window->drives.images[1], image);
    QCOMPARE(fields(*window, 1), before);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(window->drives.images[1]->readData(2)), 256),
             written);
}

void TestSlots::unloadEmptySlotTwice_data()
{
    QTest::addColumn<bool>("save");
    QTest::newRow("Discard") << false;
    QTest::newRow("Save") << true;
}

void TestSlots::unloadEmptySlotTwice()
{
    QFETCH(bool, save);
    QVERIFY(load(2, writeFile("disk.h8d", diskBytes(Disk()))));
    {
        // This driver lives in its own block, so it is gone before the loop makes drivers of its
        // own.
        DialogDriver driver;
        driver.answerQuestion(DialogDriver::PressDiscard);
        QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);
        QVERIFY(!window->drives.images[2]);
    }

    // Twice on the now Empty slot: asked each time, nothing to lose, so it goes as asked.
    for (int round = 0; round < 2; ++round) {
        // Each round has its own name, empty0.h8d and then empty1.h8d, so a file made in one round
        // cannot be mistaken for the other's.
        const QString target =
            QDir::current().absoluteFilePath(QStringLiteral("empty%1.h8d").arg(round));
        DebugCapture capture;
        DialogDriver driver;
        driver.answerQuestion(save ? DialogDriver::PressSave : DialogDriver::PressDiscard);
        if (save)
            driver.chooseFile(target);
        QTest::mouseClick(unloadButton(*window, 2), Qt::LeftButton);

        QCOMPARE(driver.seen().size(), save ? 2 : 1);
        QCOMPARE(driver.seen()[0].text, question(2));
        QCOMPARE(capture.lines(), QStringList("Unloading  2"));
        QVERIFY(!window->drives.images[2]);
        QCOMPARE(fields(*window, 2), kEmptyFields);
        QVERIFY(!QFile::exists(target));
    }
}

int main(int argc, char *argv[])
{
    // Made before the child's part runs, because the child builds a real window too and needs the
    // application object.
    QApplication app(argc, argv);
    // Fixes the resolution used for fonts, so the width checks in longLabelAndNameShowTheirStart
    // depend less on the screen.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Must come before qExec, which would take the child's option for one of its own arguments. A
    // value means this process was the child and its work is done; without one the tests run.
    const std::optional<int> childExit =
        ChildRun::runPart(argc, argv, {{kSaveUnderLimit, 1, saveUnderFileSizeLimit}});
    if (childExit)
        return *childExit;
    TestSlots test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_slots.moc"
