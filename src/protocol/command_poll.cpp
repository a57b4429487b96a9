// The command poll: one look at the USB device per idle tick of the window.
#include "app/dorvane.h"

void Dorvane::timtic()
{
    getCommand();
}

void Dorvane::getCommand()
{
    if (!commandEnabled || !deviceOpen)
        return;
    // Reading and serving commands arrive with the disk-server protocol.
}
