#include "debug_capture.h"

namespace {
DebugCapture *active = nullptr;
QStringList *activeLines = nullptr;
} // namespace

DebugCapture::DebugCapture()
{
    Q_ASSERT(!active);
    active = this;
    activeLines = &captured;
    previous = qInstallMessageHandler(&DebugCapture::handler);
}

DebugCapture::~DebugCapture()
{
    qInstallMessageHandler(previous);
    active = nullptr;
    activeLines = nullptr;
}

QStringList DebugCapture::from(const QString &start) const
{
    const int at = int(captured.indexOf(start));
    return at < 0 ? QStringList() : captured.mid(at);
}

void DebugCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    // Only the program's running account is captured; Qt's own warnings stay visible.
    if (type == QtDebugMsg && activeLines)
        activeLines->append(msg);
    else
        fprintf(stderr, "%s\n", qPrintable(msg));
}
