// The journals' background sync, with the sync calls replaced by recorders: a written journal is
// synced on the thread, without the writer waiting for it; a descriptor is never synced once its
// owner has been told it may close it; a failed sync is reported to the writer once; a write
// counts as synced only once a round that started after it has completed.
#include <QTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "journal/journal_sync.h"

namespace {

using namespace std::chrono_literals;

// Long enough for any round of syncs on a loaded machine; a test that waits this long has failed.
constexpr auto kDeadline = 5s;

// Stands in for fdatasync and fsync. Guarded by its own mutex: the sync thread calls it while the
// test thread looks at what it recorded.
class Recorder
{
public:
    bool syncData(int fd) { return record(fd, dataSyncs); }
    bool syncFolder(int fd) { return record(fd, folderSyncs); }

    // Until open() is called, syncs wait here (up to the deadline, which they note).
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = true;
        }
        changed.notify_all();
    }
    void failWith(bool fail)
    {
        std::lock_guard<std::mutex> lock(mutex);
        failing = fail;
    }

    // Waits until `fd` was synced `times` times in all.
    bool waitForDataSyncs(int fd, int times)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return count(dataSyncs, fd) >= times; });
    }
    bool waitForSyncEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return entered > 0; });
    }
    int dataSyncsOf(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count(dataSyncs, fd);
    }
    int folderSyncsOf(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count(folderSyncs, fd);
    }
    int finished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    bool gateTimedOut()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return timedOut;
    }

private:
    bool record(int fd, std::vector<int> &list)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        if (!changed.wait_for(lock, kDeadline, [&] { return gateOpen; }))
            timedOut = true;
        list.push_back(fd);
        ++done;
        changed.notify_all();
        return !failing;
    }
    static int count(const std::vector<int> &list, int fd)
    {
        return int(std::count(list.begin(), list.end(), fd));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> dataSyncs;
    std::vector<int> folderSyncs;
    bool gateOpen = true;
    bool failing = false;
    bool timedOut = false;
    int entered = 0;
    int done = 0;
};

} // namespace

class TestJournalSync : public QObject
{
    Q_OBJECT

private slots:
    void writtenJournalIsSyncedWithoutTheWriterWaiting();
    void forgetWaitsForARunningSync();
    void failedSyncIsReportedOnce();
    void writeCountsAsSyncedOnlyAfterARoundThatCoversIt();
    void pendingSyncsRunBeforeTheThreadStops();
};

void TestJournalSync::writtenJournalIsSyncedWithoutTheWriterWaiting()
{
    Recorder recorder;
    JournalSync sync([&](int fd) { return recorder.syncData(fd); },
                     [&](int fd) { return recorder.syncFolder(fd); });
    recorder.close();
    // Returns while the sync it asked for cannot finish: the writer never waits for the disk.
    QVERIFY(sync.markDirty(7, 70));
    QVERIFY(recorder.waitForSyncEntered());
    QCOMPARE(recorder.finished(), 0);
    // More writes while the round runs belong to the next round.
    QVERIFY(sync.markDirty(7));
    QVERIFY(sync.markDirty(7));
    recorder.open();
    QVERIFY(recorder.waitForDataSyncs(7, 2));
    QVERIFY(!recorder.gateTimedOut());
    // The folder is synced with the journal's first round only: its entry is made once.
    QCOMPARE(recorder.folderSyncsOf(70), 1);
}

void TestJournalSync::forgetWaitsForARunningSync()
{
    Recorder recorder;
    JournalSync sync([&](int fd) { return recorder.syncData(fd); },
                     [&](int fd) { return recorder.syncFolder(fd); });
    recorder.close();
    QVERIFY(sync.markDirty(5));
    QVERIFY(recorder.waitForSyncEntered());

    std::mutex mutex;
    std::condition_variable returned;
    bool forgotten = false;
    int finishedWhenForgotten = -1;
    std::thread owner([&] {
        sync.forget(5);
        std::lock_guard<std::mutex> lock(mutex);
        forgotten = true;
        finishedWhenForgotten = recorder.finished();
        returned.notify_all();
    });
    // forget must not return while the sync of its descriptor runs: the owner would close it, and
    // the number could be another file's by the time fdatasync uses it. Give a wrong forget time
    // to return before the sync is let go.
    {
        std::unique_lock<std::mutex> lock(mutex);
        returned.wait_for(lock, 100ms, [&] { return forgotten; });
    }
    recorder.open();
    owner.join();
    QCOMPARE(finishedWhenForgotten, 1);

    // Nothing forgotten is synced again, however long the thread runs.
    QVERIFY(sync.markDirty(6));
    QVERIFY(recorder.waitForDataSyncs(6, 1));
    QCOMPARE(recorder.dataSyncsOf(5), 1);
}

void TestJournalSync::failedSyncIsReportedOnce()
{
    Recorder recorder;
    JournalSync sync([&](int fd) { return recorder.syncData(fd); },
                     [&](int fd) { return recorder.syncFolder(fd); });
    recorder.failWith(true);
    // A round is over once the next one has synced something: rounds follow each other.
    const auto roundOver = [&](int round) {
        sync.markDirty(100 + round);
        return recorder.waitForDataSyncs(100 + round, 1);
    };
    QVERIFY(sync.markDirty(3));
    QVERIFY(recorder.waitForDataSyncs(3, 1));
    QVERIFY(roundOver(1));
    recorder.failWith(false);
    QVERIFY(!sync.markDirty(3));
    QVERIFY(recorder.waitForDataSyncs(3, 2));
    QVERIFY(roundOver(2));
    QVERIFY(sync.markDirty(3));
}

void TestJournalSync::writeCountsAsSyncedOnlyAfterARoundThatCoversIt()
{
    // The journal leaves a sector's slot alone once the sync of its last write is complete: a
    // write made while a round runs is not covered by it, and a failed round covers nothing.
    Recorder recorder;
    JournalSync sync([&](int fd) { return recorder.syncData(fd); },
                     [&](int fd) { return recorder.syncFolder(fd); });
    recorder.close();
    quint64 first = 0;
    quint64 second = 0;
    QVERIFY(sync.markDirty(8, -1, &first));
    QVERIFY(recorder.waitForSyncEntered());
    QVERIFY(sync.markDirty(8, -1, &second));
    QCOMPARE(first, quint64(1));
    QCOMPARE(second, quint64(2));
    QCOMPARE(sync.syncedMark(8), quint64(0)); // its sync runs, but is not over
    recorder.open();
    QTRY_COMPARE_WITH_TIMEOUT(sync.syncedMark(8), first, 5000);
    // The second write waits for the next round.
    QTRY_COMPARE_WITH_TIMEOUT(sync.syncedMark(8), second, 5000);

    recorder.failWith(true);
    QVERIFY(sync.markDirty(8));
    QVERIFY(recorder.waitForDataSyncs(8, 3));
    // Rounds follow each other: once another descriptor's later round ran, the failed one is over.
    recorder.failWith(false);
    QVERIFY(sync.markDirty(9));
    QVERIFY(recorder.waitForDataSyncs(9, 1));
    QCOMPARE(sync.syncedMark(8), second);
    // Never reported through a write: the owner hears of it when it lets the descriptor go.
    QVERIFY(!sync.forget(8));
    QVERIFY(sync.forget(9));
}

void TestJournalSync::pendingSyncsRunBeforeTheThreadStops()
{
    Recorder recorder;
    {
        JournalSync sync([&](int fd) { return recorder.syncData(fd); },
                         [&](int fd) { return recorder.syncFolder(fd); });
        QVERIFY(sync.markDirty(4, 40));
    }
    QCOMPARE(recorder.dataSyncsOf(4), 1);
    QCOMPARE(recorder.folderSyncsOf(40), 1);
}

QTEST_APPLESS_MAIN(TestJournalSync)
#include "tst_journal_sync.moc"
