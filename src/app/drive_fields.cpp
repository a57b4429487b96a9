// What a drive slot's fields show about the image in it.
#include "app/dorvane.h"

#include "drives/image_short_name.h"
#include "form/line_edit_text.h"

void Dorvane::showImageFields(int slot)
{
    if (slot < 0 || slot >= kDriveSlots)
        return;
    H8DImage *const image = drives.images[slot];
    // An empty slot shows nothing rather than what its last image showed.
    if (!image) {
        clearText(lineEditDiskLabel[slot]);
        clearText(imageEdit[slot]);
        clearText(lineEditDiskSize[slot]);
        clearText(lineEditSPT[slot]);
        clearText(lineEditVolNum[slot]);
        return;
    }
    replaceTextShowingStart(lineEditDiskLabel[slot], drives.diskLabel(slot));
    replaceText(lineEditSPT[slot], QString::asprintf("%d", image->getSectorsPerTrack()));
    replaceText(lineEditVolNum[slot], QString::asprintf("%d", image->getVolumeNumber()));
    replaceText(lineEditDiskSize[slot], QString::asprintf("%d", image->getDiskSize()));
    replaceTextShowingStart(imageEdit[slot], imageShortName(image->getFileName()));
    showDiskContents(slot);
}
