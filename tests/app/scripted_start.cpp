// Linked with the program's own main() in place of the libftdi backend: the scripted device
// stands in for the USB link, and an H89 played from the environment sends its commands once the
// program has opened the device. When the H89 is done (or no device was opened), what the window
// shows and every byte the program sent go to a report file, and the program is told to quit.
//
//   DORVANE_TEST_REPORT   the report file; without it nothing here happens
//   DORVANE_TEST_DEVICES  the serial numbers of the attached devices, comma-separated
//   DORVANE_TEST_H89      the H89's commands, ';'-separated: "r UNIT SECTOR BYTES" reads,
//                         "w UNIT SECTOR FILL" writes a sector whose bytes count up from FILL,
//                         "c CODE UNIT" sends a command of any other code,
//                         "z MS" lets MS milliseconds of real time pass,
//                         "s" writes the report and waits until the file named as the report
//                         with ".go" added exists (then removes it and goes on),
//                         "b" blocks the window's thread for DORVANE_TEST_BLOCK_WINDOW_MS
//                         (1000 when unset) and plays the commands after it, up to the next
//                         other step, from the blocked thread, each once the one before is
//                         answered or the block is over,
//                         "u ID" pulls the cable of device ID (its place in DORVANE_TEST_DEVICES)
//                         and waits until the program has let the device go,
//                         "p SERIAL" plugs a device in (the one unplugged with that serial
//                         comes back), open or not; the next command waits until it is open
//   DORVANE_TEST_UNPACED  when set, each run of commands and pauses is played from a thread of
//                         the H89's own, each command as soon as the program has served the last,
//                         while the window's thread goes on with what it is asked meanwhile (the
//                         control socket's requests)
//   DORVANE_TEST_DIALOGS_WAIT  when set, a question waits for an answer as in a window, and
//                         the file named as the report with ".question" added is made once
//                         one is open
//   DORVANE_TEST_STOP_IN_START  when set, the program sends itself SIGTERM while its application
//                         object is being made, long before its drives are loaded
//   DORVANE_TEST_STAY     when set, the program is not told to quit once the H89 is done: the
//                         report is written and the program serves on until something else ends
//                         it (a signal)
//
// Report lines: "open N" per open device, "status TEXT" for the device line, "slotN" and the
// slot's five fields separated by '|', and "write HEX" per transmit, in order. After a block,
// also "command TEXT" for the command field and, per command played while blocked, "held
// answered" or "held unanswered" (the block was over before the program had served it). When the
// program ends, after its window is gone, the file named as the report with ".end" added gets "end
// open N" per device still open, or "end closed".
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <thread>

#include "app/dorvane.h"
#include "form/operator_dialogs.h"
#include "h89_packets.h"
#include "scripted_device.h"

namespace {

struct Step
{
    enum Kind {
        Command,
        Pause,
        Report,
        Block,
        Unplug,
        Plug,
    };
    Kind kind = Command;
    int pauseMs = 0;
    QByteArray command;
    // Unplug's device id; Plug's serial.
    int device = 0;
    QByteArray serial;
    // For a write: the sector data, sent only on the acknowledgement, as the H89 does.
    QByteArray data;
};

QList<Step> steps;
int nextStep = 0;
bool dataSent = false;
qint64 pauseEndMs = -1;
bool waitingForGo = false;
bool reported = false;
// A cable was pulled and the program has not let the device go yet; a device was plugged in
// and the program has not opened one yet.
bool awaitingLoss = false;
bool awaitingOpen = false;
// The count of commands the program had served when the last command was sent; -1 when that
// one is served and the window has heard of it.
qint64 servedBefore = -1;
// The "held" lines of the blocks so far; empty when the script has none.
QByteArray heldLines;
QElapsedTimer realClock;
// The H89's own thread (DORVANE_TEST_UNPACED), and whether it has played its run.
std::thread aside;
std::atomic<bool> asideDone{false};

QList<Step> readScript(const QString &script)
{
    QList<Step> parsed;
    for (const QString &item : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList words = item.simplified().split(QLatin1Char(' '));
        const auto number = [&words](int i) { return words.value(i).toInt(); };
        Step step;
        if (words[0] == QLatin1String("r")) {
            step.command = H89Packets::command(3, number(2), number(3), number(1));
        } else if (words[0] == QLatin1String("w")) {
            step.command = H89Packets::command(2, number(2), 256, number(1));
            step.data = H89Packets::sectorPacket(char(number(3)));
        } else if (words[0] == QLatin1String("c")) {
            step.command = H89Packets::command(number(1), 0, 0, number(2));
        } else if (words[0] == QLatin1String("z")) {
            step.kind = Step::Pause;
            step.pauseMs = number(1);
        } else if (words[0] == QLatin1String("s")) {
            step.kind = Step::Report;
        } else if (words[0] == QLatin1String("b")) {
            step.kind = Step::Block;
        } else if (words[0] == QLatin1String("u")) {
            step.kind = Step::Unplug;
            step.device = number(1);
        } else if (words[0] == QLatin1String("p")) {
            step.kind = Step::Plug;
            step.serial = words.value(1).toLatin1();
        } else {
            continue;
        }
        parsed.append(step);
    }
    return parsed;
}

Dorvane *findWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<Dorvane *>(widget))
            return window;
    }
    return nullptr;
}

// The report is put in place whole: a test waits for the file to appear and reads it at once, so
// it must never see it half written.
void report(const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the report %s", qPrintable(path));
    QByteArray text;
    for (int i = 0; i < 64; ++i) {
        if (ScriptedDevice::isOpen(i))
            text += "open " + QByteArray::number(i) + '\n';
    }
    if (Dorvane *window = findWindow()) {
        text += "status " + window->form->openStatusEdit->text().toUtf8() + '\n';
        for (int slot = 0; slot < kDriveSlots; ++slot) {
            const QStringList fields = {
                window->lineEditDiskLabel[slot]->text(), window->imageEdit[slot]->text(),
                window->lineEditDiskSize[slot]->text(), window->lineEditSPT[slot]->text(),
                window->lineEditVolNum[slot]->text()};
            text += "slot" + QByteArray::number(slot) + ' ' +
                    fields.join(QLatin1Char('|')).toUtf8() + '\n';
        }
    }
    if (!heldLines.isEmpty()) {
        if (Dorvane *window = findWindow())
            text += "command " + window->form->commandEdit->text().toUtf8() + '\n';
        text += heldLines;
    }
    for (const QByteArray &write : ScriptedDevice::writes())
        text += "write " + write.toHex() + '\n';
    file.write(text);
    if (!file.commit())
        qFatal("cannot write the report %s", qPrintable(path));
}

// The window's thread held, its event loop not running, as a lock wait, a save to a slow disk or a
// file dialog's folder read would hold it; meanwhile the commands after the block are played
// from here. The program's serving thread is to answer them all the same.
void block(Dorvane &window)
{
    const int blockMs = qEnvironmentVariableIsSet("DORVANE_TEST_BLOCK_WINDOW_MS")
                            ? qEnvironmentVariableIntValue("DORVANE_TEST_BLOCK_WINDOW_MS")
                            : 1000;
    QElapsedTimer held;
    held.start();
    while (nextStep < steps.size() && steps[nextStep].kind == Step::Command) {
        const Step &step = steps[nextStep++];
        dataSent = false;
        const qint64 before = window.server.commandsServed;
        ScriptedDevice::arrive(step.command);
        while (window.server.commandsServed <= before && held.elapsed() < blockMs)
            QThread::usleep(100);
        if (window.server.commandsServed > before) {
            heldLines += "held answered\n";
        } else {
            heldLines += "held unanswered\n";
            // Served once the window's thread runs again, if ever: the tick waits for it.
            servedBefore = before;
            return;
        }
    }
    while (held.elapsed() < blockMs)
        QThread::msleep(1);
    // The next step waits until the window has heard of what was served meanwhile.
    servedBefore = window.server.commandsServed - 1;
}

// From the H89's own thread: the commands and pauses from nextStep on, up to the next other step,
// each command once the program has served the one before.
void playAside(std::atomic<qint64> *served)
{
    while (nextStep < steps.size() &&
           (steps[nextStep].kind == Step::Command || steps[nextStep].kind == Step::Pause)) {
        const Step &step = steps[nextStep++];
        if (step.kind == Step::Pause) {
            QThread::msleep(ulong(step.pauseMs));
            continue;
        }
        dataSent = false;
        const qint64 before = *served;
        ScriptedDevice::arrive(step.command);
        while (*served <= before && ScriptedDevice::openDevices() > 0)
            QThread::usleep(100);
    }
    asideDone = true;
}

// One look per idle turn of the event loop: a command is sent when the one before has been taken
// and served, and what the window is to show of it has reached the window (it is served on a
// thread of its own, which tells the window's thread in a notice).
void tick(const QString &reportPath)
{
    if (aside.joinable()) {
        if (!asideDone)
            return;
        aside.join();
    }
    if (ScriptedDevice::pending() > 0)
        return;
    if (servedBefore >= 0) {
        Dorvane *window = findWindow();
        if (window &&
            (window->server.commandsServed <= servedBefore || window->server.noticePending()))
            return;
        servedBefore = -1;
    }
    if (pauseEndMs >= 0) {
        if (realClock.elapsed() < pauseEndMs)
            return;
        pauseEndMs = -1;
    }
    if (awaitingLoss) {
        Dorvane *window = findWindow();
        if (window && window->link.deviceOpen)
            return;
        awaitingLoss = false;
    }
    if (awaitingOpen) {
        if (ScriptedDevice::openDevices() == 0)
            return;
        awaitingOpen = false;
    }
    if (waitingForGo) {
        const QString go = reportPath + QStringLiteral(".go");
        if (!QFile::exists(go))
            return;
        QFile::remove(go);
        waitingForGo = false;
    }
    if (nextStep < steps.size() &&
        (ScriptedDevice::openDevices() > 0 || steps[nextStep].kind == Step::Plug)) {
        const Step &step = steps[nextStep++];
        if (step.kind == Step::Unplug) {
            ScriptedDevice::unplug(step.device);
            awaitingLoss = true;
        } else if (step.kind == Step::Plug) {
            ScriptedDevice::plug(step.serial);
            awaitingOpen = true;
        } else if (step.kind == Step::Pause) {
            pauseEndMs = realClock.elapsed() + step.pauseMs;
        } else if (step.kind == Step::Report) {
            report(reportPath);
            waitingForGo = true;
        } else if (step.kind == Step::Block) {
            if (Dorvane *window = findWindow())
                block(*window);
        } else if (qEnvironmentVariableIsSet("DORVANE_TEST_UNPACED")) {
            --nextStep;
            if (Dorvane *window = findWindow()) {
                asideDone = false;
                aside = std::thread(playAside, &window->server.commandsServed);
            }
        } else {
            dataSent = false;
            if (Dorvane *window = findWindow())
                servedBefore = window->server.commandsServed;
            ScriptedDevice::arrive(step.command);
        }
        return;
    }
    if (qEnvironmentVariableIsSet("DORVANE_TEST_STAY")) {
        if (!reported)
            report(reportPath);
        reported = true;
        return;
    }
    report(reportPath);
    QCoreApplication::quit();
}

// Run by the application object's destructor, after the window is gone.
void reportEnd()
{
    // The device is closed by now, which ends the H89's own thread.
    if (aside.joinable())
        aside.join();
    QFile file(qEnvironmentVariable("DORVANE_TEST_REPORT") + QStringLiteral(".end"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QByteArray text;
    for (int i = 0; i < 64; ++i) {
        if (ScriptedDevice::isOpen(i))
            text += "end open " + QByteArray::number(i) + '\n';
    }
    file.write(text.isEmpty() ? QByteArray("end closed\n") : text);
}

void start()
{
    const QString reportPath = qEnvironmentVariable("DORVANE_TEST_REPORT");
    // The command line is read under an application object of its own first; the H89 waits for
    // the GUI application.
    if (reportPath.isEmpty() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;

    if (qEnvironmentVariableIsSet("DORVANE_TEST_STOP_IN_START"))
        ::raise(SIGTERM);

    ScriptedDevice::reset();
    QList<QByteArray> serials;
    for (const QString &serial :
         qEnvironmentVariable("DORVANE_TEST_DEVICES").split(QLatin1Char(','), Qt::SkipEmptyParts))
        serials.append(serial.toLatin1());
    ScriptedDevice::setSerialNumbers(serials);
    // The thread serving the H89 sleeps on the notice; without it, it would look every 20 ms of
    // the device's clock, which moves only when looked at, so it would spin.
    ScriptedDevice::offerEventNotification(true);
    steps = readScript(qEnvironmentVariable("DORVANE_TEST_H89"));
    realClock.start();
    qAddPostRoutine(reportEnd);
    ScriptedDevice::onWrite([](const QByteArray &bytes) {
        if (nextStep == 0)
            return;
        const Step &step = steps[nextStep - 1];
        if (!step.data.isEmpty() && !dataSent && bytes == H89Packets::statusOk()) {
            dataSent = true;
            ScriptedDevice::arrive(step.data);
        }
    });

    if (qEnvironmentVariableIsSet("DORVANE_TEST_DIALOGS_WAIT")) {
        setDialogsWaitOffscreen(true);
        // Looks from inside the question's own event loop, which is the first to run when the
        // question comes at start.
        auto *look = new QTimer(QCoreApplication::instance());
        QObject::connect(look, &QTimer::timeout, [reportPath] {
            QFile marker(reportPath + QStringLiteral(".question"));
            if (QApplication::activeModalWidget() && !marker.exists())
                marker.open(QIODevice::WriteOnly);
        });
        look->start(10);
    }

    // Starts turning once the event loop runs, that is after the program's start-up is done.
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [reportPath] { tick(reportPath); });
    timer->start(0);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(start)
