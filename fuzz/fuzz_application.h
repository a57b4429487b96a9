// The application object of a fuzz target, made once in LLVMFuzzerInitialize and kept for the
// whole run: on the offscreen platform, with `handler` taking Qt's messages.
#pragma once

#include <QApplication>

inline void startFuzzApplication(const char *name, QtMessageHandler handler)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(handler);
    // Qt gets arguments of its own, so it never takes one of libFuzzer's out of its list.
    static int qtArgc = 1;
    static QByteArray qtName(name);
    static char *qtArgv[] = {qtName.data(), nullptr};
    new QApplication(qtArgc, qtArgv); // lives as long as the process
}
