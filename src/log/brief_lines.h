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
