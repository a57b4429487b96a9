// The reader of HDOS and CP/M disks, on real disks: their listings against the expected ones,
// the bytes copied out of them, and the same disks damaged on purpose.
#include <QFile>
#include <QTest>

#include "filesystem/disk_files.h"
#include "real_disks.h"

using namespace DiskFiles;

namespace {

// One file of a listing as expected.tsv writes it: name, extension, size, user (CP/M), flags,
// created, altered.
QString fileLine(const Listing &listing, const DiskFile &file)
{
    // The file system decides whether the user column is filled: HDOS files leave it empty, but
    // its tab stays, so a line has seven fields either way.
    const bool cpm = listing.fileSystem == FileSystem::Cpm;
    // The order must match the columns of expected.tsv that are left once initTestCase() has taken
    // off image and file system. A negative size means unknown, as for a file with a broken group
    // chain, and is written "?".
    return QStringList{file.name,
                       file.extension,
                       file.size < 0 ? QStringLiteral("?") : QString::number(file.size),
                       cpm ? QString::number(file.user) : QString(),
                       file.flags,
                       dateText(file.created),
                       dateText(file.altered)}
        .join(QLatin1Char('\t'));
}

// Keeps the order of the listing, so comparing the result with the table checks the order of the
// files as well.
QStringList fileLines(const Listing &listing)
{
    QStringList lines;
    for (const DiskFile &file : listing.files)
        lines.append(fileLine(listing, file));
    return lines;
}

// Returns the first file of that name whatever its user, or null. The pointer leads into the
// listing, which must outlive it and stay unchanged.
const DiskFile *findFile(const Listing &listing, const QString &fullName)
{
    for (const DiskFile &file : listing.files)
        if (file.fullName() == fullName)
            return &file;
    return nullptr;
}

// Two bytes, the low one first, as the label and the directory footers store sector numbers: 5000
// is 0x1388 and becomes 0x88, 0x13. For values from 0 to 65535.
QByteArray le16(int value)
{
    QByteArray bytes(2, '\0');
    bytes[0] = char(value & 0xFF);
    bytes[1] = char(value >> 8);
    return bytes;
}

const QString kHdos15 = QStringLiteral("HDOS_1-5_Issue_50-04-00_890-1-4.h8d");
const QString kHdos20 = QStringLiteral("885-1090_HDOS_Utilities.h8d");
const QString kCpmH17 = QStringLiteral("C80CPM1.h8d");
const QString kCpmH37 = QStringLiteral("885-1217-37_CPM_Disk_Duplication_Utilities.h8d");
const QString kDamaged = QStringLiteral("885-1121B_HDOS_H17_Support.h8d");

// 885-1090's GRT and second directory block; its AH.ABS's chain runs 192-199, 6, 7, 22 and on.
constexpr int kGrt20 = 148 * 256;
// Sector 136, where a block of two sectors starts. The damage rows patch the words at its end: the
// block's own sector at 508 and the sector of the next block at 510.
constexpr int kSecondBlock20 = 136 * 256;

} // namespace

// Calls the reader directly, without the program. initTestCase() loads the expected listings once;
// realDiskListing() compares whole listings with them, copyOut() checks the bytes of single files,
// damage() patches or cuts a copy in memory and looks for the problem reported, and neither()
// passes in bytes that hold no file system. The path is the same throughout: readDisk() makes a
// listing, and fileBytes() takes the image again with one file of that listing.
class TestDiskFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void realDiskListing_data();
    void realDiskListing();
    void copyOut_data();
    void copyOut();
    void damage_data();
    void damage();
    void neither_data();
    void neither();

private:
    // expected.tsv's lines, by image, without the image and file-system columns.
    QMap<QString, QStringList> expectedFiles;
    // By image too. The table has the bare family, such as HDOS, where the reader may add a
    // version, as in "HDOS 1.5"; realDiskListing() therefore compares the beginning only.
    QMap<QString, QString> expectedFileSystem;
};

// Runs before the other tests. If the table cannot be opened, Qt Test runs none of them, so the
// message naming the folder is not buried under failures that follow from it.
void TestDiskFiles::initTestCase()
{
    QFile table(realDiskPath(QStringLiteral("expected.tsv")));
    QVERIFY2(table.open(QIODevice::ReadOnly),
             qPrintable(QStringLiteral("the real disks are not at %1 (set DORVANE_DISKS)")
                            .arg(realDisksFolder())));
    const QStringList lines = QString::fromUtf8(table.readAll()).split(QLatin1Char('\n'));
    // The first line holds the column titles.
    for (const QString &line : lines.mid(1)) {
        QStringList fields = line.split(QLatin1Char('\t'));
        // Nine fields are the image, the file system and the seven of fileLine(). The empty string
        // that split() gives after a final line break has one field and is passed over here.
        if (fields.size() != 9)
            continue;
        // The order of the two takeFirst() calls matters: the image goes first, then the file
        // system, and what remains is joined back into a line like those of fileLine().
        const QString image = fields.takeFirst();
        expectedFileSystem[image] = fields.takeFirst();
        expectedFiles[image].append(fields.join(QLatin1Char('\t')));
    }
    // As many as realDiskListing_data() has rows. An image added to the table needs a row there
    // and a new count here.
    QCOMPARE(expectedFiles.size(), 13);
}

// One row for each image in the table. The layout is empty for HDOS disks, and realDiskListing()
// does not check it then.
void TestDiskFiles::realDiskListing_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<QString>("layout");
    // -1: not checked.
    QTest::addColumn<int>("free");
    QTest::addColumn<QString>("label");
    // The last problem of the listing; empty: none at all.
    QTest::addColumn<QString>("problem");

    QTest::newRow("HDOS 1.5 distribution") << kHdos15 << "HDOS 1.5"
                                           << "" << -1 << ""
                                           << "";
    QTest::newRow("INIT 1.5, text ending at a sector") << "885-1022_Editor.h8d"
                                                       << "HDOS 1.5"
                                                       << "" << -1 << ""
                                                       << "";
    QTest::newRow("label version 0") << "885-1024_Disk_I_Misc.h8d"
                                     << "HDOS"
                                     << "" << -1 << ""
                                     << "";
    QTest::newRow("HDOS 2.0") << kHdos20 << "HDOS 2.0"
                              << "" << -1 << ""
                              << "";
    QTest::newRow("HDOS 2.0, concatenated text") << "885-1134A_HDOS_Small_C.h8d"
                                                 << "HDOS 2.0"
                                                 << "" << -1 << ""
                                                 << "";
    QTest::newRow("directory block overwritten")
        << kDamaged << "HDOS 2.0"
        << "" << -1 << ""
        << "the directory block at sector 130 is damaged (its footer holds entry length 80 and "
           "sector 2313); the listing stops there";
    QTest::newRow("graphics in the label") << "885-1093_Dungeons_and_Dragons.h8d"
                                           << "HDOS 1.6"
                                           << "" << -1 << ""
                                           << "";
    // 368 of the 400 sectors are free: even a disk without user files has some sectors in use.
    // tst_disk_commands.cpp expects the same number, and three files, from the JSON listing.
    QTest::newRow("empty 400 sectors") << "1s40t.h8d"
                                       << "HDOS 2.0"
                                       << "" << 368 << ""
                                       << "";
    QTest::newRow("empty two sides, 80 tracks") << "2s80t.h8d"
                                                << "HDOS 2.0"
                                                << "" << 1544 << ""
                                                << "";
    QTest::newRow("CP/M H-17") << kCpmH17 << "CP/M"
                               << "H-17" << -1 << ""
                               << "";
    QTest::newRow("CP/M boot code in sector 9") << "885-1208_CPM_Fig_Forth_Disk_1.h8d"
                                                << "CP/M"
                                                << "H-17" << -1 << ""
                                                << "";
    QTest::newRow("CP/M H-37") << kCpmH37 << "CP/M"
                               << "H-37" << -1 << ""
                               << "";
    QTest::newRow("CP/M read-only file") << "885-1223a_HRUN_HDOS_Emulator_for_CPM.h8d"
                                         << "CP/M"
                                         << "H-17" << -1 << ""
                                         << "";
}

void TestDiskFiles::realDiskListing()
{
    QFETCH(QString, image);
    QFETCH(QString, fileSystem);
    QFETCH(QString, layout);
    QFETCH(int, free);
    QFETCH(QString, problem);

    const QByteArray bytes = realDisk(image);
    // realDisk() gives an empty array for an image it cannot read; stopping here names the path
    // instead of reporting a wrong listing.
    QVERIFY2(!bytes.isEmpty(), qPrintable(realDiskPath(image)));
    const Listing listing = readDisk(bytes);
    QCOMPARE(listing.fileSystemName(), fileSystem);
    QVERIFY(fileSystem.startsWith(expectedFileSystem.value(image)));
    if (!layout.isEmpty())
        QCOMPARE(listing.layout == CpmLayout::H17 ? "H-17" : "H-37", layout);
    // All files at once, with sizes, flags and dates. For the damaged disk the table has just the
    // files that are listed before the reader stops.
    QCOMPARE(fileLines(listing), expectedFiles.value(image));
    if (free >= 0)
        QCOMPARE(listing.freeSectors, free);
    if (problem.isEmpty())
        QCOMPARE(listing.problems, QStringList());
    else
        QCOMPARE(listing.problems.value(listing.problems.size() - 1), problem);
}

// The offsets were worked out from the chains on the disks and not with the reader, as the notes
// on the rows show, so a wrong step from group to group or a wrong sector order is caught.
void TestDiskFiles::copyOut_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("text");
    // The copy's length, and how it ends.
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("ending");
    // A piece of the copy (a sector or a record) past a jump in the file's chain, and the
    // image offset it must come from.
    QTest::addColumn<int>("piece");
    // Pieces count from 0, so piece 2 is the third. An HDOS group is two sectors, which puts group
    // 183 at sector 366, offset 366 * 256. A piece of -1 leaves the check out.
    QTest::addColumn<int>("offset");

    // SYSHELP.DOC is groups 171 and 183: its third sector is sector 366.
    QTest::newRow("HDOS 1.5 text")
        << kHdos15 << "SYSHELP.DOC" << true << 597
        << QByteArray("\t\tSame as  RUN SY0:FNAME.ABS\n\n") << 2 << 366 * 256;
    // The file of the row before, with its padding: 768 bytes less the 597 of the text leave the
    // 171 zeros expected at the end.
    QTest::newRow("HDOS 1.5 text, raw")
        << kHdos15 << "SYSHELP.DOC" << false << 3 * 256 << QByteArray(171, '\0') << 2 << 366 * 256;
    // TXTCON.ABS: groups 39, 45, 46, 47, 57.
    QTest::newRow("HDOS 1.5 binary")
        << kHdos15 << "TXTCON.ABS" << false << 9 * 256 << QByteArray() << 2 << 90 * 256;
    // AH.ASM: groups 23, 62, 63, 67, ...
    QTest::newRow("HDOS 2.0 text")
        << kHdos20 << "AH.ASM" << true << -1 << QByteArray("\tEND\tSTART\n") << 2 << 124 * 256;
    // AH.ABS: groups 192-199, then 6.
    QTest::newRow("HDOS 2.0 binary")
        << kHdos20 << "AH.ABS" << false << 22 * 256 << QByteArray() << 16 << 12 * 256;
    // CP/M's records in the skew's order: record 2 of a file at block 2 is logical sector 1 of
    // track 3, position 4 of the track under the H-17 order and 3 under the H-37 one.
    QTest::newRow("CP/M H-17 text")
        << kCpmH17 << "CPROF.C" << true << 4107 << QByteArray(" to declare externals */\r\n\t}\r\n")
        << 2 << 89856;
    // Two records of 128 bytes share a sector, so record 2 opens the second sector of the file.
    // Its offset is a whole number of sectors: 9472 is 37 * 256.
    QTest::newRow("CP/M H-17 binary")
        << kCpmH17 << "AS.COM" << false << 108 * 128 << QByteArray() << 2 << 9472;
    QTest::newRow("CP/M H-37 text") << kCpmH37 << "DUP17.DOC" << true << 3704
                                    << QByteArray("ctive in the one drive mode.\r\n") << 2 << 40192;
    QTest::newRow("CP/M H-37 binary")
        << kCpmH37 << "DUP17.COM" << false << 22 * 128 << QByteArray() << 2 << 14592;
    // A file without an extension is found by its bare name, with no dot. The text came from HDOS,
    // so zeros and not 0x1A fill its end, and they must go as well.
    QTest::newRow("CP/M text with HDOS's padding")
        << "885-1223a_HRUN_HDOS_Emulator_for_CPM.h8d"
        << "ERRORS" << true << -1 << QByteArray("5 Channel is Currently in Use\n") << -1 << 0;
}

void TestDiskFiles::copyOut()
{
    QFETCH(QString, image);
    QFETCH(QString, name);
    QFETCH(bool, text);
    QFETCH(int, length);
    QFETCH(QByteArray, ending);
    QFETCH(int, piece);
    QFETCH(int, offset);

    const QByteArray bytes = realDisk(image);
    const Listing listing = readDisk(bytes);
    const DiskFile *file = findFile(listing, name);
    // A name missing from the listing stops the test here, before the pointer is used.
    QVERIFY(file);
    const QByteArray copy = fileBytes(bytes, *file, text);
    if (length >= 0)
        QCOMPARE(copy.size(), length);
    // The unit in which file->size counts: records for CP/M, sectors for HDOS.
    const int pieceBytes = listing.fileSystem == FileSystem::Cpm ? 128 : 256;
    QVERIFY(copy.endsWith(ending));
    if (text) {
        QVERIFY(!copy.endsWith('\0'));
        // Whole sectors or records but for the padding, which is gone.
        QVERIFY(copy.size() > (file->size - 1) * pieceBytes - pieceBytes);
        // 0x1A marks the end of a text in CP/M, so neither the mark nor anything after it belongs
        // in the copy.
        QVERIFY(!copy.contains('\x1a'));
    } else {
        // A raw copy is made of whole pieces, padding included, whatever the file holds.
        QCOMPARE(copy.size(), file->size * pieceBytes);
    }
    // As far as the copy reaches: a text's last piece loses its padding.
    if (piece >= 0) {
        // mid() returns what there is: for SYSHELP.DOC as text, 597 - 512 = 85 bytes of the third
        // sector. The image is then compared over the same length.
        const QByteArray copied = copy.mid(piece * pieceBytes, pieceBytes);
        // Without this a copy too short to reach the piece would compare empty with empty and
        // pass.
        QVERIFY(!copied.isEmpty());
        QCOMPARE(copied, bytes.mid(offset, copied.size()));
    }
}

// A row overwrites a few bytes of an image, or cuts it short, and names the problem that must be
// reported. In the GRT the byte at a group's number holds the next group of the chain, and 0 ends
// it. A file with a broken chain stays in the listing, so those rows still count all 21 files.
void TestDiskFiles::damage_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("patch");
    // The image's length after the damage; -1: as it was.
    QTest::addColumn<int>("cutTo");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<int>("files");

    // Group 193 now points back to 192, so following the chain without remembering where it has
    // been would never end.
    QTest::newRow("GRT loop") << kHdos20 << kGrt20 + 193 << QByteArray(1, char(192)) << -1
                              << "AH.ABS: its group chain loops back to group 192 after group "
                                 "193; its size is unknown"
                              << "HDOS 2.0" << 21;
    QTest::newRow("chain into 0xFF")
        << kHdos20 << kGrt20 + 192 << QByteArray(1, char(0xFF)) << -1
        << "AH.ABS: its group chain runs into an unusable group (0xFF) after group 192; its "
           "size is unknown"
        << "HDOS 2.0" << 21;
    // The disk has 400 sectors and so 200 groups, numbered 0 to 199; 230 would lead outside the
    // image.
    QTest::newRow("group past the disk")
        << kHdos20 << kGrt20 + 192 << QByteArray(1, char(230)) << -1
        << "AH.ABS: its group chain reaches group 230, past the disk's 200 groups; its size is "
           "unknown"
        << "HDOS 2.0" << 21;
    // 0 is a proper end of a chain, so this damage shows only because the directory entry also
    // names the last group, 22, and the chain stops before it.
    QTest::newRow("chain ends early")
        << kHdos20 << kGrt20 + 192 << QByteArray(1, '\0') << -1
        << "AH.ABS: its group chain ends at group 192, not at its last group 22; its size is "
           "unknown"
        << "HDOS 2.0" << 21;
    // The free groups form a chain in the same table. Linking group 199 back to 10 must end the
    // count there, and costs no file.
    QTest::newRow("free chain loop")
        << "1s40t.h8d" << kGrt20 + 199 << QByteArray(1, char(10)) << -1
        << "the free chain loops back to group 10; free space counts to there"
        << "HDOS 2.0" << 3;
    // Both blocks have been read by the time the link leads back to the first, so no file is
    // missing; the loop must end there and not list them twice.
    QTest::newRow("directory link loop")
        << kHdos20 << kSecondBlock20 + 510 << le16(132) << -1
        << "the directory block at sector 136 links back to the block at sector 132; the "
           "listing stops there"
        << "HDOS 2.0" << 21;
    // The block lies at sector 136 but says 140, so nothing in it is used: 18 files remain of 21.
    QTest::newRow("footer that lies")
        << kHdos20 << kSecondBlock20 + 508 << le16(140) << -1
        << "the directory block at sector 136 is damaged (its footer holds entry length 23 and "
           "sector 140); the listing stops there"
        << "HDOS 2.0" << 18;
    // The label is sector 9, with the directory's sector in bytes 3 and 4. Without a directory the
    // disk cannot be listed, so the file system is unknown, but the problem still tells why.
    QTest::newRow("label pointing outside the image")
        << kHdos20 << 9 * 256 + 3 << le16(5000) << -1
        << "the HDOS label puts the directory at sector 5000, outside the image's 400 sectors"
        << "unknown" << 0;
    // Bytes 5 and 6 hold the sector of the GRT. The sectors run from 0 to 399, so 400 is the first
    // one outside.
    QTest::newRow("GRT outside the image")
        << kHdos20 << 9 * 256 + 5 << le16(400) << -1
        << "the HDOS label puts the GRT at sector 400, outside the image's 400 sectors"
        << "unknown" << 0;
    // Cut in the middle of AH.ASM's groups: the files before the cut are whole.
    QTest::newRow("image cut short") << kHdos20 << 0 << QByteArray() << 300 * 256
                                     << "MBSORTV.ASM: its sector 300 lies past the end of the image"
                                     << "HDOS 2.0" << 21;
    // 60000 is 468 * 128 + 96, a cut in the middle of a record. All six files stay in the listing,
    // as the directory lies before the cut.
    QTest::newRow("CP/M cut short") << kCpmH17 << 0 << QByteArray() << 60000
                                    << "CCONFIG.COM: its record 0 lies past the end of the image"
                                    << "CP/M" << 6;
}

void TestDiskFiles::damage()
{
    QFETCH(QString, image);
    QFETCH(int, offset);
    QFETCH(QByteArray, patch);
    QFETCH(int, cutTo);
    QFETCH(QString, problem);
    QFETCH(QString, fileSystem);
    QFETCH(int, files);

    QByteArray bytes = realDisk(image);
    QVERIFY(!bytes.isEmpty());
    // Overwrites as many bytes as the patch has, so nothing after it moves. The rows that just cut
    // the image have an empty patch, which changes nothing.
    bytes.replace(offset, patch.size(), patch);
    if (cutTo >= 0)
        bytes.truncate(cutTo);
    // Read from a buffer of exactly the image's length, so that a read past it shows under
    // AddressSanitizer.
    const std::unique_ptr<char[]> exact(new char[size_t(bytes.size())]);
    memcpy(exact.get(), bytes.constData(), size_t(bytes.size()));
    // The view owns nothing: the buffer has to live until the last fileBytes() below, which reads
    // the image again through it.
    const QByteArrayView view(exact.get(), bytes.size());
    const Listing listing = readDisk(view);
    QCOMPARE(listing.fileSystemName(), fileSystem);
    // Looked for anywhere in the list, since one cut can break several files and each may add a
    // problem of its own.
    QVERIFY2(listing.problems.contains(problem), qPrintable(listing.problems.join('\n')));
    QCOMPARE(listing.files.size(), files);
    for (const DiskFile &file : listing.files) {
        // A broken file is listed but never copied; a whole one copies whole.
        const QByteArray copy = fileBytes(view, file, false);
        if (file.problem.isEmpty())
            QCOMPARE(copy.size(), file.size * file.pieceBytes);
        else
            QVERIFY(copy.isEmpty());
    }
}

// Input without a file system: nothing at all, a single sector that ends long before the label at
// sector 9, a disk with the filler byte of formatting throughout, and noise. The filler alone has
// a name of its own, "blank".
void TestDiskFiles::neither_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fileSystem");

    QTest::newRow("empty") << QByteArray() << "unknown";
    QTest::newRow("one sector") << QByteArray(256, '\0') << "unknown";
    QTest::newRow("formatted, never initialised") << QByteArray(102400, char(0xE5)) << "blank";
    // Noise from a formula and not from a random generator, so a failure comes back on the next
    // run. The largest product, 102399 * 7919, still fits an int of 32 bits.
    QByteArray noise(102400, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919) >> 3);
    QTest::newRow("noise") << noise << "unknown";
}

void TestDiskFiles::neither()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fileSystem);
    const Listing listing = readDisk(bytes);
    QCOMPARE(listing.fileSystemName(), fileSystem);
    // Whatever the bytes, readDisk() must return a listing, and one without files.
    QVERIFY(listing.files.isEmpty());
}

QTEST_GUILESS_MAIN(TestDiskFiles)
#include "tst_disk_files.moc"
