// The debug lines of every served command, built by hand with exactly the text that qDebug()'s
// stream or its printf form gives them, and handed to the message handler as those do.
//
// Qt's printf formatting and its stream (a QTextStream over a growing QString) cost thousands of
// instructions a line, and each command from the H89 logs some twenty lines: together more than
// serving the command itself. Here a line is a few appends into a buffer on the stack and one
// conversion to QString.
#pragma once

#include <QString>
#include <QtGlobal>

class DebugLine
{
public:
    // As printf writes a "%s" of plain text, and qDebug() a char pointer.
    DebugLine &text(const char *plain)
    {
        while (*plain && length < kCapacity)
            buffer[length++] = *plain++;
        return *this;
    }

    // As printf writes "%d" or "%ld", and qDebug() an integer.
    DebugLine &number(long long value)
    {
        unsigned long long magnitude =
            value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
        if (value < 0)
            put('-');
        return digits(magnitude, 10);
    }

    // As printf writes "%x".
    DebugLine &hex(unsigned long long value) { return digits(value, 16); }

    // As qDebug() writes a QString of plain characters (no quote or backslash in it): in double
    // quotes.
    DebugLine &quoted(const char *plain) { return put('"').text(plain).put('"'); }
    DebugLine &quotedNumber(long long value) { return put('"').number(value).put('"'); }

    // What stands between two items of a qDebug() stream.
    DebugLine &space() { return put(' '); }

    DebugLine &put(char c)
    {
        if (length < kCapacity)
            buffer[length++] = c;
        return *this;
    }

    QString toString() const { return QString::fromLatin1(buffer, length); }

private:
    DebugLine &digits(unsigned long long value, unsigned base)
    {
        char reversed[24];
        int count = 0;
        do {
            reversed[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0)
            put(reversed[--count]);
        return *this;
    }

    // Longer than any line built this way; a longer one would be cut, never overrun.
    static constexpr int kCapacity = 256;
    char buffer[kCapacity];
    int length = 0;
};

// Writes the line as qDebug() at this place would: the same context (file, line and function
// where Qt records them), the default category and its rules, the installed handler.
#ifdef QT_NO_DEBUG_OUTPUT
#define DORVANE_DEBUG_LINE(line) static_cast<void>(0)
#else
#define DORVANE_DEBUG_LINE(line)                                                                   \
    qt_message_output(                                                                             \
        QtDebugMsg,                                                                                \
        QMessageLogContext(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, "default"), \
        (line).toString())
#endif
