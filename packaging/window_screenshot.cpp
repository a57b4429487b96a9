// Renders the program's window, as it starts on this machine, into a PNG for the README.
#include <QApplication>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "app/dorvane.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    // The window is about 800 KB; on the heap here, as the tool's stack is not enlarged.
    auto window = std::make_unique<Dorvane>();
    window->show();
    int result = 1;
    // Grab once the event loop has laid out and painted the window.
    QTimer::singleShot(0, &app, [&] {
        result = window->grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return result;
}
