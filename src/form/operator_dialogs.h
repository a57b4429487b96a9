// Questions and message boxes when there may be nobody at a window to answer them.
//
// Run as a service (--headless, or Qt's offscreen or minimal platform) the window is never seen:
// a modal dialog there would wait for good, and whatever waits behind it (the device opened at
// start, the H89's next command) with it. Each site asks dialogsCanWait() first and, when it is
// false, takes the answer that loses nothing and says so in one line.
#pragma once

#include <QString>

class QWidget;

// Whether a modal dialog can be answered: false on the offscreen and minimal platforms, which
// show nothing to anybody (--headless chooses offscreen).
bool dialogsCanWait();

// The tests drive the window offscreen and answer its dialogs themselves: while this is set,
// dialogs wait on any platform. Off by default.
void setDialogsWaitOffscreen(bool wait);

// A stop has been asked (SIGTERM, SIGINT): nobody is to answer any more, so from now on no dialog
// waits, on any platform, and each takes the answer that loses nothing. For good.
void endDialogWaits();

// A warning box over `parent` titled `title`, or with no window its text as one warning line.
void warnOperator(QWidget *parent, const QString &title, const QString &text);
