// The check both the command and the sector data share once their packet is read.
#pragma once

#include "usb/ftd2xx.h"

// The H89 sends nothing behind a packet until it has the reply, so bytes behind it are a stream
// out of step; and a queue that could not be asked is not known to be in step. False, with one
// failure line, when the packet is not to be served: `uncheckedLine` takes the error (%ld),
// `bytesBehindLine` the count (%d). Each caller spells its lines out whole, so they can be found
// by what the log shows.
bool nothingBehindPacket(FT_STATUS behindStatus, DWORD behind, const char *uncheckedLine,
                         const char *bytesBehindLine);
