#include "protocol/nothing_behind.h"

#include <QDebug>

#include "log/brief_lines.h"

bool nothingBehindPacket(const char *refusal, FT_STATUS behindStatus, DWORD behind)
{
    if (behindStatus != FT_OK) {
        // Unchecked is not in step: a drop costs the H89 one retry, a misplaced sector its disk.
        qCDebug(failureLines, "%s, the queue behind it could not be checked, error %ld", refusal,
                long(behindStatus));
        return false;
    }
    if (behind != 0) {
        qCDebug(failureLines, "%s, %d bytes arrived behind it", refusal, int(behind));
        return false;
    }
    return true;
}
