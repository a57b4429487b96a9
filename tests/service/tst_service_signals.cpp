// The stop and reopen signals reach the event loop as Qt signals, from whichever thread the
// kernel hands them to, and the default actions come back once the watch is gone.
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <thread>

#include "service/service_signals.h"

class ServiceSignalsTest : public QObject
{
    Q_OBJECT

private slots:
    void signalReachesEventLoop_data();
    void signalReachesEventLoop();
    void burstOfSignals();
    void signalBeforeTheWatch();
    void defaultActionsBack();
};

void ServiceSignalsTest::signalReachesEventLoop_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("fromOtherThread");
    QTest::newRow("SIGTERM") << int(SIGTERM) << true << false;
    QTest::newRow("SIGINT") << int(SIGINT) << true << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false << false;
    // The reader and journal threads may be the ones a signal for the process lands on.
    QTest::newRow("SIGTERM on another thread") << int(SIGTERM) << true << true;
    QTest::newRow("SIGHUP on another thread") << int(SIGHUP) << false << true;
}

void ServiceSignalsTest::signalReachesEventLoop()
{
    QFETCH(int, number);
    QFETCH(bool, stop);
    QFETCH(bool, fromOtherThread);

    ServiceSignals watch;
    QVERIFY2(watch.isWatching(), qPrintable(watch.error()));
    QSignalSpy stops(&watch, &ServiceSignals::stopAsked);
    QSignalSpy reopens(&watch, &ServiceSignals::reopenAsked);
    QVERIFY(stops.isValid());
    QVERIFY(reopens.isValid());

    if (fromOtherThread) {
        std::thread sender([number] { pthread_kill(pthread_self(), number); });
        sender.join();
    } else {
        QCOMPARE(::raise(number), 0);
    }
    // Nothing happens inside the handler: the signal is seen only once the event loop runs.
    QCOMPARE(stops.count() + reopens.count(), 0);
    QTRY_COMPARE(stops.count() + reopens.count(), 1);
    if (stop) {
        QCOMPARE(stops.count(), 1);
        QCOMPARE(stops.first().first().toInt(), number);
    } else {
        QCOMPARE(reopens.count(), 1);
    }
}

void ServiceSignalsTest::burstOfSignals()
{
    ServiceSignals watch;
    QSignalSpy stops(&watch, &ServiceSignals::stopAsked);
    QSignalSpy reopens(&watch, &ServiceSignals::reopenAsked);
    // logrotate and a service manager may send several before the loop looks: none is lost.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(::raise(SIGHUP), 0);
    QCOMPARE(::raise(SIGTERM), 0);
    QTRY_COMPARE(stops.count(), 1);
    QCOMPARE(reopens.count(), 3);
}

void ServiceSignalsTest::signalBeforeTheWatch()
{
    // Caught before there is an application object to watch with: the stop waits for the watch.
    catchServiceSignals();
    QCOMPARE(::raise(SIGTERM), 0);
    QCOMPARE(::raise(SIGHUP), 0);
    ServiceSignals watch;
    QVERIFY2(watch.isWatching(), qPrintable(watch.error()));
    QSignalSpy stops(&watch, &ServiceSignals::stopAsked);
    QSignalSpy reopens(&watch, &ServiceSignals::reopenAsked);
    QTRY_COMPARE(stops.count(), 1);
    QCOMPARE(stops.first().first().toInt(), int(SIGTERM));
    QCOMPARE(reopens.count(), 1);
}

void ServiceSignalsTest::defaultActionsBack()
{
    {
        ServiceSignals watch;
        QVERIFY(watch.isWatching());
    }
    struct sigaction action = {};
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        QCOMPARE(::sigaction(number, nullptr, &action), 0);
        QVERIFY2(action.sa_handler == SIG_DFL, qPrintable(QString::number(number)));
    }
}

QTEST_GUILESS_MAIN(ServiceSignalsTest)
#include "tst_service_signals.moc"
