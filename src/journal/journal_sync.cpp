#include "journal/journal_sync.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <pthread.h>
#include <unistd.h>

bool retryingSync(int (*call)(int), int fd)
{
    int result;
    do
        result = call(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

JournalSync::JournalSync(SyncFunction data, SyncFunction folder, Rounds rounds)
    : syncData(data ? std::move(data) : [](int fd) { return retryingSync(::fdatasync, fd); }),
      syncFolder(folder ? std::move(folder) : [](int fd) { return retryingSync(::fsync, fd); })
{
    if (rounds == Rounds::Background)
        thread = std::thread(&JournalSync::run, this);
}

JournalSync::~JournalSync()
{
    {
        std::lock_guard<std::mutex> lock(syncMutex);
        stopping = true;
    }
    syncChanged.notify_all();
    if (thread.joinable())
        thread.join();
    else
        syncRound();
}

bool JournalSync::markDirty(int fd, int folderFd, quint64 *mark)
{
    std::lock_guard<std::mutex> lock(syncMutex);
    const bool wasIdle = pending.empty();
    auto entry = pending.emplace(fd, folderFd).first;
    if (folderFd >= 0)
        entry->second = folderFd;
    const quint64 number = ++marks[fd].marked;
    if (mark)
        *mark = number;
    const bool ok = failed.erase(fd) == 0;
    // The thread waits for work only while nothing is pending; waking it for every write would
    // cost a system call in every exchange.
    if (wasIdle)
        syncChanged.notify_all();
    return ok;
}

quint64 JournalSync::syncedMark(int fd)
{
    std::lock_guard<std::mutex> lock(syncMutex);
    const auto found = marks.find(fd);
    return found == marks.end() ? 0 : found->second.synced;
}

void JournalSync::syncedByOwner(int fd)
{
    std::lock_guard<std::mutex> lock(syncMutex);
    Marks &of = marks[fd];
    of.synced = of.marked;
}

bool JournalSync::forget(int fd)
{
    std::unique_lock<std::mutex> lock(syncMutex);
    pending.erase(fd);
    syncChanged.wait(lock, [&] { return inFlight.count(fd) == 0; });
    // Only after the round that held it is over: a failure it ends with must not stay behind for
    // the next file that gets this descriptor number.
    const bool ok = failed.erase(fd) == 0;
    marks.erase(fd);
    return ok;
}

void JournalSync::syncRound()
{
    std::unique_lock<std::mutex> lock(syncMutex);
    runRound(lock);
}

void JournalSync::runRound(std::unique_lock<std::mutex> &lock)
{
    std::map<int, int> round;
    round.swap(pending);
    // What each descriptor's sync covers: the writes marked before it starts.
    std::map<int, quint64> covered;
    for (const auto &entry : round) {
        inFlight.insert(entry.first);
        covered[entry.first] = marks[entry.first].marked;
    }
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
    for (const auto &[fd, mark] : covered) {
        // forget() waits for the round, so every descriptor of it still has its marks.
        if (failures.count(fd) == 0)
            marks[fd].synced = std::max(marks[fd].synced, mark);
    }
    syncChanged.notify_all();
}

void JournalSync::run()
{
    pthread_setname_np(pthread_self(), "dorvane journal");
    std::unique_lock<std::mutex> lock(syncMutex);
    for (;;) {
        syncChanged.wait(lock, [&] { return stopping || !pending.empty(); });
        if (pending.empty())
            return; // stopping, and nothing left to sync

        runRound(lock);
        if (!stopping)
            syncChanged.wait_for(lock, std::chrono::milliseconds(kSyncPacingMs),
                                 [&] { return stopping; });
    }
}
