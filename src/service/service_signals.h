// The signals a service manager, a terminal and logrotate send, turned into Qt signals on the
// main thread's event loop: SIGTERM and SIGINT ask Dorvane to end as a closed window does, SIGHUP
// to reopen its log file.
//
// A signal handler may run on any thread, between any two instructions, so it does no more than
// write the signal's number into a pipe; the read end is watched by a socket notifier, and all the
// work happens there, in the ordinary order of the event loop, never inside an exchange.
#pragma once

#include <QObject>

class QSocketNotifier;

// Installs the handlers now, before the application object (which the watch below needs) exists:
// from here on a stop or a reopen waits in the pipe for the watch, where without them the signal's
// default action would end the program in the middle of its start. Called first thing in main();
// the watch calls it itself when it has not been.
void catchServiceSignals();

class ServiceSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers, if catchServiceSignals() has not, and watches the pipe: what arrived
    // before is seen at the first turn of an event loop. When the pipe cannot be made,
    // isWatching() is false, error() says why, and the signals keep their default actions.
    explicit ServiceSignals(QObject *parent = nullptr);
    // Gives the signals their default actions back and closes the pipe.
    ~ServiceSignals() override;
    ServiceSignals(const ServiceSignals &) = delete;
    ServiceSignals &operator=(const ServiceSignals &) = delete;

    bool isWatching() const { return notifier != nullptr; }
    QString error() const { return failure; }

signals:
    // SIGTERM or SIGINT arrived; `signalNumber` says which.
    void stopAsked(int signalNumber);
    // SIGHUP arrived.
    void reopenAsked();

private:
    void readSignals();

    QSocketNotifier *notifier = nullptr;
    QString failure;
};
