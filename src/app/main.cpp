// Dorvane: serves H8D disk images on the PC to a Heath H89 over an FTDI USB link.
#include <QApplication>

#include "app/debug_output.h"
#include "app/dorvane.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Declared before the window, so the window's last lines are written after it is gone.
    DebugOutput debugOutput;
    // About 800 KB, almost all of it the transfer buffer; the build reserves a stack that holds it.
    Dorvane window;
    window.show();
    return app.exec();
}
