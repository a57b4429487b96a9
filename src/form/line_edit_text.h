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

// Holds back the repaints of a line edit whose text changes and, as a rule, changes back within
// one stretch of code, such as the command line's "Command Off" and "Command On" around each
// served command: each change would otherwise schedule a repaint of the field (its frame and
// text, several times the cost of serving the command), although the operator sees the same
// text before and after. At the end the field is repainted once, only if what it shows differs.
// The text itself changes as always: text() reports every change at once.
class LineEditRepaintHold
{
public:
    explicit LineEditRepaintHold(QLineEdit *edit)
        : edit(edit), shown(edit->text()), hadSelection(edit->hasSelectedText()),
          // A field whose updates are off already (its window's, say) is left as it is.
          held(!edit->testAttribute(Qt::WA_UpdatesDisabled))
    {
        // The attribute rather than setUpdatesEnabled(): turning updates back on through it
        // repaints the whole field, which is exactly what is to be saved.
        if (held)
            edit->setAttribute(Qt::WA_UpdatesDisabled, true);
    }

    ~LineEditRepaintHold()
    {
        if (!held)
            return;
        edit->setAttribute(Qt::WA_UpdatesDisabled, false);
        // A selection the operator had made is cleared by setText; the field must show that.
        if (edit->text() != shown || hadSelection)
            edit->update();
    }

    LineEditRepaintHold(const LineEditRepaintHold &) = delete;
    LineEditRepaintHold &operator=(const LineEditRepaintHold &) = delete;

private:
    QLineEdit *edit;
    QString shown;
    bool hadSelection;
    bool held;
};
