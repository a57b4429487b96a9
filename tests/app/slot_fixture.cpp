/*
 * Builds disk images with predictable bytes and runs one program window per test in a temporary
 * current folder. Image bytes come from a formula with the label fields laid over it, so a test
 * can rebuild the expected content instead of storing it. Loads go through real button clicks,
 * with the dialog answers queued beforehand. start() has to succeed before the loading methods are
 * used, because they dereference the window it makes.
 */
#include "slot_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/dorvane.h"
#include "dialog_driver.h"
#include "scripted_device.h"

namespace SlotFixture {

const unsigned char kDiskStart[16] = {0x00, 0x4c, 0xff, 0x10, 0x0a, 0x80, 0x7f, 0x01,
                                      0xc3, 0x9e, 0x20, 0x00, 0xab, 0xcd, 0xef, 0x55};
const char kDiskStartDump[] = "0x00 0x4c 0xff 0x10 0x0a 0x80 0x7f 0x01 "
                              "0xc3 0x9e 0x20 0x00 0xab 0xcd 0xef 0x55 ";

QByteArray diskBytes(const Disk &disk)
{
    QByteArray bytes(disk.sectors * kImageSectorSize, '\0');
    // 31 * 256 is a multiple of 256, so with 256-byte sectors the first term alone would repeat in
    // each sector; the second shifts every sector by 7 from the one before.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 31 + (i / kImageSectorSize) * 7 + disk.seed * 101) & 0xff);
    for (int i = 0; i < 16 && i < bytes.size(); ++i)
        bytes[i] = char(kDiskStart[i]);
    if (bytes.size() > kLabelSectorsPerTrackOffset) {
        bytes[kLabelVolumeNumberOffset] = char(disk.volumeNumber);
        // Low byte first: a volume size of 400 (0x190) is stored as 0x90, 0x01.
        bytes[kLabelVolumeSizeOffset] = char(disk.volumeSize & 0xff);
        bytes[kLabelVolumeSizeOffset + 1] = char((disk.volumeSize >> 8) & 0xff);
        // Clears the pattern from the whole field first, so a short label is followed by zeros.
        // The label must fit in kLabelTextLength, or it overwrites the bytes behind it.
        bytes.replace(kLabelTextOffset, kLabelTextLength, QByteArray(kLabelTextLength, '\0'));
        bytes.replace(kLabelTextOffset, int(disk.label.size()), disk.label);
        bytes[kLabelSectorsPerTrackOffset] = char(disk.sectorsPerTrack);
    }
    return bytes;
}

// Every third byte counts up from `seed` and the rest hold `fill`: with seed 5, bytes 0, 3 and 6
// are 5, 8 and 11.
QByteArray sectorBytes(char fill, int seed)
{
    QByteArray bytes(kImageSectorSize, fill);
    for (int i = 0; i < bytes.size(); i += 3)
        bytes[i] = char((i + seed) & 0xff);
    return bytes;
}

// An empty string means the file could not be opened or was not written in full.
QString writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return QFileInfo(file).absoluteFilePath();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QPushButton *loadButton(Dorvane &window, int slot)
{
    QPushButton *const buttons[] = {window.form->loadPC0Button, window.form->loadPC1Button,
                                    window.form->loadPC2Button, window.form->loadPC3Button};
    return buttons[slot];
}

QPushButton *unloadButton(Dorvane &window, int slot)
{
    QPushButton *const buttons[] = {window.form->unloadPC0Button, window.form->unloadPC1Button,
                                    window.form->unloadPC2Button, window.form->unloadPC3Button};
    return buttons[slot];
}

QStringList fields(Dorvane &window, int slot)
{
    return {window.lineEditDiskLabel[slot]->text(), window.imageEdit[slot]->text(),
            window.lineEditDiskSize[slot]->text(), window.lineEditSPT[slot]->text(),
            window.lineEditVolNum[slot]->text()};
}

// Defined here, where QTemporaryDir and Dorvane are complete types, as the unique_ptr members need
// for deletion.
WindowFixture::WindowFixture() = default;
WindowFixture::~WindowFixture() = default;

void WindowFixture::start(Device device)
{
    ScriptedDevice::reset();
    if (device == Device::Opened)
        ScriptedDevice::setSerialNumbers({"H89LINK0"});
    // "./", where every dialog starts, is a fresh fixture folder for each test.
    previousFolder = QDir::currentPath();
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    QVERIFY(QDir::setCurrent(folder->path()));
    window = std::make_unique<Dorvane>();
    // The session file is named in the account once, when a state folder first gets one; made
    // here, that line never lands among the lines a test of one function alone looks at.
    window->session.record();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    if (device == Device::Opened) {
        window->selectDevice(0);
        QVERIFY(window->link.deviceOpen);
    }
}

void WindowFixture::stop()
{
    // The window goes while its folder still exists, and the current folder is restored before the
    // temporary one is deleted.
    window.reset();
    QDir::setCurrent(previousFolder);
    folder.reset();
    ScriptedDevice::reset();
}

bool WindowFixture::load(int slot, const QString &path)
{
    DialogDriver driver;
    driver.chooseFile(path);
    QTest::mouseClick(loadButton(*window, slot), Qt::LeftButton);
    // A restore question would be a second dialog and so make this false; loadAnswering() is for
    // that case.
    return driver.seen().size() == 1 && driver.seen()[0].accepted;
}

QList<DialogDriver::Seen> WindowFixture::loadAnswering(int slot, const QString &path,
                                                       DialogDriver::QuestionAnswer answer)
{
    DialogDriver driver;
    driver.chooseFile(path);
    driver.answerQuestion(answer);
    QTest::mouseClick(loadButton(*window, slot), Qt::LeftButton);
    return driver.seen();
}

void WindowFixture::reopenWindow()
{
    // Destroyed first, since assigning directly would build the new window while the old one still
    // lived. Folder and scripted device are kept, so start() must have been given Device::Opened.
    window.reset();
    window = std::make_unique<Dorvane>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->selectDevice(0);
    QVERIFY(window->link.deviceOpen);
}

} // namespace SlotFixture
