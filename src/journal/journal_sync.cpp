#include "journal/journal_sync.h"

#include <cerrno>
#include <chrono>

#include <unistd.h>

bool retryingSync(int (*call)(int), int fd)
{
    int result;
    do
        result = call(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

JournalSync::JournalSync(SyncFunction data, SyncFunction folder)
    : syncData(data ? std::move(data) : [](int fd) { return retryingSync(::fdatasync, fd); }),
      syncFolder(folder ? std::move(folder) : [](int fd) { return retryingSync(::fsync, fd); }),
      thread(&JournalSync::run, this)
{
}

JournalSync::~JournalSync()
{
    {
        std::lock_guard<std::mutex> lock(syncMutex);
        stopping = true;
    }
    syncChanged.notify_all();
    thread.join();
}

bool JournalSync::markDirty(int fd, int folderFd)
{
    std::lock_guard<std::mutex> lock(syncMutex);
    const bool wasIdle = pending.empty();
    auto entry = pending.emplace(fd, folderFd).first;
    if (folderFd >= 0)
        entry->second = folderFd;
    const bool ok = failed.erase(fd) == 0;
    // The thread waits for work only while nothing is pending; waking it for every write would
    // cost a system call in every exchange.
    if (wasIdle)
        syncChanged.notify_all();
    return ok;
}

void JournalSync::forget(int fd)
{
    std::unique_lock<std::mutex> lock(syncMutex);
    pending.erase(fd);
    syncChanged.wait(lock, [&] { return inFlight.count(fd) == 0; });
    // Only after the round that held it is over: a failure it ends with must not stay behind for
    // the next file that gets this descriptor number.
    failed.erase(fd);
}

void JournalSync::run()
{
    std::unique_lock<std::mutex> lock(syncMutex);
    for (;;) {
        syncChanged.wait(lock, [&] { return stopping || !pending.empty(); });
        if (pending.empty())
            return; // stopping, and nothing left to sync

        std::map<int, int> round;
        round.swap(pending);
        for (const auto &entry : round)
            inFlight.insert(entry.first);
        lock.unlock();

        std::set<int> failures;
        for (const auto &[fd, folderFd] : round) {
            bool ok = syncData(fd);
            if (folderFd >= 0)
                ok = syncFolder(folderFd) && ok;
            if (!ok)
                failures.insert(fd);
        }

        lock.lock();
        inFlight.clear();
        failed.insert(failures.begin(), failures.end());
        syncChanged.notify_all();
        if (!stopping)
            syncChanged.wait_for(lock, std::chrono::milliseconds(kSyncPacingMs),
                                 [&] { return stopping; });
    }
}
