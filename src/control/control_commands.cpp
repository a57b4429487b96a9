/*
 * Names the blank image sizes; a name's index is the size number.
 */
#include "control/control_commands.h"

const char *const kBlankSizeNames[kBlankSizes] = {"ss40", "ds40", "ss80", "ds80"};
