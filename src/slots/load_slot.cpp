// Loading a drive slot from an H8D file chosen by the operator.
#include "app/dorvane.h"

#include <QDebug>
#include <QFileDialog>

#include "app/line_edit_text.h"
#include "slots/image_short_name.h"

// Bytes of the image's start shown in the log after a load, so the operator can tell at a glance
// which disk went in.
constexpr int kLoadDumpBytes = 16;

void Dorvane::loadimage(int idx)
{
    // The slot indexes every per-slot array; a number from anywhere but the four buttons is no
    // drive the H89 knows.
    if (idx < 0 || idx >= kDriveSlots)
        return;

    // The poll keeps serving the H89 from the slot's current image while the dialog is open.
    const QString fileName =
        QFileDialog::getOpenFileName(this, tr("Open File"), "./", tr("Disk Images (*.h8d *.H8D)"));

    // Cancelling is not a request to empty the drive: the slot keeps its disk, the sectors the
    // H89 wrote to it and what its fields show.
    if (fileName.isEmpty()) {
        lastImagePath = fileName;
        return;
    }
    loadImageFile(idx, fileName);
}

int Dorvane::loadImageFile(int idx, const QString &fileName)
{
    if (idx < 0 || idx >= kDriveSlots)
        return -1;
    lastImagePath = fileName;

    // The old disk goes without a question: the operator asked for this file in its place.
    H8DImage *const previous = images[idx];
    H8DImage *const image = new H8DImage;
    images[idx] = image;
    delete previous;

    const int created = image->allocate(kImageCapacity);
    qDebug() << "New image created" << created;

    // Without a buffer there is nothing to read the file into; the slot ends Not loaded.
    const int loadedResult = created == 0 ? image->loadFile(fileName) : -1;
    qDebug() << "New image loaded" << loadedResult;

    QString label;
    replaceText(lineEditDiskLabel[idx], image->getDiskLabel(label));
    replaceText(lineEditSPT[idx], QString::asprintf("%d", image->getSectorsPerTrack()));
    replaceText(lineEditVolNum[idx], QString::asprintf("%d", image->getVolumeNumber()));
    replaceText(lineEditDiskSize[idx], QString::asprintf("%d", image->getDiskSize()));

    qDebug() << created << loadedResult;
    qDebug("Vol Size: %d, Vol Sec/Trk: %d", image->getDiskSize(), image->getSectorsPerTrack());
    qDebug("Vol Number: %d", image->getVolumeNumber());

    replaceText(imageEdit[idx], imageShortName(lastImagePath));

    // No data (an image that did not load) means no dump: there is nothing to read through.
    const unsigned char *start = image->readData(0);
    if (!start)
        return -1;
    QString dump;
    for (int i = 0; i < kLoadDumpBytes; ++i)
        dump += QString::asprintf("0x%2.2x ", unsigned(start[i]));
    qDebug() << "Loaded Image Start: " << dump;

    startImageJournal(idx);
    return 0;
}

void Dorvane::loadPC0()
{
    loadimage(0);
}

void Dorvane::loadPC1()
{
    loadimage(1);
}

void Dorvane::loadPC2()
{
    loadimage(2);
}

void Dorvane::loadPC3()
{
    loadimage(3);
}
