// libFuzzer target: arbitrary bytes as the session file, read as a start with --restore reads it
// (the application object made, the state folder fit for use).
//
// Beside the sanitizers it checks what the start relies on: a file that is there is either taken
// or refused with a reason; what is taken can be recorded again, and once recorded it reads back
// as it was written, so that a session passed from one start to the next never changes on its own.
// Any difference aborts, which libFuzzer reports as a finding.
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_application.h"
#include "session/session_file.h"
#include "state/state_folder.h"

namespace {

QString sessionPath;

[[noreturn]] void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "\n*** session file check failed: %s %s\n", what, qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

void messages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // A fatal message of Qt's would be a finding of its own; the others are only noise.
    if (type == QtFatalMsg)
        fail("Qt gave up:", message);
}

QString described(const Session &session)
{
    QString text;
    for (int slot = 0; slot < kDriveSlots; ++slot)
        text += QStringLiteral("PC%1 '%2' %3; ")
                    .arg(slot)
                    .arg(session.images[slot])
                    .arg(session.writeProtected[slot]);
    return text + QStringLiteral("device '%1'").arg(session.device);
}

// Records `session` and reads it back.
Session recordedAgain(const Session &session)
{
    QString error;
    bool made = false;
    if (!writeSession(session, &error, &made))
        fail("a session read could not be recorded:", error);
    Session back;
    if (!readSession(back, &error))
        fail("a session just recorded could not be read:", error);
    return back;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    startFuzzApplication("dorvane_fuzz_session", messages);
    // Never the state folder of whoever runs the fuzzer.
    static QTemporaryDir stateHome;
    if (!stateHome.isValid())
        fail("no temporary state folder");
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    QString error;
    if (ensureStateFolder(&error).isEmpty())
        fail("no state folder:", error);
    sessionPath = sessionFilePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QFile file(sessionPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        fail("the input could not be written");
    file.close();

    Session read;
    QString error;
    if (!readSession(read, &error)) {
        if (error.isEmpty())
            fail("a session file that is there was refused with no reason");
        return 0;
    }
    // The first recording may put what was read into its own form (the writer's escapes); from
    // then on every start reads exactly what the one before recorded.
    const Session once = recordedAgain(read);
    const Session twice = recordedAgain(once);
    if (twice != once)
        fail("a recorded session read back otherwise:",
             described(once) + QStringLiteral(" became ") + described(twice));
    return 0;
}
