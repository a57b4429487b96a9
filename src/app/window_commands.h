// The control socket's commands carried out by today's window: each is the window's own
// operation (Load, Unload, Save, Save As, Write-Protect, New Blank Image, the device list), so
// the window shows what a command changed at once, as if the operator had done it; the questions
// its dialogs would ask come as the command's parameters, and the text a warning box would show
// comes back as the refusal.
//
// The one place that knows both the command layer and the window: once the drives, the disk
// server and the device link are objects of their own, this is where they are called instead.
#pragma once

#include <QJsonObject>

#include "control/control_commands.h"
#include "protocol/packets.h"

class DeviceLink;
class DiskServer;
class Dorvane;

class WindowCommands : public ControlCommands
{
    Q_OBJECT

public:
    explicit WindowCommands(Dorvane &window);
    ~WindowCommands() override;

    QJsonObject status() override;
    QByteArray diskBytes(int drive) override;
    ControlReply load(int drive, const QString &file, JournalChoice choice) override;
    ControlReply unload(int drive, UnsavedChoice choice) override;
    ControlReply save(int drive) override;
    ControlReply saveAs(int drive, const QString &file) override;
    ControlReply protect(int drive, bool on) override;
    ControlReply newBlank(const QString &file, int size) override;
    QJsonArray devices() override;
    ControlReply device(const QString &which) override;
    ControlReply files(int drive) override;

private:
    QJsonObject driveState(int drive) const;
    QJsonObject deviceState() const;
    // Tells the watchers what changed since they were last told.
    void noticeChanges();
    // Why no drive or device may change now; empty when it may.
    QString busy() const;
    // The sectors of the H89's writes to `file` that journals in the state folder hold, as the
    // load's restore question would count them; 0 when there are none.
    int waitingJournalWrites(int drive, const QString &file) const;
    ControlReply openDevice(int item);

    Dorvane &window;
    // The device operations are the link's, the served counters the server's.
    DeviceLink &link;
    DiskServer &server;
    QJsonObject shownDrives[kDriveSlots];
    QJsonObject shownDevice;
};
