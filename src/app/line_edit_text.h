// The window shows state by replacing a line edit's whole text, never by reading it back.
#pragma once

#include <QLineEdit>
#include <QString>

// setText, not select-all-and-insert: an insert records every character it removes and adds in
// the line edit's undo history, which nothing ever clears. The status line changes twice per
// command from the H89, so that history grew by about 0.7 KB per command, without bound, and
// laying the text out twice per change made it a large part of each command's cost.
inline void replaceText(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
}

// For a field narrower than what it may hold (a disk label, a file name): the field shows the
// start of the text, where a name differs from its neighbours', not its end, and the whole text is
// its tooltip.
inline void replaceTextShowingStart(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
    edit->setToolTip(text);
}

// Clears the tooltip too, which only the fields filled by replaceTextShowingStart have.
inline void clearText(QLineEdit *edit)
{
    edit->selectAll();
    edit->del();
    edit->setToolTip(QString());
}
