// Dorvane: serves H8D disk images on the PC to a Heath H89 over an FTDI USB link.
#include <QApplication>

#include <cstdio>

#include "app/debug_output.h"
#include "app/dorvane.h"
#include "app/options.h"

int main(int argc, char *argv[])
{
    Options options;
    int exitCode = 0;
    if (!readCommandLine(argc, argv, options, exitCode))
        return exitCode;
    if (!hasDisplay()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplayMessage()));
        return kExitNoDisplay;
    }

    QApplication app(argc, argv);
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

    // About 800 KB, almost all of it the transfer buffer; the build reserves a stack that holds it.
    Dorvane window;
    configureWindow(window, options);
    window.show();
    if (const int refused = startWindow(window, options))
        return refused;
    return app.exec();
}
