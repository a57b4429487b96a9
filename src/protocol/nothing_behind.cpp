#include "protocol/nothing_behind.h"

#include <QDebug>

#include "log/brief_lines.h"

bool nothingBehindPacket(FT_STATUS behindStatus, DWORD behind, const char *uncheckedLine,
                         const char *bytesBehindLine)
{
    if (behindStatus != FT_OK) {
        // Unchecked is not in step: a drop costs the H89 one retry, a misplaced sector its disk.
        qCDebug(failureLines, uncheckedLine, long(behindStatus));
        return false;
    }
    if (behind != 0) {
        qCDebug(failureLines, bytesBehindLine, int(behind));
        return false;
    }
    return true;
}
