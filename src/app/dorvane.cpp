// Construction and destruction of the main window object.
#include "app/dorvane.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>

#include <functional>

#include "app/process_setup.h"
#include "app/window_icon.h"
#include "form/line_edit_text.h"

namespace {

// Lists the devices afresh just before the operator's list opens, so that a device plugged in
// since is there to be chosen. QComboBox says nothing before its popup shows, and it shows none
// at all while the list is empty, so the filter watches for what opens it.
class ListOpeningFilter : public QObject
{
public:
    ListOpeningFilter(QComboBox *combo, std::function<void()> refresh)
        : QObject(combo), refresh(std::move(refresh))
    {
        combo->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                refresh();
        } else if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const bool alt = key->modifiers() & Qt::AltModifier;
            switch (key->key()) {
            case Qt::Key_F4:
            case Qt::Key_Space:
            case Qt::Key_Select:
                refresh();
                break;
            case Qt::Key_Up:
            case Qt::Key_Down:
                if (alt)
                    refresh();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    std::function<void()> refresh;
};

} // namespace

Dorvane::Dorvane(QWidget *parent) : QMainWindow(parent)
{
    // Before any save can run: a file-size limit must fail a save, not end the program.
    ignoreFileSizeSignal();

    form = new MainForm;
    form->setupUi(this);
    setWindowIcon(dorvaneIcon());
    // The title carries the modified mark while some drive holds writes no file has.
    setWindowTitle(QStringLiteral("Dorvane[*]"));
    // Every widget has its fixed place: a larger window would only show empty space, and a
    // smaller one would cut the drives off.
    setFixedSize(size());
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    statusBar()->setSizeGripEnabled(false);

    buildDrivesMenu();
    buildHelpMenu();
    buildStatusLabels();

    connectDeviceLink();
    connectDiskServer();

    // The command line changes twice for every command the H89 sends. Its plain Latin text needs
    // no shaping, and laying it out without cuts that cost by about 40%.
    QFont commandFont = form->commandEdit->font();
    commandFont.setStyleStrategy(QFont::PreferNoShaping);
    form->commandEdit->setFont(commandFont);

    server.showCommandField(QStringLiteral("Command Enabled"));

    collectDriveFields();
    connectDrives();

    showDriveStates();
}

void Dorvane::connectDeviceLink()
{
    connect(&link, &DeviceLink::openStatusChanged, this,
            [this](const QString &text) { replaceText(form->openStatusEdit, text); });
    connect(&link, &DeviceLink::deviceListed, form->selectDeviceComboBox,
            [this](const QString &name) { form->selectDeviceComboBox->addItem(name); });
    connect(&link, &DeviceLink::deviceMessage, this, &Dorvane::showDeviceMessage);
    connect(&link, &DeviceLink::deviceOpened, this, &Dorvane::recordDeviceOpened);

    // The device list is filled before the window is first shown.
    link.listDevices();
    new ListOpeningFilter(form->selectDeviceComboBox, [this] { link.refreshDeviceList(); });
}

void Dorvane::connectDiskServer()
{
    // "Command Off" comes only while a command is served with the full account, and "Command
    // On" at its end: the field's repaints are held from the one to the other, so the operator's
    // field is repainted only when what it shows in the end differs.
    connect(&server, &DiskServer::commandFieldChanged, this, [this](const QString &text) {
        if (text == QLatin1String("Command Off") && !commandFieldHold)
            commandFieldHold.emplace(form->commandEdit);
        replaceText(form->commandEdit, text);
        if (text != QLatin1String("Command Off"))
            commandFieldHold.reset();
    });
    connect(&server, &DiskServer::drivesChanged, this, &Dorvane::showDriveStatesIfChanged);
}

void Dorvane::getCommand()
{
    server.getCommand();
}

void Dorvane::timtic()
{
    server.getCommand();
}

void Dorvane::selectDevice(int num)
{
    link.selectDevice(num);
}

void Dorvane::buildStatusLabels()
{
    // Permanent widgets, all of them: a temporary message (a menu item's status tip) hides
    // none of them, nor does an empty one clear them.
    windowMessageLabel = new QLabel(this);
    windowMessageLabel->setObjectName(QStringLiteral("windowMessageLabel"));
    statusBar()->addPermanentWidget(windowMessageLabel, 1);
    driveStateLabel = new QLabel(this);
    driveStateLabel->setObjectName(QStringLiteral("driveStateLabel"));
    statusBar()->addPermanentWidget(driveStateLabel);
    deviceMessageLabel = new QLabel(this);
    deviceMessageLabel->setObjectName(QStringLiteral("deviceMessageLabel"));
    deviceMessageLabel->setContentsMargins(0, 0, 6, 0);
    menuBar()->setCornerWidget(deviceMessageLabel, Qt::TopRightCorner);
}

void Dorvane::collectDriveFields()
{
    lineEditDiskLabel[0] = form->lineEditDiskLabel_0;
    lineEditDiskLabel[1] = form->lineEditDiskLabel_1;
    lineEditDiskLabel[2] = form->lineEditDiskLabel_2;
    lineEditDiskLabel[3] = form->lineEditDiskLabel_3;
    // Each label field's tooltip tells what its disk holds now, read when the tooltip is shown.
    for (QLineEdit *field : lineEditDiskLabel)
        field->installEventFilter(this);
    lineEditDiskSize[0] = form->lineEditDiskSize_0;
    lineEditDiskSize[1] = form->lineEditDiskSize_1;
    lineEditDiskSize[2] = form->lineEditDiskSize_2;
    lineEditDiskSize[3] = form->lineEditDiskSize_3;
    imageEdit[0] = form->imageEdit_0;
    imageEdit[1] = form->imageEdit_1;
    imageEdit[2] = form->imageEdit_2;
    imageEdit[3] = form->imageEdit_3;
    lineEditSPT[0] = form->lineEditSPT_0;
    lineEditSPT[1] = form->lineEditSPT_1;
    lineEditSPT[2] = form->lineEditSPT_2;
    lineEditSPT[3] = form->lineEditSPT_3;
    lineEditVolNum[0] = form->lineEditVolNum_0;
    lineEditVolNum[1] = form->lineEditVolNum_1;
    lineEditVolNum[2] = form->lineEditVolNum_2;
    lineEditVolNum[3] = form->lineEditVolNum_3;
}

void Dorvane::showDeviceMessage(const QString &text)
{
    deviceMessage = text;
    deviceMessageLabel->setText(text);
    deviceMessageLabel->setToolTip(text);
    // The corner widget's place is laid out for the text it had when the menu bar was.
    menuBar()->adjustSize();
}

void Dorvane::showWindowMessage(const QString &text, const QString &full)
{
    windowMessageLabel->setText(text);
    windowMessageLabel->setToolTip(full.isEmpty() ? text : full);
}

void Dorvane::buildHelpMenu()
{
    helpMenu = menuBar()->addMenu(tr("&Help"));
    helpMenu->setObjectName(QStringLiteral("helpMenu"));
    QAction *about = helpMenu->addAction(tr("&About Dorvane"));
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(
            this, tr("About Dorvane"),
            tr("<p><b>Dorvane</b> %1</p>"
               "<p>Serves H8D disk images on the PC to a Heath H89 as its disk drives, over an "
               "FTDI USB link.</p>"
               "<p>MIT License</p>")
                .arg(QStringLiteral(DORVANE_VERSION)));
    });
    QAction *aboutQt = helpMenu->addAction(tr("About &Qt"));
    aboutQt->setObjectName(QStringLiteral("aboutQtAction"));
    connect(aboutQt, &QAction::triggered, qApp, &QApplication::aboutQt);
}

Dorvane::~Dorvane()
{
    drives.keepImageJournals();
    // The device is closed by the link, a member, once the rest of the window has gone.
    delete form;
    // Closing saves nothing; the images are only released.
    for (H8DImage *&image : drives.images) {
        delete image;
        image = nullptr;
    }
}
