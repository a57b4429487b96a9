// The clock of the USB link: every time limit the disk server keeps on the link (how long a
// write's sector data may take, how late a command's last bytes may come, how long the link must
// stay quiet) is measured on it.
//
// It belongs to the driver backend, chosen at link time with it: the program's backend reads the
// steady clock; the tests' scripted device keeps a clock of its own that moves only when the
// H89's side waits, so the limits are checked exactly and no test sleeps.
#pragma once

#include <QtGlobal>

// Milliseconds on a monotonic clock; only differences between two readings mean anything.
qint64 linkClockMs();
