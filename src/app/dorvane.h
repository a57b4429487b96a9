// Dorvane: the main window and the one object that holds all of the program's state.
//
// The class is declared here; its member functions are implemented in the folder of the
// subsystem that owns them (usb/, protocol/, slots/), so each subsystem can be read on its own.
#pragma once

#include <QMainWindow>
#include <QString>

#include "form/mainform.h"
#include "image/h8dimage.h"
#include "protocol/packets.h"
#include "usb/ftd2xx.h"

class QLineEdit;
class QTimer;

class Dorvane : public QMainWindow
{
    Q_OBJECT

public:
    explicit Dorvane(QWidget *parent = nullptr);
    ~Dorvane() override;

    Dorvane(const Dorvane &) = delete;
    Dorvane &operator=(const Dorvane &) = delete;

    // The order of these slots fixes their meta-object indexes; keep it.
public slots:
    void loadimage(int idx);
    void selectDevice(int num);
    void getCommand();
    void timtic();
    void unloadPC0();
    void unloadPC1();
    void unloadPC2();
    void unloadPC3();
    void loadPC0();
    void loadPC1();
    void loadPC2();
    void loadPC3();

public:
    // USB link (usb/device_link.cpp).
    void sendData(const void *data, int size);

    // Disk-server protocol (protocol/).
    QString decodeField(const unsigned char *packet, int position, int width, int &value);
    void processCommand();
    void sendSector();
    void getSector();
    int writeLogFile(const unsigned char *data, int length);
    void resynchronise();

    // Drive slots (slots/).
    void unloadimage(int slot);
    int saveimage(int slot);

    // The state is public on purpose: there is exactly one instance, and the test harness, the
    // benchmark and the fuzzer inspect what the H89 and the operator would see through it.
    MainForm *form;
    FT_HANDLE ftHandle = nullptr;
    FT_STATUS ftStatus = FT_OK;
    DWORD RxBytes = 0;
    DWORD TxBytes = 0;
    DWORD EventDWord = 0;
    DWORD bytesRead = 0;
    DWORD bytesWritten = 0;
    QTimer *pollTimer = nullptr;
    QLineEdit *lineEditDiskLabel[kDriveSlots];
    QLineEdit *lineEditDiskSize[kDriveSlots];
    QLineEdit *imageEdit[kDriveSlots];
    QLineEdit *lineEditSPT[kDriveSlots];
    QLineEdit *lineEditVolNum[kDriveSlots];
    H8DImage *images[kDriveSlots] = {nullptr, nullptr, nullptr, nullptr};
    FT_DEVICE_LIST_INFO_NODE *deviceInfoList = nullptr;
    qint32 numDevs = 0;
    unsigned char commandPacket[kSectorDataPacketSize];
    bool deviceOpen = false;
    bool commandEnabled = true;
    qint32 byteCount = 0;
    qint32 sectorNumber = 0;
    qint32 bytesRequested = 0;
    qint32 unitNumber = 0;
    // How the last command packet arrived: how long its read waited for its last bytes, and what
    // was queued behind it (the status of that look, and the count).
    qint64 commandWaitMs = 0;
    FT_STATUS behindStatus = FT_OK;
    DWORD bytesBehindCommand = 0;
    // A resynchronisation that a failing driver call cut short: the stream is still out of step.
    bool resyncPending = false;
    unsigned char transferBuffer[kTransferBufferSize];
    unsigned char statusOk[kStatusReplyStorage];
    unsigned char statusNotLoaded[kStatusReplyStorage];
    unsigned char statusWriteError[kStatusReplyStorage];
    unsigned char statusReadError[kStatusReplyStorage];
    unsigned char statusUnknownUnit[kStatusReplyStorage];
    QString lastImagePath;

    // Longest wait for a write's sector data, in milliseconds. A member rather than the constant
    // itself, so that a harness that plays the H89 faster than any real one can shorten it.
    int sectorDataWaitMs = kSectorDataWaitMs;

private:
    void listDevices();
    void fillStatusReplies();
    // The loaded image of unitNumber's slot, or nullptr once the H89 has had the error reply.
    H8DImage *loadedUnitImage();
    // Whether the command packet just decoded is one the H89 sent whole; says why when not.
    bool commandInStep();
};
