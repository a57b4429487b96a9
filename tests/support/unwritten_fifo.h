// A FIFO that nobody writes to, for tests that a load refuses it without waiting on it.
#pragma once

#include <QString>

#include <sys/types.h>

// Opening the FIFO for reading would block until a writer comes, and a test that blocks never
// ends. So a small process of its own comes after a few seconds, and from then on keeps opening
// the FIFO for writing and closing it again: a reader stuck in its open is let go and reads an
// empty file, and the test fails on that instead of hanging.
class UnwrittenFifo
{
public:
    explicit UnwrittenFifo(const QString &path);
    ~UnwrittenFifo();

    UnwrittenFifo(const UnwrittenFifo &) = delete;
    UnwrittenFifo &operator=(const UnwrittenFifo &) = delete;

    // The FIFO exists and its releasing process runs.
    bool made() const { return releaser > 0; }

private:
    QString path;
    pid_t releaser = -1;
};
