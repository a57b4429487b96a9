// Unloading a drive slot, after asking whether to save its image.
#include "app/dorvane.h"

void Dorvane::unloadimage(int)
{
    // Filled in with the drive-slot subsystem.
}

void Dorvane::unloadPC0()
{
    unloadimage(0);
}

void Dorvane::unloadPC1()
{
    unloadimage(1);
}

void Dorvane::unloadPC2()
{
    unloadimage(2);
}

void Dorvane::unloadPC3()
{
    unloadimage(3);
}
