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
};

// The status queries since the last call, and the longest of them.
QueryTimes takeQueryTimes();

} // namespace simulatedlink
