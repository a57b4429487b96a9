// Dorvane: serves H8D disk images on the PC to a Heath H89 over an FTDI USB link.
#include <QApplication>

#include "app/dorvane.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // About 800 KB, almost all of it the transfer buffer; the build reserves a stack that holds it.
    Dorvane window;
    window.show();
    return app.exec();
}
