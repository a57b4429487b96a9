// The window shows state by replacing a line edit's whole text, never by reading it back.
#pragma once

#include <QLineEdit>
#include <QString>

inline void replaceText(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    edit->insert(text);
}

inline void clearText(QLineEdit *edit)
{
    edit->selectAll();
    edit->del();
}
