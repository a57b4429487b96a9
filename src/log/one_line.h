// Text from outside the program (a disk's label, a file name) written as part of one line: a
// control byte becomes \xNN, so that it can neither end the line, making a line the program
// never wrote, nor drive the terminal.
#pragma once

#include <QString>

inline QString asOneLine(const QString &text)
{
    QString line;
    for (const QChar c : text) {
        const ushort code = c.unicode();
        if (code < 0x20 || (code >= 0x7f && code < 0xa0))
            line += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}
