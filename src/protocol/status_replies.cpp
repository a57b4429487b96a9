// The five prepared status replies, filled once when the server is built and never changed.
#include "protocol/disk_server.h"

#include <cstring>

static void fillReply(unsigned char *reply, unsigned char code, unsigned char flag)
{
    std::memset(reply, 0, kStatusReplyStorage);
    reply[kStatusByteCountOffset] = kStatusByteCount;
    reply[kStatusFlagOffset] = flag;
    reply[kStatusCodeOffset] = code;
}

void DiskServer::fillStatusReplies()
{
    fillReply(statusOk, kStatusCodeOk, kStatusFlagOk);
    fillReply(statusNotLoaded, kStatusCodeNotLoaded, kStatusFlagNotLoaded);
    fillReply(statusWriteError, kStatusCodeWriteError, kStatusFlagWriteError);
    fillReply(statusReadError, kStatusCodeReadError, kStatusFlagReadError);

    // Byte 0 is the 30 the H89 expects. The rest must not be whatever memory held: a zero status
    // code would read as success, so it carries 30 ("unit not available") too.
    std::memset(statusUnknownUnit, 0, kStatusReplyStorage);
    statusUnknownUnit[kStatusByteCountOffset] = kStatusCodeUnknownUnit;
    statusUnknownUnit[kStatusCodeOffset] = kStatusCodeUnknownUnit;
}
