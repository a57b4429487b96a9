#include "service/platform_start.h"

#include <QStringList>

#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

// Only the main thread runs while the application object is being made, and the handler that
// fills these is installed only for that time.
std::vector<HeldMessage> held;
int failureCode = 1;

void holdPlatformMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        held.push_back({type, QByteArray(context.category), message});
        return;
    }
    QStringList warnings;
    for (const HeldMessage &message : held) {
        if (message.type == QtWarningMsg || message.type == QtCriticalMsg)
            warnings.append(message.text);
    }
    const QByteArray line = platformFailureLine(warnings, message).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    // Not exit(): the half-made application object and Qt's own static objects are in no state
    // to be destroyed, and nothing of Dorvane's exists yet that would need it.
    _exit(failureCode);
}

} // namespace

QString platformFailureLine(const QStringList &warnings, const QString &fatalMessage)
{
    QString reason = warnings.isEmpty() ? fatalMessage.section(QLatin1Char('\n'), 0, 0).trimmed()
                                        : warnings.join(QLatin1String("; "));
    reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("dorvane: no display: ") + reason;
}

std::unique_ptr<QApplication> startApplication(int &argc, char **argv, int failureExitCode)
{
    failureCode = failureExitCode;
    held.clear();
    const QtMessageHandler previous = qInstallMessageHandler(&holdPlatformMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);

    std::vector<HeldMessage> started;
    started.swap(held);
    for (const HeldMessage &message : started) {
        const QMessageLogger logger(nullptr, 0, nullptr,
                                    message.category.isEmpty() ? "default"
                                                               : message.category.constData());
        switch (message.type) {
        case QtDebugMsg:
            logger.debug("%s", qUtf8Printable(message.text));
            break;
        case QtInfoMsg:
            logger.info("%s", qUtf8Printable(message.text));
            break;
        case QtWarningMsg:
            logger.warning("%s", qUtf8Printable(message.text));
            break;
        default:
            logger.critical("%s", qUtf8Printable(message.text));
            break;
        }
    }
    return application;
}
