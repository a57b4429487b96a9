// The USB link to the H89: the attached FTDI devices, the one open of them, the lost-device watch,
// the arrival notice and the driver calls that send bytes. It has no widgets: what the window
// shows of it (the open status, the device list's items, the device message) goes out as signals.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

#include "usb/ftd2xx.h"
#include "usb/known_devices.h"

class QSocketNotifier;
class QTimer;

// Read and write time-outs set on the device as soon as it is opened, in milliseconds. They bound
// how long one FT_Read or FT_Write can hold up the window, since everything runs on one thread.
constexpr unsigned kDeviceReadTimeoutMs = 250;
constexpr unsigned kDeviceWriteTimeoutMs = 250;

// A serial number is at most 15 characters and a zero in its 16-byte field.
constexpr int kSerialNumberField = 16;

// While the open device is lost, the attached devices are listed this often to find it again.
constexpr int kDeviceWatchIntervalMs = 1000;
// A failing status query is checked against a fresh listing at most this often, and the same
// failure's debug line is written at most this often: an unplugged device fails every query at
// once, hundreds of thousands of times a second.
constexpr int kStatusFailureIntervalMs = 1000;

// Checks in a row, a second apart, that find the open device listed while its status queries keep
// failing: at this many its handle is taken for dead, closed, and the device opened afresh.
constexpr int kListedFailureChecks = 2;

class DeviceLink : public QObject
{
    Q_OBJECT

public:
    explicit DeviceLink(QObject *parent = nullptr);
    ~DeviceLink() override;

    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    // The first listing, which is announced; the later ones (list opened, device lost) are silent.
    void listDevices();
    // A fresh listing: numDevs and deviceInfoList describe it, every known device learns its
    // index in it, and devices not seen before get an item at the end of the list. A thread
    // serving the H89 is stopped (joined) for it and started again after: the listing sets the
    // driver-call state the thread uses (ftStatus), and the driver's list is not made for being
    // built beside a read on the open handle.
    bool refreshDeviceList();

    // The operator's pick of known device `item`: the device open before is closed, any watch for
    // a lost one ends, and the pick is opened from a fresh listing.
    void selectDevice(int item);
    // Closes the open device, or ends the watch for a lost one; the H89 is served no more.
    void closeDevice();
    // The known device's serial number, or where a chip without one is plugged in.
    QString deviceName(int item) const;

    // Sends `size` bytes to the H89 between two status queries; true when all of them went.
    bool sendData(const void *data, int size);

    // A failed status query of the poll: its line at most once a second for the same failure.
    void reportStatusFailure(FT_STATUS status);
    void endStatusFailure();
    // The poll's status query worked: a run of failures, and of listed-while-failing checks, ends.
    void statusQueryWorked()
    {
        listedWhileFailing = 0;
        if (failingStatus != FT_OK)
            endStatusFailure();
    }
    // A fresh listing, at most once a second, in which the open device is missing.
    bool openDeviceGone();
    void loseOpenDevice();
    // The watch timer's tick: while the open device is lost, lists the devices and reopens it
    // when it is back.
    void watchForDevice();

    // Runs the poll timer exactly while there is a device to poll, unless the H89 is served off
    // the window's thread.
    void pollWhileDeviceOpen();
    // The H89 is served off the window's thread (protocol/server_thread.h), not by the poll
    // timer: the timer stays stopped, the arrival notice is left to that thread (arrivalFd), and
    // a failing status query is left to the window's thread (failedOffWindow). Set and cleared on
    // the window's thread while no serving thread runs.
    void serveOffWindow(bool on);
    bool servedOffWindow() const { return offWindow; }
    // The eventfd the driver signals arrivals on, or -1 when the notice is off.
    int arrivalFd() const;
    // Set by the serving thread when a status query failed, in place of the lost-device check,
    // which lists the devices and so stays on the window's thread; cleared there.
    std::atomic<bool> failedOffWindow{false};
    // Called on the window's thread before the device is opened, closed or let go (and by the
    // destructor): stops and joins the thread serving the H89, if one runs; true if one ran.
    std::function<bool()> stopServing;
    // Called on the window's thread after a listing that stopped the serving thread: serves the
    // open device off the window's thread again.
    std::function<void()> resumeServing;
    // A poll whose status query found nothing waiting: the timer stops if the notice is on.
    void restUntilArrival();

    // The driver-call state is public on purpose: the disk server makes its calls on the handle
    // with it, and the tests, the benchmark and the fuzzer look at what the calls left.
    FT_HANDLE ftHandle = nullptr;
    FT_STATUS ftStatus = FT_OK;
    DWORD RxBytes = 0;
    DWORD TxBytes = 0;
    DWORD EventDWord = 0;
    DWORD bytesRead = 0;
    DWORD bytesWritten = 0;
    FT_DEVICE_LIST_INFO_NODE *deviceInfoList = nullptr;
    qint32 numDevs = 0;
    // Atomic: the serving thread sets it at each working status query, and the window's thread,
    // ctl and the web page read it while that thread runs.
    std::atomic<bool> deviceOpen{false};
    KnownDevices knownDevices;
    // The known device that ftHandle belongs to, or the lost one being watched for; -1 if none.
    int openedDevice = -1;
    // A status query of sendData failed during the command being served; the server clears it
    // as each command begins.
    bool statusFailedInCommand = false;
    // The failure of the poll's status queries under way; FT_OK when the last one worked.
    FT_STATUS failingStatus = FT_OK;

    // Interval 0: the poll runs whenever the event loop has nothing else to do, so a command
    // packet is picked up as soon as the program is idle. It runs while a device is open (and
    // rests while the arrival notice says nothing is waiting); its timeout is the disk server's.
    QTimer *pollTimer = nullptr;
    // Once a second while the open device is lost; stopped otherwise.
    QTimer *deviceWatchTimer = nullptr;
    // The open status field's text as last told; empty until the first open or close.
    QString openStatus;

signals:
    // The open status field's text: "Device Open OK", "Device Open Failed", "Device Closed".
    void openStatusChanged(const QString &text);
    // A device not seen before was listed: the operator's list gets an item for it at its end.
    void deviceListed(const QString &name);
    // The device message to show until the next device change; empty takes it away.
    void deviceMessage(const QString &text);
    // A device has just opened (the operator's pick or the watch's reopen).
    void deviceOpened();

private:
    // Keeps `text` as the open status and tells it.
    void showOpenStatus(const QString &text);
    // The listing itself, made while no thread serves the H89.
    bool listWhileNotServing();
    // The rest of a listing whose count call returned `counted` and `count`.
    bool takeListing(FT_STATUS counted, DWORD count);
    // FT_Open and FT_SetTimeouts on known device `item`, and on success the open state.
    FT_STATUS openKnownDevice(int item);
    void showFailedOpen();

    // Arrival notice (usb/arrival_notice.cpp): while nothing waits in the device's receive queue
    // the poll timer stops and the thread sleeps, until the driver signals an eventfd that the
    // event loop watches. Asks the driver of the device just opened for the notice.
    void listenForArrivals();
    // The driver signals arrivals on the open device; without that the poll never stops.
    bool arrivalNoticeOn = false;
    bool offWindow = false;
    // Watches the eventfd and owns it; made at the first open, a child of the link, so it is
    // closed only after the link's destructor has closed the device.
    QSocketNotifier *arrivalNotifier = nullptr;

    qint64 goneCheckMs = 0;
    bool goneChecked = false;
    // Checks in a row that found the open device listed while its status queries kept failing.
    int listedWhileFailing = 0;
    qint64 statusFailureShownMs = 0;
    int statusFailuresNotShown = 0;
    bool reopenFailureShown = false;
};
