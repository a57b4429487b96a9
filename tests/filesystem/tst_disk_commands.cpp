// "dorvane files" and "dorvane extract" as a user runs them: the installed program as a child
// process, with no display, no device and no platform named.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "filesystem/disk_files.h"
#include "program_run.h"
#include "real_disks.h"

using ProgramRun::Run;

namespace {

// File names alone: realDiskPath() puts the folder of the real disks in front.
// brokenAndUnsafeNames() needs the bytes of one, so it goes through realDisk() and works on a
// copy.
const QString kHdos15 = QStringLiteral("HDOS_1-5_Issue_50-04-00_890-1-4.h8d");
const QString kHdos20 = QStringLiteral("885-1090_HDOS_Utilities.h8d");
const QString kCpmH17 = QStringLiteral("C80CPM1.h8d");
const QString kCpmH37 = QStringLiteral("885-1217-37_CPM_Disk_Duplication_Utilities.h8d");
const QString kDamaged = QStringLiteral("885-1121B_HDOS_H17_Support.h8d");

// A file that cannot be opened gives the same empty array as an empty file, so a comparison with
// expected bytes fails on a missing file unless those bytes are empty too.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when write() took all the bytes. The QFile closes on return, which flushes it, so a child
// process started afterwards finds the content on disk.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Each test runs the program in a temporary folder of its own: init() makes the folder with an
// empty "out" in it, dorvane() starts the program there and waits for its result, and cleanup()
// removes it all. What is judged is what a user sees: the exit code, the two output streams and
// the files left behind. In these tests 0 is success, 1 an image or a file in it that could not be
// used, and 2 a wrong command line.
class TestDiskCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void outcomes_data();
    void outcomes();
    void help_data();
    void help();
    void listingAsText();
    void listingAsJson_data();
    void listingAsJson();
    void extractAll();
    void noOverwriteWithoutForce();
    void extractText();
    void brokenAndUnsafeNames();

private:
    QString path(const QString &name) const { return folder->filePath(name); }
    Run dorvane(const QStringList &arguments);

    // Set from init() to cleanup(); path() and dorvane() dereference it without a check, so they
    // may be called only between the two.
    std::unique_ptr<QTemporaryDir> folder;
};

// Qt Test calls this before each data row as well, so no row sees files that another one
// extracted. "out" has to exist beforehand, as extract refuses a --to folder that is not there.
void TestDiskCommands::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
}

void TestDiskCommands::cleanup()
{
    // Destroying the QTemporaryDir deletes the folder with all that the test and the program put
    // in it.
    folder.reset();
}

// Runs the program with the temporary folder as its current one, which is why the tests can name
// "notadisk.h8d" or "out" without a path.
Run TestDiskCommands::dorvane(const QStringList &arguments)
{
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    // The test may itself run in a desktop session or with a platform set, and the child would
    // inherit that. With these gone, a command that needed a display would show it by failing.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        bare.remove(QString::fromLatin1(name));
    // Home and state folder both lie in the temporary folder, so the child neither depends on the
    // settings of whoever runs the tests nor changes them.
    bare.insert(QStringLiteral("HOME"), folder->path());
    bare.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
    return ProgramRun::run(QStringLiteral(DORVANE_PROGRAM), arguments, bare, folder->path());
}

void TestDiskCommands::outcomes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // What stderr holds exactly; "-": not checked.
    QTest::addColumn<QString>("err");

    // Relative on purpose: outcomes() writes this file into the child's current folder, and the
    // messages must repeat the name just as it was given.
    const QString notADisk = QStringLiteral("notadisk.h8d");
    QTest::newRow("files lists") << QStringList{"files", realDiskPath(kHdos20)} << 0 << "";
    QTest::newRow("files lists the damaged disk")
        << QStringList{"files", realDiskPath(kDamaged)} << 0 << "";
    // The same message is expected with and without --json, and on stderr: a failure is not turned
    // into a JSON object.
    QTest::newRow("files, neither file system")
        << QStringList{"files", notADisk} << 1
        << "dorvane: notadisk.h8d holds neither an HDOS nor a CP/M directory\n";
    QTest::newRow("files --json, neither file system")
        << QStringList{"files", "--json", notADisk} << 1
        << "dorvane: notadisk.h8d holds neither an HDOS nor a CP/M directory\n";
    QTest::newRow("files, no such image")
        << QStringList{"files", "missing.h8d"} << 1 << "dorvane: missing.h8d is not a file\n";
    QTest::newRow("files without an image")
        << QStringList{"files"} << 2 << "dorvane: files: no IMAGE given\n";
    QTest::newRow("files, two images")
        << QStringList{"files", realDiskPath(kHdos20), realDiskPath(kCpmH17)} << 2 << "-";
    QTest::newRow("files, unknown option") << QStringList{"files", "--jsno", realDiskPath(kHdos20)}
                                           << 2 << "dorvane: Unknown option 'jsno'.\n";
    // The folder "out" exists and the options are right, so the image is what makes this fail,
    // with 1 and not 2.
    QTest::newRow("extract, neither file system")
        << QStringList{"extract", notADisk, "--to", "out"} << 1
        << "dorvane: notadisk.h8d holds neither an HDOS nor a CP/M directory\n";
    QTest::newRow("extract, a name not on the disk")
        << QStringList{"extract", realDiskPath(kHdos20), "NOSUCH.ABS", "--to", "out"} << 1
        << QStringLiteral("dorvane: %1 holds no file NOSUCH.ABS\n").arg(realDiskPath(kHdos20));
    // init() makes "out" but no "nowhere". A missing target folder counts as a wrong command line,
    // hence 2, although the image itself is good.
    QTest::newRow("extract, no such folder")
        << QStringList{"extract", realDiskPath(kHdos20), "--to", "nowhere"} << 2
        << "dorvane: --to: no such folder: nowhere\n";
    // 16 is the first number past the range 0-15, so this row holds the upper limit in place.
    QTest::newRow("extract, user out of range")
        << QStringList{"extract", realDiskPath(kCpmH17), "--user", "16", "--to", "out"} << 2
        << "dorvane: --user: '16' is not a user number 0-15\n";
    // AS.COM is on this disk, but not under user 1. The message is the one for a name that is not
    // there at all.
    QTest::newRow("extract, another user's files")
        << QStringList{"extract", realDiskPath(kCpmH17), "AS.COM", "--user", "1", "--to", "out"}
        << 1 << QStringLiteral("dorvane: %1 holds no file AS.COM\n").arg(realDiskPath(kCpmH17));
}

void TestDiskCommands::outcomes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    // 102400 bytes are 400 sectors of 256, the size of a real image, so the file has to be turned
    // down for its content and not for its length.
    QVERIFY(writeAll(path(QStringLiteral("notadisk.h8d")), QByteArray(102400, 'x')));
    const Run run = dorvane(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // The comparison is exact, so the rows with an empty text also require that a successful
    // command writes nothing to stderr.
    if (err != QLatin1String("-"))
        QCOMPARE(QString::fromUtf8(run.err), err);
    // No file was copied by a command that failed before copying.
    if (exitCode != 0)
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files), QStringList());
}

void TestDiskCommands::help_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("usage");
    QTest::newRow("files") << "files"
                           << "Usage: dorvane files [options] IMAGE";
    QTest::newRow("extract") << "extract"
                             << "Usage: dorvane extract [options] IMAGE [NAME.EXT ...]";
}

// The first line tells which command's help came out. The option looked for after it is one that
// the command takes: --json for files, --force for extract.
void TestDiskCommands::help()
{
    QFETCH(QString, command);
    QFETCH(QString, usage);
    const Run run = dorvane({command, QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromUtf8(run.out).section(QLatin1Char('\n'), 0, 0), usage);
    QVERIFY(run.out.contains(command == QLatin1String("files") ? "--json" : "--force"));
}

void TestDiskCommands::listingAsText()
{
    const Run run = dorvane({QStringLiteral("files"), realDiskPath(kHdos15)});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0),
             QStringLiteral("HDOS 1.5 disk \"HDOS 1.5 Issue #50.04.00 (Copyright(C) Heath Co "
                            "1979)890-1-4\": 400 sectors, 6 sectors free"));
    // A line a file, then nothing.
    QCOMPARE(lines.size(), 1 + 29 + 1);
    // The first and the last file of the listing pin down the column widths and the order. value()
    // gives an empty string past the end, so a short listing fails here instead of crashing.
    QCOMPARE(lines.value(1),
             QStringLiteral("HDOS.SYS        26 sectors  1979-06-10  1979-06-10  SLWC"));
    QCOMPARE(lines.value(29),
             QStringLiteral("DIRECT.SYS      18 sectors  1979-06-10  1979-06-10  SLW"));
    // The damaged disk's listing ends with its problem.
    const Run damaged = dorvane({QStringLiteral("files"), realDiskPath(kDamaged)});
    // Damage in the directory is part of the listing, not a failure of the command: the exit code
    // stays 0 and the problem goes to stdout, after the files that could be read.
    QCOMPARE(damaged.exitCode, 0);
    QVERIFY(damaged.out.endsWith("problem: the directory block at sector 130 is damaged (its "
                                 "footer holds entry length 80 and sector 2313); the listing "
                                 "stops there\n"));
}

// The key for free space differs by file system, sectors for HDOS and KB for CP/M, so a row names
// the key as well as its value.
void TestDiskCommands::listingAsJson_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<QString>("free");
    QTest::addColumn<int>("freeValue");
    QTest::addColumn<int>("files");

    QTest::newRow("HDOS, empty") << "1s40t.h8d"
                                 << "HDOS"
                                 << "freeSectors" << 368 << 3;
    QTest::newRow("HDOS 2.0") << kHdos20 << "HDOS"
                              << "freeSectors" << 0 << 21;
    QTest::newRow("CP/M H-37") << kCpmH37 << "CP/M"
                               << "freeKB" << 0 << 10;
}

void TestDiskCommands::listingAsJson()
{
    QFETCH(QString, image);
    QFETCH(QString, fileSystem);
    QFETCH(QString, free);
    QFETCH(int, freeValue);
    QFETCH(int, files);

    const Run run =
        dorvane({QStringLiteral("files"), QStringLiteral("--json"), realDiskPath(image)});
    QCOMPARE(run.exitCode, 0);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(run.out, &error).object();
    // fromJson() also rejects anything that follows the document, so this shows that stdout holds
    // one JSON object and no other text.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.value("image").toString(), realDiskPath(image));
    QCOMPARE(object.value("fileSystem").toString(), fileSystem);
    // Two rows expect 0, which toInt() would also give for a missing key; with -1 as the default a
    // missing key fails.
    QCOMPARE(object.value(free).toInt(-1), freeValue);
    QCOMPARE(object.value("sectors").toInt(), 400);
    QCOMPARE(object.value("problems").toArray().size(), 0);
    const QJsonArray list = object.value("files").toArray();
    QCOMPARE(list.size(), files);
    const QJsonObject last = list.last().toObject();
    QCOMPARE(last.value("name").toString(), fileSystem == "HDOS" ? "DIRECT" : "README");
    if (fileSystem == QLatin1String("HDOS")) {
        // Undefined means that the key is absent, which differs from a key holding null. An HDOS
        // object has no "layout", and its files have no "records".
        QCOMPARE(object.value("layout").type(), QJsonValue::Undefined);
        // The version byte is written as a plain number: 0x20, so 32 in the JSON, for a disk that
        // the text listing calls 2.0.
        QCOMPARE(object.value("initVersion").toInt(), 0x20);
        QCOMPARE(object.value("volumeType").toString(), "data");
        QCOMPARE(last.value("flags").toString(), "SLW");
        QVERIFY(last.value("sectors").isDouble());
        QCOMPARE(last.value("records").type(), QJsonValue::Undefined);
    } else {
        QCOMPARE(object.value("layout").toString(), "H-37");
        QCOMPARE(last.value("records").toInt(), 26);
        // User 0 is a real value, so the default is -1 to tell it from a missing key.
        QCOMPARE(last.value("user").toInt(-1), 0);
        // The key must be there and hold null: a missing one would be Undefined, for which
        // isNull() is false.
        QVERIFY(last.value("created").isNull());
    }
}

// With no names given, extract copies the whole disk. The expected bytes come from the same reader
// called directly, so this checks what the command does with them; tst_disk_files.cpp checks the
// reader itself.
void TestDiskCommands::extractAll()
{
    const QString disk = realDiskPath(kHdos15);
    const Run run = dorvane(
        {QStringLiteral("extract"), disk, QStringLiteral("--to"), path(QStringLiteral("out"))});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    const QByteArray image = realDisk(kHdos15);
    const DiskFiles::Listing listing = DiskFiles::readDisk(image);
    // The count comes first because readAll() gives an empty array for a missing file, which would
    // equal the copy of a file without bytes.
    QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files).size(), listing.files.size());
    for (const DiskFiles::DiskFile &file : listing.files)
        QCOMPARE(readAll(path(QStringLiteral("out/") + file.fullName())),
                 DiskFiles::fileBytes(image, file, false));
    // 768 bytes are three whole sectors of 256: without --text the padding after the text is
    // copied too.
    QVERIFY(run.out.contains("copied SYSHELP.DOC (768 bytes) to " +
                             path(QStringLiteral("out/SYSHELP.DOC")).toUtf8() + "\n"));
}

// The first run meets a file that is already there and must leave it alone; the second, with
// --force, replaces it along with the README.DOC that the first run copied. The name is given in
// lower case once, to show that it still finds AH.ASM.
void TestDiskCommands::noOverwriteWithoutForce()
{
    const QString disk = realDiskPath(kHdos20);
    const QString target = path(QStringLiteral("AH.ASM"));
    QVERIFY(writeAll(target, "mine"));
    // Into the current folder, as named; the other one is copied all the same.
    const Run refused = dorvane(
        {QStringLiteral("extract"), disk, QStringLiteral("ah.asm"), QStringLiteral("README.DOC")});
    // One refused file is enough for exit code 1, even though the other one was copied.
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(QString::fromUtf8(refused.err),
             QStringLiteral("dorvane: AH.ASM not copied: %1 exists\n").arg(target));
    QCOMPARE(readAll(target), QByteArray("mine"));
    QCOMPARE(readAll(path(QStringLiteral("README.DOC"))).size(), 27 * 256);

    const Run forced = dorvane({QStringLiteral("extract"), disk, QStringLiteral("AH.ASM"),
                                QStringLiteral("README.DOC"), QStringLiteral("--force")});
    QCOMPARE(forced.exitCode, 0);
    // 46 sectors make 11776 bytes, so the four bytes written at the start are gone.
    QCOMPARE(readAll(target).size(), 46 * 256);
}

void TestDiskCommands::extractText()
{
    const Run run =
        dorvane({QStringLiteral("extract"), realDiskPath(kCpmH17), QStringLiteral("CPROF.C"),
                 QStringLiteral("--text"), QStringLiteral("--user"), QStringLiteral("0"),
                 QStringLiteral("--to"), path(QStringLiteral("out"))});
    QCOMPARE(run.exitCode, 0);
    const QByteArray text = readAll(path(QStringLiteral("out/CPROF.C")));
    // 4107 is no multiple of the 128-byte record, so the filler after the text was dropped. The
    // CP/M line ends, CR and LF, stay as they are.
    QCOMPARE(text.size(), 4107);
    QVERIFY(text.endsWith("\t}\r\n"));
}

// Two files are damaged in different ways and asked for in one command: the one with the broken
// chain is refused, while the one whose name cannot be a file name here is copied under another.
void TestDiskCommands::brokenAndUnsafeNames()
{
    QByteArray image = realDisk(kHdos20);
    // AH.ABS's chain into an unusable group; MBSORT.ABS named "MB/SORT".
    image[148 * 256 + 192] = char(0xFF);
    // The directory block starts at sector 132 and its entries are 23 bytes long, so this is the
    // sixth entry, at 33792 + 115. The name field is 8 bytes: seven characters and a zero, kept by
    // the explicit length. Replacing 8 bytes by 8 leaves the rest of the image in place.
    image.replace(132 * 256 + 5 * 23, 8, QByteArray("MB/SORT\0", 8));
    const QString damaged = path(QStringLiteral("damaged.h8d"));
    QVERIFY(writeAll(damaged, image));
    const Run run = dorvane({QStringLiteral("extract"), damaged, QStringLiteral("AH.ABS"),
                             QStringLiteral("MB/SORT.ABS"), QStringLiteral("--to"),
                             path(QStringLiteral("out"))});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(QString::fromUtf8(run.err),
             QStringLiteral("dorvane: AH.ABS not copied: its group chain runs into an unusable "
                            "group (0xFF) after group 192\n"));
    // The file is asked for by the name on the disk, slash included. Used as it is, that slash
    // would name a folder "MB", so it becomes an underscore.
    QCOMPARE(QString::fromUtf8(run.out),
             QStringLiteral("copied MB/SORT.ABS (768 bytes) to %1, a safe name: the disk's is "
                            "not a file name here\n")
                 .arg(path(QStringLiteral("out/MB_SORT.ABS"))));
    // The refused AH.ABS must not leave an empty or partial file either.
    QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files),
             QStringList{QStringLiteral("MB_SORT.ABS")});
}

QTEST_GUILESS_MAIN(TestDiskCommands)
#include "tst_disk_commands.moc"
