// Dorvane: serves H8D disk images on the PC to a Heath H89 over an FTDI USB link.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <functional>

#include "app/dorvane.h"
#include "app/options.h"
#include "app/window_commands.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "form/operator_dialogs.h"
#include "log/debug_output.h"
#include "protocol/server_thread.h"
#include "service/platform_start.h"
#include "service/service_signals.h"
#include "service/unattended_saves.h"
#include "web/web_server.h"

namespace {

// Chooses the platform the application object will start on; false (said on stderr) when the
// window has no display to go on.
bool choosePlatform(const Options &options)
{
    if (options.headless) {
        // The platform is chosen when the application object is made; offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!hasDisplay()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplayMessage()));
        return false;
    }
    return true;
}

void openLogFile(DebugOutput &debugOutput, const Options &options)
{
    QString error;
    if (!options.logFile.isEmpty() && !debugOutput.writeTo(options.logFile, &error))
        std::fprintf(stderr,
                     "dorvane: cannot write the log file %s (%s); the debug output goes to "
                     "standard error\n",
                     qPrintable(options.logFile), qPrintable(error));
}

void warnIfSignalsUnwatched(const ServiceSignals &serviceSignals)
{
    if (!serviceSignals.isWatching())
        qWarning("dorvane: SIGTERM, SIGINT and SIGHUP cannot be watched (%s); they end Dorvane "
                 "at once",
                 qPrintable(serviceSignals.error()));
}

// The web page and its API, when --http asks for them.
std::unique_ptr<WebServer> startWebServer(WindowCommands &commands, const Options &options)
{
    std::unique_ptr<WebServer> web;
    if (!options.http.isEmpty()) {
        QString error;
        web = std::make_unique<WebServer>(commands, options.imagesFolder);
        web->listen(*parseHttpListen(options.http, &error));
    }
    return web;
}

// A stop ends Dorvane through `stop` once `started`. A stop asked during the start (while a
// journal's question waits in its own event loop, the main one not having begun) ends the
// question and marks `stopAskedInStart`, and no later question of the start waits for anybody:
// the start goes on to its end, so that the writes a question restores are in their drives and
// saved with the others, and only then does Dorvane end. A reopen asks for a new log file.
void connectServiceSignals(ServiceSignals &serviceSignals, Dorvane &window, const bool &started,
                           bool &stopAskedInStart, const std::function<int()> &stop)
{
    QObject::connect(&serviceSignals, &ServiceSignals::stopAsked, &window,
                     [&started, &stopAskedInStart, stop] {
                         endDialogWaits();
                         if (started) {
                             QCoreApplication::exit(stop());
                             return;
                         }
                         stopAskedInStart = true;
                         // Ends the question's own event loop, the one that runs now.
                         QCoreApplication::exit(0);
                     });
    // logrotate moves the file away and asks for a new one.
    QObject::connect(&serviceSignals, &ServiceSignals::reopenAsked, &window,
                     [] { DebugOutput::reopenLogFile(); });
}

// Serves the control socket and the web page besides the window until the window is closed.
int serveUntilClosed(QApplication &app, Dorvane &window, const Options &options, bool &started)
{
    // Made once the start's loads are done: a request is served between the H89's commands from
    // here on, as the operator's clicks are.
    WindowCommands commands(window);
    ControlServer control(commands);
    control.listen();
    const std::unique_ptr<WebServer> web = startWebServer(commands, options);
    started = true;
    const int ended = app.exec();
    endWindow(window);
    return ended;
}

} // namespace

int main(int argc, char *argv[])
{
    // The client of a running Dorvane: no window, no display, none of the options below, and
    // the signals' default actions (an interrupt ends a watch).
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        QCoreApplication client(argc, argv);
        return runControlClient(QCoreApplication::arguments().mid(2));
    }
    // Before anything else: a service manager's stop may come at any moment of the start, and
    // the signal's default action would end the program with whatever it had begun half done.
    // What comes now is taken up once the start is done.
    catchServiceSignals();
    Options options;
    int exitCode = 0;
    if (!readCommandLine(argc, argv, options, exitCode))
        return exitCode;
    if (!choosePlatform(options))
        return kExitNoDisplay;

    const std::unique_ptr<QApplication> app = startApplication(argc, argv, kExitNoDisplay);
    // Wayland compositors find the window's icon and name through the desktop entry it names.
    QGuiApplication::setDesktopFileName(QStringLiteral("dorvane"));
    // Declared before the window, so the window's last lines are written after it is gone.
    DebugOutput debugOutput;
    DebugOutput::setBrief(options.brief);
    openLogFile(debugOutput, options);

    // In place before anything is served: from here on a stop ends as a closed window does.
    ServiceSignals serviceSignals;
    warnIfSignalsUnwatched(serviceSignals);

    // About 800 KB, almost all of it the transfer buffer; the build reserves a stack that holds it.
    Dorvane window;
    configureWindow(window, options);
    // Every device the window opens (the operator's pick, ctl, the web page, the watch's reopen)
    // is served off the window's thread, so that nothing the window's thread does holds up an
    // exchange. Declared after the window, so it is stopped and joined before the window goes;
    // every close of the device stops it first as well. Started once the open is over, so that
    // the opener's own lines ("USB device ... reconnected") come before the first command's.
    ServerThread serving(window.server);
    QObject::connect(
        &window.link, &DeviceLink::deviceOpened, &window, [&serving] { serving.start(); },
        Qt::QueuedConnection);
    std::unique_ptr<UnattendedSaves> saves;
    // Closing the window ends the event loop; the window's destructor then closes the device and
    // keeps the journals, and the debug output writes what is left of the account. With
    // unattended saves the image files are to be current at the end as well: a drive that does
    // not save keeps its journal, and the exit code tells the service manager.
    const auto stop = [&window, &saves] {
        const bool saved = !saves || saves->saveAll();
        window.close();
        return saved ? 0 : kExitNotSaved;
    };
    bool started = false;
    bool stopAskedInStart = false;
    connectServiceSignals(serviceSignals, window, started, stopAskedInStart, stop);
    window.show();
    if (const int refused = startWindow(window, options))
        return refused;
    // Started once the drives hold their disks, so that restored writes are saved as well.
    if (options.saveAfterSeconds > 0)
        saves = std::make_unique<UnattendedSaves>(window.drives, options.saveAfterSeconds);
    if (stopAskedInStart) {
        const int stopCode = stop();
        endWindow(window);
        return stopCode;
    }
    return serveUntilClosed(*app, window, options, started);
}
