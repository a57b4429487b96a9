// Dorvane: the main window and the one object that holds all of the program's state.
//
// The class is declared here; its member functions are implemented in the folder of the
// subsystem that owns them (usb/, protocol/, slots/), so each subsystem can be read on its own.
#pragma once

#include <QMainWindow>
#include <QString>

#include "form/mainform.h"
#include "image/h8dimage.h"
#include "journal/image_journal.h"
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

    // Drive slots (slots/).
    int loadImageFile(int slot, const QString &fileName);
    void unloadimage(int slot);
    int saveimage(int slot);

    // Write journals of the slots' images (slots/slot_journal.cpp): started for a loaded image,
    // with the question whether to restore what an earlier journal of the file holds; appended to
    // for every accepted sector write; ended by a save or a Discard; kept at a replacing load and
    // when the window closes.
    void startImageJournal(int slot);
    void journalSectorWrite(int slot, int sector, const unsigned char *data, int length);
    void endImageJournal(int slot);
    void keepImageJournals();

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

    // Started with the first journal, stopped when the window closes.
    std::unique_ptr<JournalSync> journalSync;
    ImageJournal journals[kDriveSlots];

private:
    void listDevices();
    void fillStatusReplies();
    // The loaded image of unitNumber's slot, or nullptr once the H89 has had the error reply.
    H8DImage *loadedUnitImage();
    void keepImageJournal(int slot);
    void offerJournalRecovery(int slot);
};
