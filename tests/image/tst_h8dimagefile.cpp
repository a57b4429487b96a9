// H8DImage files: what a load takes from a file, what a save writes, and that a failed load or
// save neither serves a broken image nor destroys the file it was replacing.
#include "child_run.h"
#include "debug_capture.h"
#include "image_fixture.h"
#include "unwritten_fifo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// The folder the last save synced, and whether that sync is to fail as a failing disk's would.
QString syncedFolder;
bool folderSyncFails = false;

int recordingFolderSync(int fd)
{
    syncedFolder = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget();
    if (folderSyncFails) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// The FIFO a load's file is swapped for between its look and its open.
std::unique_ptr<UnwrittenFifo> swappedFifo;

const QByteArray kDisk = labelled(diskBytes(102400), 7, 400, QByteArray("TEST\0", 5), 10);

QString openingLine(const QString &path)
{
    return "h8dImageFile name set, Opening  \"" + path + "\"";
}

QString writtenLine(int bytes)
{
    return QString("H8dImage(): Image disk file opened and %1 bytes written").arg(bytes);
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

bool canCreateIn(const QString &folder)
{
    QFile probe(folder + "/probe");
    const bool created = probe.open(QIODevice::WriteOnly);
    if (created)
        probe.remove();
    return created;
}

#ifdef Q_OS_LINUX
bool setImmutable(const QString &folder, bool on)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}
#endif

// Makes a folder one in which no file can be created, for as long as the object lives. Permission
// bits do not stop root, so where they are not enough the folder is made immutable as well.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &folder) : folder(folder)
    {
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
#ifdef Q_OS_LINUX
        if (canCreateIn(folder))
            immutable = setImmutable(folder, true);
#endif
    }
    ~ReadOnlyFolder()
    {
#ifdef Q_OS_LINUX
        if (immutable)
            setImmutable(folder, false);
#endif
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    bool holds() const
    {
        return !canCreateIn(folder);
    }

private:
    QString folder;
    bool immutable = false;
};

// Lets no file of this process grow past `bytes` while the object lives: the write that crosses
// the limit comes back short, for root as for anyone.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(long bytes)
    {
#ifdef Q_OS_UNIX
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &previous) == 0) {
            rlimit limit = previous;
            limit.rlim_cur = rlim_t(bytes);
            set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
#else
        Q_UNUSED(bytes);
#endif
    }
    ~FileSizeLimit()
    {
#ifdef Q_OS_UNIX
        if (set)
            setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
#endif
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool holds() const
    {
        return set;
    }

private:
    bool set = false;
#ifdef Q_OS_UNIX
    rlimit previous{};
    void (*previousHandler)(int) = SIG_DFL;
#endif
};

// A save killed between Qt's making its temporary file under a name and the rename over the
// final file, as a kill or a power cut can cut one short: rename(), which Qt calls there, is this
// process's own while `killAtRename` is set.
bool killAtRename = false;

const char kKilledSave[] = "killed-save";

int killedSave(const QStringList &arguments)
{
    const QString path = arguments.value(0);
    H8DImage image;
    if (image.allocate(kImageCapacity) != 0 || image.loadFile(path) != 0)
        return 1;
    const QByteArray data(kImageSectorSize, char(0x6B));
    image.writeData(data.constData(), 5, data.size());
    killAtRename = true;
    image.saveFile(path);
    return 2;
}

} // namespace

extern "C" int rename(const char *from, const char *to)
{
    if (killAtRename)
        ::kill(::getpid(), SIGKILL);
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

class TestH8DImageFile : public QObject
{
    Q_OBJECT

private slots:
    void load_data();
    void load();
    void loadFailure_data();
    void loadFailure();
    void readErrorFailsLoad();
    void save_data();
    void save();
    void savedFileHoldsWrittenSectors();
    void saveRefused_data();
    void saveRefused();
    void saveSyncsTheFolderOfTheRename_data();
    void saveSyncsTheFolderOfTheRename();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void saveCutShortIsClearedNextTime_data();
    void saveCutShortIsClearedNextTime();
};

void TestH8DImageFile::load_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("bytesRead");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("volumeSize");
    QTest::addColumn<int>("sectorsPerTrack");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("throughLink");

    QTest::newRow("400 sectors") << kDisk << 102400 << 7 << 400 << 10 << "TEST" << false;
    QTest::newRow("through a link") << kDisk << 102400 << 7 << 400 << 10 << "TEST" << true;
    QTest::newRow("800,000 bytes, tail ignored")
        << labelled(diskBytes(800000), 7, 400, QByteArray("TEST\0", 5), 10) << 737536 << 7 << 400
        << 10 << "TEST" << false;
    // Ends before the label sector: the values come from buffer bytes no file filled, zeros.
    QTest::newRow("1,000 bytes") << diskBytes(1000) << 1000 << 0 << 0 << 0 << "" << false;
    QTest::newRow("empty") << QByteArray() << 0 << 0 << 0 << 0 << "" << false;
}

void TestH8DImageFile::load()
{
    QFETCH(QByteArray, file);
    QFETCH(int, bytesRead);
    QFETCH(int, volume);
    QFETCH(int, volumeSize);
    QFETCH(int, sectorsPerTrack);
    QFETCH(QString, label);
    QFETCH(bool, throughLink);

    QTemporaryDir dir;
    const QString path = dir.filePath("disk.h8d");
    if (throughLink) {
        QVERIFY(writeFile(dir.filePath("real.h8d"), file));
        QVERIFY(QFile::link(dir.filePath("real.h8d"), path));
    } else {
        QVERIFY(writeFile(path, file));
    }
    H8DImage image;
    QCOMPARE(image.allocate(kImageCapacity), 0);

    DebugCapture capture;
    QCOMPARE(image.loadFile(path), 0);
    QCOMPARE(capture.lines(),
             QStringList({" Attempting load of image", openingLine(path),
                          QString(" Image disk file opened: bytes read = %1, image size = 800000")
                              .arg(bytesRead),
                          QString("Limit reset to size of input file (%1)").arg(bytesRead)}));
    QVERIFY(image.isLoaded());
    QCOMPARE(image.getFileName(), path);
    QCOMPARE(image.getVolumeNumber(), volume);
    QCOMPARE(image.getDiskSize(), volumeSize);
    QCOMPARE(image.getSectorsPerTrack(), sectorsPerTrack);
    QString out;
    QCOMPARE(image.getDiskLabel(out), label);

    // The bytes read, then zeros: neither the file's tail nor stale memory shows behind them.
    QCOMPARE(bufferOf(image), file.left(bytesRead) + QByteArray(kImageCapacity - bytesRead, '\0'));
    // The boundary is the count read: the sector starting at or before it passes, the next not.
    const int lastSector = bytesRead / kImageSectorSize;
    QVERIFY(image.readData(lastSector));
    QCOMPARE(image.readData(lastSector + 1), nullptr);
}

enum class LoadObstacle { None, Fifo, LinkToFifo, SwappedForFifo };
Q_DECLARE_METATYPE(LoadObstacle)

void TestH8DImageFile::loadFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<LoadObstacle>("obstacle");

    QTest::newRow("empty name") << "" << LoadObstacle::None;
    QTest::newRow("missing file") << "missing.h8d" << LoadObstacle::None;
    QTest::newRow("a folder") << "." << LoadObstacle::None;
    // Only regular files hold a disk: a FIFO would block the window, a device stream for ever.
    QTest::newRow("a FIFO") << "fifo.h8d" << LoadObstacle::Fifo;
    QTest::newRow("a link to a FIFO") << "link.h8d" << LoadObstacle::LinkToFifo;
    QTest::newRow("a device") << "/dev/zero" << LoadObstacle::None;
    // A regular file when the load looks, a FIFO by the time it opens.
    QTest::newRow("swapped for a FIFO before the open")
        << "swapped.h8d" << LoadObstacle::SwappedForFifo;
}

void TestH8DImageFile::loadFailure()
{
    QFETCH(QString, name);
    QFETCH(LoadObstacle, obstacle);

    QTemporaryDir dir;
    const QString path = name.isEmpty() || name.startsWith('/') ? name : dir.filePath(name);
    std::unique_ptr<UnwrittenFifo> fifo;
    if (obstacle == LoadObstacle::SwappedForFifo) {
        QVERIFY(writeFile(path, kDisk));
        H8DImage::beforeOpen = [](const QString &fileName) {
            QFile::remove(fileName);
            swappedFifo = std::make_unique<UnwrittenFifo>(fileName);
        };
    } else if (obstacle != LoadObstacle::None) {
        fifo = std::make_unique<UnwrittenFifo>(dir.filePath("fifo.h8d"));
        QVERIFY(fifo->made());
        if (obstacle == LoadObstacle::LinkToFifo)
            QVERIFY(QFile::link(dir.filePath("fifo.h8d"), path));
    }
    H8DImage image;
    QCOMPARE(image.allocate(kImageCapacity), 0);

    DebugCapture capture;
    const int loaded = image.loadFile(path);
    H8DImage::beforeOpen = nullptr;
    if (obstacle == LoadObstacle::SwappedForFifo)
        QVERIFY(swappedFifo && swappedFifo->made());
    swappedFifo.reset();
    QCOMPARE(loaded, -1);
    QCOMPARE(capture.lines(), QStringList({" Attempting load of image", openingLine(path),
                                           " Could not open image disk file"}));
    QVERIFY(!image.isLoaded());
    QCOMPARE(image.getFileName(), path);
}

// A read that fails must not leave a loaded image of nothing for the H89: the load fails and the
// image stays not loaded. Reading /proc/self/mem at offset 0 fails with an I/O error, for root too.
void TestH8DImageFile::readErrorFailsLoad()
{
    const QString path = "/proc/self/mem";
    {
        QFile probe(path);
        char byte;
        if (!probe.open(QIODevice::ReadOnly) || probe.read(&byte, 1) != -1)
            QSKIP("no file here opens and then fails to read (/proc/self/mem)");
    }
    H8DImage image;
    QCOMPARE(image.allocate(kImageCapacity), 0);

    DebugCapture capture;
    QCOMPARE(image.loadFile(path), -1);
    QCOMPARE(capture.lines(),
             QStringList({" Attempting load of image", openingLine(path),
                          " Image disk file opened: bytes read = -1, image size = 800000",
                          " Could not read image disk file"}));
    capture.clear();
    QVERIFY(!image.isLoaded());
    QCOMPARE(image.getDiskSize(), -1);
    // The boundary was left at the capacity.
    QCOMPARE(image.readData(3125), nullptr);
    QCOMPARE(capture.lines(), QStringList({"\t\trequested image is NOT loaded",
                                           "H8DImage::readData(): image not loaded"}));
}

enum class SaveTarget { NewFile, LongerFile, Itself, LinkToItself };
Q_DECLARE_METATYPE(SaveTarget)

// What the H89 writes into sector n in the save cases: unlike every sector of a fixture disk.
QByteArray h89Sector(int sector)
{
    return QByteArray(kImageSectorSize, char(0xA0 + sector % 64));
}

void TestH8DImageFile::save_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("h89Writes");
    QTest::addColumn<SaveTarget>("target");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("savedLength");
    QTest::addColumn<QStringList>("lines");

    const auto longer = [](int bytes, int volumeBytes, int held) {
        return QString("H8DImage(): saving %1 bytes rather than the %2 of the volume size: the "
                       "file loaded held %3 bytes")
            .arg(bytes)
            .arg(volumeBytes)
            .arg(held);
    };
    const auto notBelieved = [](int sectors) {
        return QString("H8DImage(): the label's volume size of %1 sectors is not believed: a load "
                       "reads at most 2881 sectors, and no more of them count toward the save")
            .arg(sectors);
    };
    const auto withVolumeSize = [](int sectors) {
        return labelled(kDisk, 7, sectors, QByteArray("TEST\0", 5), 10);
    };
    const QList<int> none;

    QTest::newRow("label and file agree")
        << kDisk << none << SaveTarget::NewFile << 0 << 102400 << QStringList{writtenLine(102400)};
    // Volume size 0 in the label of a blank disk the H89 then formatted and wrote.
    QTest::newRow("blank image formatted by the H89")
        << QByteArray(102400, '\0') << QList<int>{0, 1, 9, 200, 399} << SaveTarget::NewFile << 0
        << 102400 << QStringList{longer(102400, 0, 102400), writtenLine(102400)};
    // Sector 9 of a CP/M disk holds directory entries: bytes 12 and 13 of the first are its
    // extent, here 1, read as a volume of one sector.
    {
        QByteArray cpm = diskBytes(102400);
        QByteArray entry("\0DORVANE COM\x01\0\0\x80", 16);
        entry += QByteArray(16, '\x02');
        cpm.replace(2304, 256, QByteArray(256, char(0xE5)));
        cpm.replace(2304, entry.size(), entry);
        QTest::newRow("CP/M-like label bytes")
            << cpm << none << SaveTarget::NewFile << 0 << 102400
            << QStringList{longer(102400, 256, 102400), writtenLine(102400)};
    }
    QTest::newRow("label smaller than the file")
        << withVolumeSize(300) << none << SaveTarget::NewFile << 0 << 102400
        << QStringList{longer(102400, 76800, 102400), writtenLine(102400)};
    // Beyond the loaded bytes the zeros of the buffer are written.
    QTest::newRow("label larger than the file")
        << withVolumeSize(500) << none << SaveTarget::NewFile << 0 << 128000
        << QStringList{writtenLine(128000)};
    QTest::newRow("H89 write beyond the label's volume size")
        << withVolumeSize(300) << QList<int>{5, 400} << SaveTarget::NewFile << 0 << 102656
        << QStringList{"H8DImage(): saving 102656 bytes rather than the 76800 of the volume size: "
                       "the H89 wrote sectors up to byte 102656",
                       writtenLine(102656)};
    QTest::newRow("over a longer file") << kDisk << none << SaveTarget::LongerFile << 0 << 102400
                                        << QStringList{writtenLine(102400)};

    // Only 737,536 bytes of a longer file are read: over itself the rest would be cut off.
    const QByteArray tooLong = labelled(diskBytes(800000), 7, 400, QByteArray("TEST\0", 5), 10);
    const QString notOverItself = "H8DImage(): not saved over the file it was loaded from: the "
                                  "file holds 800000 bytes and only 737536 were loaded";
    QTest::newRow("800,000 bytes, over itself") << tooLong << QList<int>{3} << SaveTarget::Itself
                                                << -1 << 800000 << QStringList{notOverItself};
    QTest::newRow("800,000 bytes, over itself through a link")
        << tooLong << QList<int>{3} << SaveTarget::LinkToItself << -1 << 800000
        << QStringList{notOverItself};
    QTest::newRow("800,000 bytes, to a new name")
        << tooLong << QList<int>{3} << SaveTarget::NewFile << 0 << 737536
        << QStringList{longer(737536, 102400, 737536), writtenLine(737536)};
    QTest::newRow("737,536 bytes, over itself")
        << tooLong.left(737536) << QList<int>{3} << SaveTarget::Itself << 0 << 737536
        << QStringList{longer(737536, 102400, 737536), writtenLine(737536)};

    // A save longer than a load reads could never be loaded whole again, nor saved over.
    QTest::newRow("volume size 2881, all a load reads")
        << withVolumeSize(2881) << none << SaveTarget::NewFile << 0 << 737536
        << QStringList{writtenLine(737536)};
    QTest::newRow("volume size 2882, not believed")
        << withVolumeSize(2882) << none << SaveTarget::NewFile << 0 << 737536
        << QStringList{notBelieved(2882), writtenLine(737536)};
    QTest::newRow("volume size 3125, not believed")
        << withVolumeSize(3125) << none << SaveTarget::NewFile << 0 << 737536
        << QStringList{notBelieved(3125), writtenLine(737536)};
    QTest::newRow("volume size 65535, not believed")
        << withVolumeSize(65535) << none << SaveTarget::NewFile << 0 << 737536
        << QStringList{notBelieved(65535), writtenLine(737536)};
}

void TestH8DImageFile::save()
{
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, h89Writes);
    QFETCH(SaveTarget, target);
    QFETCH(int, result);
    QFETCH(int, savedLength);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    const QString source = dir.filePath("source.h8d");
    auto image = loadedImage(source, file);
    QVERIFY(image);
    // What memory holds: the bytes the load read, zeros behind them, and the H89's sectors.
    QByteArray memory = file.left(kMaxImageFileBytes);
    memory += QByteArray(kImageCapacity - memory.size(), '\0');
    for (int sector : h89Writes) {
        QCOMPARE(image->writeData(h89Sector(sector).constData(), sector, kImageSectorSize), 0);
        memory.replace(sector * kImageSectorSize, kImageSectorSize, h89Sector(sector));
    }

    QString path = dir.filePath("saved.h8d");
    QStringList folder = {"saved.h8d", "source.h8d"};
    if (target == SaveTarget::LongerFile) {
        QVERIFY(writeFile(path, QByteArray(200000, 'o')));
    } else if (target == SaveTarget::Itself) {
        path = source;
        folder = QStringList{"source.h8d"};
    } else if (target == SaveTarget::LinkToItself) {
        QVERIFY(QFile::link(source, path));
    }

    DebugCapture capture;
    QCOMPARE(image->saveFile(path), result);
    // A save that writes is recorded first, in case it is cut short.
    QCOMPARE(capture.lines(), result == 0 ? QStringList{saveRecordLine(path)} + lines : lines);
    QCOMPARE(QDir(stateFolderPath()).entryList({"*.save-record"}), QStringList());
    const QByteArray saved = readFile(path);
    QCOMPARE(saved.size(), savedLength);
    QVERIFY(saved == (result == 0 ? memory.left(savedLength) : file));
    QCOMPARE(entries(dir.path()), folder);
    QCOMPARE(image->lastSaveError().isEmpty(), result == 0);
    QVERIFY(image->isLoaded());
    QCOMPARE(image->getFileName(), source);
}

// What the H89 wrote reaches the file only through a save, and then exactly where it was written.
void TestH8DImageFile::savedFileHoldsWrittenSectors()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("disk.h8d");
    auto image = loadedImage(path, kDisk);
    QVERIFY(image);
    const QByteArray data(512, char(0xC3));
    QCOMPARE(image->writeData(data.constData(), 30, data.size()), 0);
    QCOMPARE(readFile(path), kDisk);

    QCOMPARE(image->saveFile(path), 0);
    QCOMPARE(readFile(path), patched(kDisk, 30 * kImageSectorSize, data));
}

void TestH8DImageFile::saveRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reason");

    const QString openFailed = "H8DImage(): Could not open image disk file for write";
    const QString notLoaded = "H8DImage(): image not loaded, nothing saved";
    const QString noDisk = "the image holds no disk, its load failed";
    QTest::newRow("empty name") << "" << true << openFailed << "no file name was given";
    QTest::newRow("a folder") << "folder" << true << openFailed << "Filename refers to a directory";
    QTest::newRow("in a missing folder")
        << "missing/disk.h8d" << true << openFailed << "No such file or directory";
    QTest::newRow("below a plain file")
        << "old.h8d/disk.h8d" << true << openFailed << "Not a directory";
    // An image that never loaded holds no disk; saving it would replace the file with zeros.
    QTest::newRow("never loaded, over a file") << "old.h8d" << false << notLoaded << noDisk;
    QTest::newRow("never loaded, new file") << "new.h8d" << false << notLoaded << noDisk;
}

void TestH8DImageFile::saveRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, loaded);
    QFETCH(QString, line);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(writeFile(dir.filePath("old.h8d"), diskBytes(5000)));
    std::unique_ptr<H8DImage> image;
    if (loaded) {
        image = loadedImage(dir.filePath("source.h8d"), kDisk);
    } else {
        image = std::make_unique<H8DImage>();
        QCOMPARE(image->allocate(kImageCapacity), 0);
    }
    QVERIFY(image);
    const QStringList before = entries(dir.path());

    DebugCapture capture;
    QCOMPARE(image->saveFile(name.isEmpty() ? name : dir.filePath(name)), -1);
    QCOMPARE(withoutSaveRecord(capture.lines()), QStringList{line});
    QCOMPARE(image->lastSaveError(), reason);
    QCOMPARE(entries(dir.path()), before);
    QCOMPARE(entries(dir.filePath("folder")), QStringList());
    QCOMPARE(readFile(dir.filePath("old.h8d")), diskBytes(5000));
    QCOMPARE(image->isLoaded(), loaded);
}

void TestH8DImageFile::saveSyncsTheFolderOfTheRename_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<bool>("syncFails");
    QTest::newRow("its own name") << false << false;
    // The new file is renamed into the target's folder, not the link's.
    QTest::newRow("through a symbolic link into another folder") << true << false;
    // The save is not on the disk for good: it fails, and what relies on it (the end of the
    // journal) does not happen.
    QTest::newRow("the folder's sync fails") << true << true;
}

void TestH8DImageFile::saveSyncsTheFolderOfTheRename()
{
    QFETCH(bool, throughLink);
    QFETCH(bool, syncFails);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("images") && QDir(dir.path()).mkdir("links"));
    const QString source = dir.filePath("images/disk.h8d");
    auto image = loadedImage(source, kDisk);
    QVERIFY(image);
    const QString link = dir.filePath("links/disk.h8d");
    QVERIFY(QFile::link(source, link));
    const QByteArray data(kImageSectorSize, char(0x5A));
    QCOMPARE(image->writeData(data.constData(), 20, data.size()), 0);

    syncedFolder.clear();
    folderSyncFails = syncFails;
    H8DImage::folderSync = recordingFolderSync;
    const int saved = image->saveFile(throughLink ? link : source);
    H8DImage::folderSync = ::fsync;

    const QString images = QFileInfo(dir.filePath("images")).canonicalFilePath();
    QCOMPARE(syncedFolder, images);
    QCOMPARE(saved, syncFails ? -1 : 0);
    QCOMPARE(image->lastSaveError(),
             syncFails ? "the folder " + images + " did not reach the disk: Input/output error"
                       : QString());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readFile(source), patched(kDisk, 20 * kImageSectorSize, data));
}

enum class SaveObstacle { ReadOnlyFolder, ShortWrite };
Q_DECLARE_METATYPE(SaveObstacle)

void TestH8DImageFile::failedSaveKeepsOldFile_data()
{
    QTest::addColumn<SaveObstacle>("obstacle");
    QTest::addColumn<bool>("overOldFile");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reason");

    // Permission bits and the immutable flag give different reasons; either is the system's.
    const QString openFailed = "H8DImage(): Could not open image disk file for write";
    QTest::newRow("read-only folder, over a file")
        << SaveObstacle::ReadOnlyFolder << true << openFailed << QString();
    QTest::newRow("read-only folder, new file")
        << SaveObstacle::ReadOnlyFolder << false << openFailed << QString();
    // The write stops at the 10,000-byte limit of the test: the count shows what got through.
    QTest::newRow("short write, over a file")
        << SaveObstacle::ShortWrite << true << writtenLine(10000) << "File too large";
    QTest::newRow("short write, new file")
        << SaveObstacle::ShortWrite << false << writtenLine(10000) << "File too large";
}

void TestH8DImageFile::failedSaveKeepsOldFile()
{
    QFETCH(SaveObstacle, obstacle);
    QFETCH(bool, overOldFile);
    QFETCH(QString, line);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    auto image = loadedImage(dir.filePath("source.h8d"), kDisk);
    QVERIFY(image);
    const QString folder = dir.filePath("disks");
    QVERIFY(QDir(dir.path()).mkdir("disks"));
    const QString target = folder + "/disk.h8d";
    const QByteArray oldFile(150000, char(0x6B));
    if (overOldFile)
        QVERIFY(writeFile(target, oldFile));
    const QStringList before = entries(folder);

    int result = 0;
    DebugCapture capture;
    if (obstacle == SaveObstacle::ReadOnlyFolder) {
        ReadOnlyFolder readOnly(folder);
        if (!readOnly.holds())
            QSKIP("permission bits do not stop this user and the folder cannot be made immutable");
        result = image->saveFile(target);
    } else {
        FileSizeLimit limit(10000);
        QVERIFY(limit.holds());
        result = image->saveFile(target);
    }

    QCOMPARE(result, -1);
    QCOMPARE(withoutSaveRecord(capture.lines()), QStringList{line});
    if (reason.isEmpty())
        QVERIFY(!image->lastSaveError().isEmpty());
    else
        QCOMPARE(image->lastSaveError(), reason);
    QCOMPARE(entries(folder), before);
    if (overOldFile)
        QCOMPARE(readFile(target), oldFile);
    QVERIFY(image->isLoaded());
    QCOMPARE(bufferOf(*image).left(kDisk.size()), kDisk);
}

void TestH8DImageFile::saveCutShortIsClearedNextTime_data()
{
    QTest::addColumn<bool>("nextIsSave");
    QTest::newRow("at the next load") << false;
    QTest::newRow("at the next save") << true;
}

void TestH8DImageFile::saveCutShortIsClearedNextTime()
{
    QFETCH(bool, nextIsSave);
    QTemporaryDir dir;
    const QString path = QFileInfo(dir.filePath("disk.h8d")).absoluteFilePath();
    QVERIFY(writeFile(path, kDisk));
    // Files of the operator's whose names look like a temporary file's: never touched.
    QVERIFY(writeFile(dir.filePath("disk.h8d.backup"), "the operator's own"));
    QVERIFY(writeFile(dir.filePath("other.h8d.Ab12Cd"), "the operator's own"));

    QProcess child;
    ChildRun::start(child, kKilledSave, {path});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QStringList left = entries(dir.path());
    left.removeAll("disk.h8d");
    left.removeAll("disk.h8d.backup");
    left.removeAll("other.h8d.Ab12Cd");
    QCOMPARE(left.size(), 1);
    const QString leftover = dir.filePath(left[0]);
    QCOMPARE(readFile(path), kDisk);

    DebugCapture capture;
    // Saved over it from a disk loaded from another file, the save is the first to find it.
    const std::unique_ptr<H8DImage> image =
        loadedImage(nextIsSave ? dir.filePath("copy.h8d") : path, kDisk);
    QVERIFY(image);
    if (nextIsSave) {
        QVERIFY(capture.lines().filter("cut short").isEmpty());
        QCOMPARE(image->saveFile(path), 0);
        QFile::remove(dir.filePath("copy.h8d"));
    }
    const QString removed = QString("H8DImage(): %1, left by a save of %2 that was cut short, "
                                    "removed")
                                .arg(leftover, path);
    QVERIFY2(capture.lines().contains(removed), qPrintable(capture.lines().join('\n')));
    QCOMPARE(entries(dir.path()), QStringList({"disk.h8d", "disk.h8d.backup", "other.h8d.Ab12Cd"}));
    QCOMPARE(QDir(stateFolderPath()).entryList({"*.save-record"}), QStringList());
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const std::optional<int> childExit =
        ChildRun::runPart(argc, argv, {{kKilledSave, 1, killedSave}});
    if (childExit)
        return *childExit;
    TestH8DImageFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_h8dimagefile.moc"
