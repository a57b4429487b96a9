// A state folder of the benchmark's own, so that what a run makes there (the write journals of the
// disks it writes, a session) never reaches the user's: the benchmarks are run by hand, outside
// the test suite's environment, and beside a Dorvane that serves a real H89.
#pragma once

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

// Points XDG_STATE_HOME at a new temporary folder for as long as it lives. Made first in main(),
// before anything of the program's asks for its state folder.
class OwnStateFolder
{
public:
    OwnStateFolder()
    {
        if (folder.isValid())
            qputenv("XDG_STATE_HOME", QFile::encodeName(folder.path()));
    }
    bool isValid() const { return folder.isValid(); }

private:
    QTemporaryDir folder;
};
