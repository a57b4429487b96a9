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
    // The lines of one logging category only.
    QStringList categoryLines(const char *category) const;
    void clear()
    {
        captured.clear();
        categories.clear();
    }
    // The lines from the first one equal to `start` on; empty when there is none.
    QStringList from(const QString &start) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

    QStringList captured;
    // The category of each captured line.
    QStringList categories;
    QtMessageHandler previous;
};
