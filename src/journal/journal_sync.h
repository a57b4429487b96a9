// JournalSync: the background thread that takes the journals' writes to stable storage.
//
// A journal write is a pwrite into the journal file's page cache, made inside the H89's exchange
// before its final reply: once it returns, a crash or kill of the program loses nothing.
// Surviving a power cut takes an fdatasync as well, which waits for the disk; that wait happens
// here, on a thread of its own, so no exchange ever waits for it. A journal written to is synced
// within kSyncPacingMs plus the time of one sync.
#pragma once

#include <QtGlobal>
#include <condition_variable>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// Rounds of syncs start at most this often, so that a burst of writes costs one sync per round
// rather than one per write, and a write waits at most this long (plus one sync) for its round.
constexpr int kSyncPacingMs = 200;

// Runs `call` (fdatasync or fsync) on `fd` again for as long as a signal interrupts it: a signal
// is no reason to leave a journal unsynced. True on success; otherwise errno says why.
bool retryingSync(int (*call)(int), int fd);

class JournalSync
{
public:
    // Takes one descriptor to stable storage; true on success. The defaults are fdatasync for a
    // journal's data and fsync for its folder (whose entry for a new journal must survive too).
    using SyncFunction = std::function<bool(int fd)>;

    // Background: rounds run on a thread of the object's own. OnRequest: no thread; a round runs
    // only in syncRound(), on its caller's thread, so that a test can place every completed sync
    // exactly among the writes.
    enum class Rounds { Background, OnRequest };

    explicit JournalSync(SyncFunction syncData = {}, SyncFunction syncFolder = {},
                         Rounds rounds = Rounds::Background);
    // Syncs what is still pending, then stops and joins the thread.
    ~JournalSync();

    JournalSync(const JournalSync &) = delete;
    JournalSync &operator=(const JournalSync &) = delete;

    // `fd` was written to and is to be synced in the next round; `folderFd`, when given, is the
    // folder holding it and is synced along with it once. False when an earlier sync of `fd`
    // failed (reported once: the failure is forgotten with this answer). `mark`, when given, gets
    // the number of this write of `fd` (1, 2, ...): it is on the disk once syncedMark(fd) reaches
    // it.
    bool markDirty(int fd, int folderFd = -1, quint64 *mark = nullptr);

    // The highest mark of `fd` that a completed sync took to the disk (every one below it too).
    quint64 syncedMark(int fd);
    // Every write of `fd` marked so far is on the disk: its owner synced it itself.
    void syncedByOwner(int fd);

    // Once this returns no sync of `fd` (or of the folder given with it) runs, and none will
    // until it is marked dirty again; its owner may then close it. Anything still pending for it
    // is the owner's to sync. False when a sync of `fd` failed that markDirty has not reported.
    bool forget(int fd);

    // Rounds::OnRequest: syncs what is pending now, on the caller's thread.
    void syncRound();

private:
    void run();
    // Takes what is pending, syncs it with `lock` released and takes the lock again.
    void runRound(std::unique_lock<std::mutex> &lock);

    const SyncFunction syncData;
    const SyncFunction syncFolder;

    // How far the writes of one descriptor got: marked by markDirty, and synced.
    struct Marks
    {
        quint64 marked = 0;
        quint64 synced = 0;
    };

    // Guards the pending and in-flight sets, the marks, the failures and the stop request, which
    // the writers (the window's thread) and the sync thread share. `syncChanged` is signalled when
    // something became pending, when a round ended, and on stop.
    std::mutex syncMutex;
    std::condition_variable syncChanged;
    std::map<int, int> pending; // journal fd -> folder fd to sync with it, or -1
    std::set<int> inFlight;     // fds whose sync is running now
    std::set<int> failed;       // fds whose last sync failed, until markDirty reports it
    std::map<int, Marks> marks; // journal fd -> its marks, until forget
    bool stopping = false;

    std::thread thread; // last: started once everything above exists
};
