// A drive's Files dialog and its label field's tooltip, on a real HDOS disk in a drive the
// scripted H89 writes to: what the disk holds in memory, before and after a Refresh, and Copy
// Out of its files.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "app/dorvane.h"
#include "dialog_driver.h"
#include "h89_exchanges.h"
#include "h89_packets.h"
#include "real_disks.h"
#include "slot_fixture.h"

using namespace H89Exchanges;
using namespace H89Packets;
using namespace SlotFixture;

namespace {

// A fresh INIT 2.0 disk: its directory's first block at sector 132, its GRT at 148.
const QString kFreshDisk = QStringLiteral("1s40t.h8d");
constexpr int kDirectorySector = 132;
constexpr int kGrtSector = 148;

QStringList column(QTableWidget *table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row)
        texts << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return texts;
}

int rowOf(QTableWidget *table, const QString &name)
{
    return int(column(table, 0).indexOf(name));
}

QString shownToolTip(QLineEdit *field)
{
    // As when the pointer rests on it.
    QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), field->mapToGlobal(QPoint(1, 1)));
    QCoreApplication::sendEvent(field, &event);
    return field->toolTip();
}

} // namespace

class TestDriveFiles : public QObject, private WindowFixture
{
    Q_OBJECT

private slots:
    void init() { start(Device::Opened); }
    void cleanup() { stop(); }

    void filesOfADiskTheH89Writes();
};

void TestDriveFiles::filesOfADiskTheH89Writes()
{
    const QByteArray disk = realDisk(kFreshDisk);
    QCOMPARE(disk.size(), 102400);
    QCOMPARE(uchar(disk[9 * 256 + 3]) | uchar(disk[9 * 256 + 4]) << 8, kDirectorySector);
    QCOMPARE(uchar(disk[9 * 256 + 5]) | uchar(disk[9 * 256 + 6]) << 8, kGrtSector);
    QVERIFY(!window->filesAction[1]->isEnabled());
    QVERIFY(load(1, writeFile(QStringLiteral("fresh.h8d"), disk)));
    QVERIFY(window->filesAction[1]->isEnabled());
    QVERIFY(!window->filesAction[0]->isEnabled());
    QVERIFY(shownToolTip(window->lineEditDiskLabel[1])
                .endsWith(QStringLiteral("\nHDOS 2.0, 3 files, 368 sectors free")));

    window->filesAction[1]->trigger();
    DiskFilesDialog *dialog = window->filesDialog[1];
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("PC1: Files"));
    QCOMPARE(dialog->fileSystemLabel->text(),
             QStringLiteral("HDOS 2.0, label \"empty disk image:  1 side,  40 tracks\"\n"
                            "Data disk, serial 17, 2 sectors per group"));
    QCOMPARE(column(dialog->table, 0), QStringList({"RGT.SYS", "GRT.SYS", "DIRECT.SYS"}));
    QCOMPARE(column(dialog->table, 1),
             QStringList({"1 sector (1 KB)", "1 sector (1 KB)", "18 sectors (5 KB)"}));
    QCOMPARE(dialog->freeLabel->text(), QStringLiteral("368 sectors free (92 KB) of 400"));
    QVERIFY(dialog->problemsLabel->isHidden());

    // The H89 makes a file of two sectors in the first free group, as HDOS would: the group
    // taken out of the free chain, an entry after the three, and the text in its sectors.
    QByteArray grt = disk.mid(kGrtSector * 256, 256);
    const int group = uchar(grt[0]);
    grt[0] = grt[group];
    grt[group] = 0;
    QByteArray directory = disk.mid(kDirectorySector * 256, 256);
    QVERIFY(uchar(directory[3 * 23]) >= 0xFE);
    QByteArray entry("NOTE\0\0\0\0TXT\0\0\x03\0\0", 16);
    const int date = (1982 - 1970) << 9 | 3 << 5 | 4;
    entry += char(group);
    entry += char(group);
    entry += char(2);
    entry +=
        QByteArray(1, char(date & 0xFF)) + char(date >> 8) + char(date & 0xFF) + char(date >> 8);
    directory.replace(3 * 23, 23, entry);
    const QByteArray text("HELLO FROM THE H89\n");
    QByteArray first = text + QByteArray(256 - text.size(), '\0');
    QCOMPARE(h89Write(1, kGrtSector, grt), statusOk() + statusOk());
    QCOMPARE(h89Write(1, kDirectorySector, directory), statusOk() + statusOk());
    QCOMPARE(h89Write(1, group * 2, first), statusOk() + statusOk());
    QCOMPARE(h89Write(1, group * 2 + 1, QByteArray(256, '\0')), statusOk() + statusOk());

    // The dialog shows what it read until it is told to read again.
    QCOMPARE(dialog->table->rowCount(), 3);
    QTest::mouseClick(dialog->refreshButton, Qt::LeftButton);
    QCOMPARE(dialog->table->rowCount(), 4);
    const int row = rowOf(dialog->table, QStringLiteral("NOTE.TXT"));
    QVERIFY(row >= 0);
    QCOMPARE(dialog->table->item(row, 1)->text(), QStringLiteral("2 sectors (1 KB)"));
    QCOMPARE(dialog->table->item(row, 2)->text(), QStringLiteral("1982-03-04"));
    QCOMPARE(dialog->freeLabel->text(), QStringLiteral("366 sectors free (91 KB) of 400"));
    QVERIFY(shownToolTip(window->lineEditDiskLabel[1])
                .endsWith(QStringLiteral("\nHDOS 2.0, 4 files, 366 sectors free")));

    // Sorted by size, the largest last.
    dialog->table->sortByColumn(1, Qt::AscendingOrder);
    QCOMPARE(column(dialog->table, 0).constLast(), QStringLiteral("DIRECT.SYS"));

    // Copy Out of the selected file as text, into the folder the operator picks.
    const QString out = QDir::current().absoluteFilePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    dialog->table->selectRow(rowOf(dialog->table, QStringLiteral("NOTE.TXT")));
    dialog->asTextBox->setChecked(true);
    {
        DialogDriver driver;
        driver.chooseFile(out);
        QTest::mouseClick(dialog->copyOutButton, Qt::LeftButton);
        QCOMPARE(driver.seen().size(), 1);
        QVERIFY(driver.seen()[0].accepted);
    }
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList{QStringLiteral("NOTE.TXT")});
    QCOMPARE(readFile(out + QStringLiteral("/NOTE.TXT")), text);

    // With nothing selected, every file, whole sectors; the one there already is left alone.
    dialog->table->clearSelection();
    dialog->asTextBox->setChecked(false);
    dialog->copyOutTo(out);
    QCOMPARE(QDir(out).entryList(QDir::Files, QDir::Name),
             QStringList({"DIRECT.SYS", "GRT.SYS", "NOTE.TXT", "RGT.SYS"}));
    QCOMPARE(readFile(out + QStringLiteral("/NOTE.TXT")), text);
    QCOMPARE(readFile(out + QStringLiteral("/GRT.SYS")), grt);
    QVERIFY(dialog->copyResultLabel->text().contains(
        QStringLiteral("NOTE.TXT not copied: %1/NOTE.TXT exists").arg(out)));
}

QTEST_MAIN(TestDriveFiles)
#include "tst_drive_files.moc"
