// The D2XX calls of the link benchmark: the program's D2XX layer over the simulated FT232, with
// the time each status query holds the caller (the window's thread) recorded.
#pragma once

namespace ftdi {
class D2xxOverTransport;
}

namespace simulatedlink {

// The driver the nine calls go to from now on; null: none (every call then fails).
void install(ftdi::D2xxOverTransport *driver);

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
