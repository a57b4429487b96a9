// Set-up of the process itself, done once before the window serves anything: the file-size
// limit's signal, turned into an ordinary write error.
#pragma once

// Ignores SIGXFSZ for the whole program; nothing where the system has no such signal.
void ignoreFileSizeSignal();
