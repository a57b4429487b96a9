// The icon of Dorvane's window: the 5.25-inch disk of src/app/icons/dorvane.svg.
#pragma once

#include <QIcon>

// One picture per size, compiled into the program so that the window has its icon whether
// Dorvane is installed or run from the build folder.
QIcon dorvaneIcon();
