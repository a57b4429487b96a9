// Set-up of the process itself: the file-size limit's signal, turned into an ordinary write error.
#include "app/process_setup.h"

#include <csignal>

void ignoreFileSizeSignal()
{
#ifdef SIGXFSZ
    // A save that crosses a file-size limit (ulimit -f) would otherwise be killed by SIGXFSZ,
    // taking every loaded drive and all the H89 wrote into them with it. Ignored, the signal
    // becomes a write that fails: the save reports it, the old file stays as it was and the
    // drives stay loaded.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}
