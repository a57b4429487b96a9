// A FIFO that nobody is at the other end of, for tests that a load or a log file refuses it
// without waiting on it.
#pragma once

#include <QString>

#include <sys/types.h>

// Opening the FIFO for reading would block until a writer comes, and a test that blocks never
// ends. So a small process of its own comes after a few seconds, and from then on keeps opening
// the FIFO for writing and closing it again: a reader stuck in its open is let go and reads an
// empty file, and the test fails on that instead of hanging.
//
// A writer stuck in its open (a log file) is let go the same way by a process that opens the FIFO
// for reading and keeps reading whatever comes, so that the writer never blocks on a full FIFO
// nor dies of a closed one, and the test fails on what it wrote instead.
class UnwrittenFifo
{
public:
    // Who the test expects to find the FIFO and wait in its open.
    enum class Opener { Reader, Writer };

    explicit UnwrittenFifo(const QString &path, Opener waiting = Opener::Reader);
    ~UnwrittenFifo();

    UnwrittenFifo(const UnwrittenFifo &) = delete;
    UnwrittenFifo &operator=(const UnwrittenFifo &) = delete;

    // The FIFO exists and its releasing process runs.
    bool made() const { return releaser > 0; }

private:
    QString path;
    pid_t releaser = -1;
};
