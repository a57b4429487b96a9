// The lines every account shows, brief or full, marked by their logging category where they are
// written: a filter that matched message prefixes kept in a list elsewhere silently dropped each
// failure line added after the list was made.
//
// Written `qCDebug(failureLines) << ...` or `qCDebug(failureLines, "...")`; the full account
// prints them exactly as lines of the default category, so the mark never shows in the text.
#pragma once

#include <QLoggingCategory>

// Every line that reports a failure.
Q_DECLARE_LOGGING_CATEGORY(failureLines)
// Lines that are not failures but that the operator must see in any account: a save of an
// unusual length, the USB device lost and found again, the write journal's lines.
Q_DECLARE_LOGGING_CATEGORY(noticeLines)
// The one-line account of each exchange with the H89, written only when the account is brief.
Q_DECLARE_LOGGING_CATEGORY(exchangeAccount)
// The full account's lines of a served command, which the brief account leaves out: turned off in
// brief (DebugOutput::setBrief), so that they are never formatted, since they are most of what
// serving a command costs. Written `qCDebug(fullAccountLines) << ...` or
// `qCDebug(fullAccountLines, "...")`. Named "default", as the category of a plain qDebug() line:
// the full account prints them, and QT_LOGGING_RULES and QT_MESSAGE_PATTERN act on them, exactly
// as they did when they were plain qDebug() lines.
Q_DECLARE_LOGGING_CATEGORY(fullAccountLines)
