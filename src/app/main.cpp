// Dorvane: serves H8D disk images on the PC to a Heath H89 over an FTDI USB link.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "app/dorvane.h"
#include "app/options.h"
#include "app/window_commands.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "form/operator_dialogs.h"
#include "log/debug_output.h"
#include "service/platform_start.h"
#include "service/service_signals.h"
#include "service/unattended_saves.h"

int main(int argc, char *argv[])
{
    // The client of a running Dorvane: no window, no display, none of the options below.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
        QCoreApplication client(argc, argv);
        return runControlClient(QCoreApplication::arguments().mid(2));
    }
    Options options;
    int exitCode = 0;
    if (!readCommandLine(argc, argv, options, exitCode))
        return exitCode;
    if (options.headless) {
        // The platform is chosen when the application object is made; offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!hasDisplay()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplayMessage()));
        return kExitNoDisplay;
    }

    const std::unique_ptr<QApplication> app = startApplication(argc, argv, kExitNoDisplay);
    // Wayland compositors find the window's icon and name through the desktop entry it names.
    QGuiApplication::setDesktopFileName(QStringLiteral("dorvane"));
    // Declared before the window, so the window's last lines are written after it is gone.
    DebugOutput debugOutput;
    DebugOutput::setBrief(options.brief);
    QString error;
    if (!options.logFile.isEmpty() && !debugOutput.writeTo(options.logFile, &error))
        std::fprintf(stderr,
                     "dorvane: cannot write the log file %s (%s); the debug output goes to "
                     "standard error\n",
                     qPrintable(options.logFile), qPrintable(error));

    // In place before anything is served: from here on a stop ends as a closed window does.
    ServiceSignals serviceSignals;
    if (!serviceSignals.isWatching())
        qWarning("dorvane: SIGTERM, SIGINT and SIGHUP cannot be watched (%s); they end Dorvane "
                 "at once",
                 qPrintable(serviceSignals.error()));

    // About 800 KB, almost all of it the transfer buffer; the build reserves a stack that holds it.
    Dorvane window;
    configureWindow(window, options);
    std::unique_ptr<UnattendedSaves> saves;
    // Closing the window ends the event loop; the window's destructor then closes the device and
    // keeps the journals, and the debug output writes what is left of the account. With
    // unattended saves the image files are to be current at the end as well: a drive that does
    // not save keeps its journal, and the exit code tells the service manager.
    //
    // A stop asked while a question of the start is open (a journal's) ends only that question's
    // own event loop, the main one not having begun: the start then goes on with no question
    // waiting for anybody, and Dorvane ends once it is done.
    int stopCode = -1;
    QObject::connect(&serviceSignals, &ServiceSignals::stopAsked, &window,
                     [&window, &saves, &stopCode] {
                         endDialogWaits();
                         const bool saved = !saves || saves->saveAll();
                         stopCode = saved ? 0 : kExitNotSaved;
                         window.close();
                         QCoreApplication::exit(stopCode);
                     });
    // logrotate moves the file away and asks for a new one.
    QObject::connect(&serviceSignals, &ServiceSignals::reopenAsked, &window,
                     [] { DebugOutput::reopenLogFile(); });
    window.show();
    if (const int refused = startWindow(window, options))
        return refused;
    if (stopCode >= 0) {
        endWindow(window);
        return stopCode;
    }
    // Made once the start's loads are done: a request is served between the H89's commands from
    // here on, as the operator's clicks are.
    WindowCommands commands(window);
    ControlServer control(commands);
    control.listen();
    // Started once the drives hold their disks, so that restored writes are saved as well.
    if (options.saveAfterSeconds > 0)
        saves = std::make_unique<UnattendedSaves>(window, options.saveAfterSeconds);
    const int ended = app->exec();
    endWindow(window);
    return ended;
}
