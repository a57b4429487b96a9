/*
 * Shows the files on a drive's disk and copies them out to a folder. Each refresh takes one
 * snapshot of the disk's bytes, parses it into a listing and fills the heading, table, free space
 * and problems from that. Copying out works on the same snapshot and listing, not on the drive, so
 * the two must be replaced together. Because the table can be sorted, a row finds its file through
 * an index stored in its name item, not through its position.
 */
#include "form/disk_files_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "filesystem/copy_out.h"

using namespace DiskFiles;

namespace {

// The order must match the header labels set in the constructor, and the count its five columns.
enum Column {
    NameColumn,
    SizeColumn,
    CreatedColumn,
    AlteredColumn,
    FlagsColumn,
};

// Sorts by a number kept beside the text (a size, whose text begins with it), the text itself
// for the rest.
class SortedItem : public QTableWidgetItem
{
public:
    SortedItem(const QString &text, qint64 key) : QTableWidgetItem(text), key(key) {}
    // Compares keys as numbers, since as text "1000" would sort before "900"; an item of another
    // class has no key, so the text decides.
    bool operator<(const QTableWidgetItem &other) const override
    {
        const auto *sorted = dynamic_cast<const SortedItem *>(&other);
        return sorted ? key < sorted->key : QTableWidgetItem::operator<(other);
    }

private:
    qint64 key;
};

// Holds a file's index in the listing that filled the table, so it means nothing once that listing
// is replaced.
constexpr int kFileIndexRole = Qt::UserRole + 1;

QString headingText(const Listing &listing)
{
    switch (listing.fileSystem) {
    case FileSystem::Hdos:
        // An invalid date leaves %5 empty; a valid one brings its own comma, so the line reads
        // properly either way.
        return QStringLiteral("%1, label \"%2\"\n%3 disk, serial %4, %5%6 sectors per group")
            .arg(listing.fileSystemName(), listing.label,
                 listing.volumeType == 1 ? QStringLiteral("System") : QStringLiteral("Data"))
            .arg(listing.serial)
            .arg(listing.initDate.isValid()
                     ? QStringLiteral("initialised %1, ").arg(dateText(listing.initDate))
                     : QString())
            .arg(listing.sectorsPerGroup);
    case FileSystem::Cpm:
        return QStringLiteral("CP/M, %1 sector order")
            .arg(listing.layout == CpmLayout::H17 ? QStringLiteral("H-17")
                                                  : QStringLiteral("H-37"));
    case FileSystem::Blank:
        return QStringLiteral("A blank disk: no file system");
    case FileSystem::Unknown:
        break;
    }
    return QStringLiteral("Neither an HDOS nor a CP/M directory");
}

QString freeText(const Listing &listing)
{
    // A sector is 256 bytes, so four make a KB; the division drops the remainder, and 7 free
    // sectors show as 1 KB.
    if (listing.fileSystem == FileSystem::Hdos)
        return QStringLiteral("%1 sectors free (%2 KB) of %3")
            .arg(listing.freeSectors)
            .arg(listing.freeSectors / 4)
            .arg(listing.sectors);
    if (listing.fileSystem == FileSystem::Cpm)
        return QStringLiteral("%1 KB free").arg(listing.freeKB);
    return QString();
}

} // namespace

// In the body `diskReader` names the parameter, already moved from; refresh() sees the member, so
// the reading is left to it.
DiskFilesDialog::DiskFilesDialog(int slot, std::function<QByteArray()> diskReader, QWidget *parent)
    : QDialog(parent), diskReader(std::move(diskReader))
{
    setObjectName(QStringLiteral("filesDialog%1").arg(slot));
    setWindowTitle(tr("PC%1: Files").arg(slot));

    fileSystemLabel = new QLabel(this);
    fileSystemLabel->setObjectName(QStringLiteral("fileSystemLabel"));
    // The heading includes the disk's own label, whose characters must not be taken for markup.
    fileSystemLabel->setTextFormat(Qt::PlainText);

    table = new QTableWidget(0, 5, this);
    table->setObjectName(QStringLiteral("filesTable"));
    table->setHorizontalHeaderLabels(
        {tr("Name"), tr("Size"), tr("Created"), tr("Altered"), tr("Flags")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);

    freeLabel = new QLabel(this);
    freeLabel->setObjectName(QStringLiteral("freeSpaceLabel"));

    problemsLabel = new QLabel(this);
    problemsLabel->setObjectName(QStringLiteral("problemsLabel"));
    problemsLabel->setTextFormat(Qt::PlainText);
    problemsLabel->setWordWrap(true);
    problemsLabel->setStyleSheet(QStringLiteral("color: red"));

    copyResultLabel = new QLabel(this);
    copyResultLabel->setObjectName(QStringLiteral("copyResultLabel"));
    copyResultLabel->setTextFormat(Qt::PlainText);
    copyResultLabel->setWordWrap(true);

    asTextBox = new QCheckBox(tr("Copy as text"), this);
    asTextBox->setObjectName(QStringLiteral("copyAsTextCheckBox"));
    copyOutButton = new QPushButton(tr("Copy Out..."), this);
    copyOutButton->setObjectName(QStringLiteral("copyOutButton"));
    refreshButton = new QPushButton(tr("Refresh"), this);
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    auto *close = new QDialogButtonBox(QDialogButtonBox::Close, this);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(asTextBox);
    buttons->addWidget(copyOutButton);
    buttons->addWidget(refreshButton);
    buttons->addStretch();
    buttons->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(fileSystemLabel);
    layout->addWidget(table);
    layout->addWidget(freeLabel);
    layout->addWidget(problemsLabel);
    layout->addWidget(copyResultLabel);
    layout->addLayout(buttons);
    resize(560, 420);

    connect(refreshButton, &QPushButton::clicked, this, &DiskFilesDialog::refresh);
    connect(copyOutButton, &QPushButton::clicked, this, &DiskFilesDialog::askAndCopyOut);
    // Close has the reject role, so the box reports it as rejected().
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Comes last because it fills the widgets made above.
    refresh();
}

void DiskFilesDialog::refresh()
{
    disk = diskReader ? diskReader() : QByteArray();
    listing = readDisk(disk);
    // An earlier copy's outcome no longer belongs to what is shown.
    copyResultLabel->clear();
    fileSystemLabel->setText(disk.isEmpty() ? tr("The drive holds no disk") : headingText(listing));
    freeLabel->setText(freeText(listing));

    // With sorting on, setting an item in the sorted column could move its row at once, and the
    // remaining cells would land in another file's row.
    table->setSortingEnabled(false);
    table->clearContents();
    table->setRowCount(int(listing.files.size()));
    for (int row = 0; row < listing.files.size(); ++row) {
        const DiskFile &file = listing.files.at(row);
        QString name = file.fullName();
        // CP/M can hold the same name under several users, so any user but 0 is shown.
        if (listing.fileSystem == FileSystem::Cpm && file.user != 0)
            name += tr(" (user %1)").arg(file.user);
        auto *nameItem = new QTableWidgetItem(name);
        nameItem->setData(kFileIndexRole, row);
        table->setItem(row, NameColumn, nameItem);
        table->setItem(row, SizeColumn, new SortedItem(listing.sizeText(file), file.size));
        table->setItem(row, CreatedColumn, new QTableWidgetItem(dateText(file.created)));
        table->setItem(row, AlteredColumn, new QTableWidgetItem(dateText(file.altered)));
        table->setItem(row, FlagsColumn, new QTableWidgetItem(file.flags));
    }
    // Sorts the filled rows at once, so from here a row number need not equal a listing index.
    table->setSortingEnabled(true);

    problemsLabel->setText(listing.problems.join(QLatin1Char('\n')));
    problemsLabel->setVisible(!listing.problems.isEmpty());
    const bool listed =
        listing.fileSystem == FileSystem::Hdos || listing.fileSystem == FileSystem::Cpm;
    copyOutButton->setEnabled(listed && !listing.files.isEmpty());
    asTextBox->setEnabled(listed);
}

void DiskFilesDialog::askAndCopyOut()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Copy Out"));
    if (!folder.isEmpty())
        copyOutTo(folder);
}

void DiskFilesDialog::copyOutTo(const QString &folder)
{
    // Filled in the order the table shows, not the listing's.
    QList<DiskFile> chosen;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem *item = table->item(row, NameColumn);
        // With nothing selected every row passes; with 2 of 10 rows selected only those 2 do.
        // Selection takes whole rows, so the name item speaks for its row.
        if (!item || !(table->selectionModel()->selectedRows().isEmpty() || item->isSelected()))
            continue;
        const int index = item->data(kFileIndexRole).toInt();
        if (index >= 0 && index < listing.files.size())
            chosen.append(listing.files.at(index));
    }
    const CopyOutcome outcome = copyOut(disk, chosen, folder, asTextBox->isChecked(), false);
    QStringList lines = outcome.copied;
    lines += outcome.notCopied;
    // One failure turns the whole text red, copied lines included; the empty sheet removes the red
    // of an earlier attempt.
    copyResultLabel->setStyleSheet(outcome.notCopied.isEmpty() ? QString()
                                                               : QStringLiteral("color: red"));
    copyResultLabel->setText(lines.join(QLatin1Char('\n')));
}
