// The Files dialog of a drive: the file system and label of the disk in it, a sortable table of
// its files, its free space and every problem found, and Copy Out of the files into a folder.
#pragma once

#include <QByteArray>
#include <QDialog>

#include <functional>

#include "filesystem/disk_files.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

class DiskFilesDialog : public QDialog
{
    Q_OBJECT

public:
    // `diskReader` gives the drive's disk as it is in memory now, or nothing when the drive is
    // empty; it is asked when the dialog opens and at each Refresh.
    DiskFilesDialog(int slot, std::function<QByteArray()> diskReader, QWidget *parent = nullptr);

    // Reads the disk again and shows what it holds now.
    void refresh();
    // Copies the selected files (all when none is selected) into `folder`, as text when the
    // check box says so, never over an existing file; shows what became of each.
    void copyOutTo(const QString &folder);

    QLabel *fileSystemLabel = nullptr;
    QTableWidget *table = nullptr;
    QLabel *freeLabel = nullptr;
    QLabel *problemsLabel = nullptr;
    QCheckBox *asTextBox = nullptr;
    QPushButton *copyOutButton = nullptr;
    QPushButton *refreshButton = nullptr;
    QLabel *copyResultLabel = nullptr;

private:
    void askAndCopyOut();

    std::function<QByteArray()> diskReader;
    // The bytes the table shows, so that Copy Out copies what was listed.
    QByteArray disk;
    DiskFiles::Listing listing;
};
