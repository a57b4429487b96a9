/*
 * Decides from two flags and the platform's name whether a modal dialog may wait for an answer,
 * and shows a warning as a box or logs it accordingly.
 */
#include "form/operator_dialogs.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace {
// Set and read on the main thread only, where every dialog is made.
bool waitOffscreen = false;
bool stopping = false;
} // namespace

bool dialogsCanWait()
{
    // Tested first, so a stop outweighs even setDialogsWaitOffscreen(true).
    if (stopping)
        return false;
    if (waitOffscreen)
        return true;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void setDialogsWaitOffscreen(bool wait)
{
    waitOffscreen = wait;
}

void endDialogWaits()
{
    stopping = true;
}

void warnOperator(QWidget *parent, const QString &title, const QString &text)
{
    if (dialogsCanWait()) {
        QMessageBox::warning(parent, title, text);
        return;
    }
    // Line breaks become spaces so the log gets one line.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qWarning("%s", qUtf8Printable(line));
}
