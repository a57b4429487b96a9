// Captures the lines the program writes to Qt's debug channel while the object lives.
#pragma once

#include <QStringList>
#include <QtGlobal>

class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    QStringList lines() const { return captured; }
    void clear() { captured.clear(); }
    // The lines from the first one equal to `start` on; empty when there is none.
    QStringList from(const QString &start) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

    QStringList captured;
    QtMessageHandler previous;
};
