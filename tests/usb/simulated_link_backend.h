// The D2XX calls over the simulated FT232, for the link benchmark and the tests that run the
// window over the chip: the program's D2XX layer, with the time each status query holds the
// caller (the window's thread) recorded, and the link clock the steady clock or the chip's own.
#pragma once

#include <QtGlobal>

#include <functional>

namespace ftdi {
class D2xxOverTransport;
}

namespace simulatedlink {

// The driver the ten calls go to from now on; null: none (every call then fails).
void install(ftdi::D2xxOverTransport *driver);

// What linkClockMs() reads from now on; empty: the steady clock.
void useLinkClock(std::function<qint64()> clockMs);

// How many FT_Read calls have begun, on any thread: a test's far end waits for the window's read
// to be under way before it moves the chip's clock.
long readsBegun();

struct QueryTimes
{
    long queries = 0;
    double longestMs = 0;
    // Queries that held the caller longer than this bound, and how many.
    double boundMs = 0;
    long longerThanBound = 0;
    // Longer than the bound and 1 ms: more than a timed wait's wake-up takes.
    long longerThanBoundAndMs = 0;
};

// The status queries since the last call, the longest of them, and how many took longer than
// `boundMs` from now on.
QueryTimes takeQueryTimes(double boundMs = 0);

} // namespace simulatedlink
