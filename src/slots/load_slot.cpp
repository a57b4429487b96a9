// Loading a drive slot from an H8D file chosen by the operator.
#include "app/dorvane.h"

void Dorvane::loadimage(int)
{
    // Filled in with the drive-slot subsystem.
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
