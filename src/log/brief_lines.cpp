/*
 * Defines the logging categories whose names decide which debug lines survive brief mode.
 */
#include "log/brief_lines.h"

Q_LOGGING_CATEGORY(failureLines, "dorvane.failure")
Q_LOGGING_CATEGORY(noticeLines, "dorvane.notice")
Q_LOGGING_CATEGORY(exchangeAccount, "dorvane.exchange")
Q_LOGGING_CATEGORY(fullAccountLines, "default")
