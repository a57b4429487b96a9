// The window icon, from the pictures rendered out of icons/dorvane.svg that src/app/CMakeLists.txt
// compiles in under ":/icons/<size>x<size>/dorvane.png".
#include "app/window_icon.h"

#include <QDirIterator>

QIcon dorvaneIcon()
{
    // PNGs rather than the SVG itself: Qt draws those without its SVG module, which the program
    // would otherwise need at run time only for this.
    QIcon icon;
    QDirIterator pictures(QStringLiteral(":/icons"), {QStringLiteral("dorvane.png")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (pictures.hasNext())
        icon.addFile(pictures.next());
    return icon;
}
