/*
 * Routes Qt's messages through a static handler, which reaches the living capture by file-level
 * pointers that the constructor sets and the destructor clears; text and category go into two
 * lists matched by index.
 */
#include "debug_capture.h"

namespace {
DebugCapture *active = nullptr;
QStringList *activeLines = nullptr;
QStringList *activeCategories = nullptr;
} // namespace

DebugCapture::DebugCapture()
{
    // The pointers hold one target, so captures must not overlap.
    Q_ASSERT(!active);
    active = this;
    activeLines = &captured;
    activeCategories = &categories;
    previous = qInstallMessageHandler(&DebugCapture::handler);
}

DebugCapture::~DebugCapture()
{
    qInstallMessageHandler(previous);
    active = nullptr;
    activeLines = nullptr;
    activeCategories = nullptr;
}

QStringList DebugCapture::from(const QString &start) const
{
    // Tested for -1 because mid(-1) would return the whole list.
    const int at = int(captured.indexOf(start));
    return at < 0 ? QStringList() : captured.mid(at);
}

QStringList DebugCapture::categoryLines(const char *category) const
{
    QStringList lines;
    for (int i = 0; i < captured.size(); ++i) {
        if (categories[i] == QLatin1String(category))
            lines.append(captured[i]);
    }
    return lines;
}

void DebugCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // Only the program's running account is captured; Qt's own warnings stay visible.
    if (type == QtDebugMsg && activeLines) {
        activeLines->append(msg);
        // A null category still adds an entry, keeping categories[i] paired with captured[i].
        activeCategories->append(QLatin1String(context.category ? context.category : "default"));
    } else
        fprintf(stderr, "%s\n", qPrintable(msg));
}
