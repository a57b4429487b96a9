// The main window as the operator first sees it: the form, its connections, the slot table and
// the state the window starts in.
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <memory>

#include "app/dorvane.h"
#include "app/options.h"
#include "dialog_driver.h"
#include "h89_packets.h"
#include "scripted_device.h"

// Drives a real main window against a simulated FTDI device, ScriptedDevice, and checks both the
// fixed form and the texts and device states that change as the window is used. Each test, and
// each row of a data-driven test, starts with a fresh window in the shared window member, so
// nothing a test changes carries over to the next. Layout expectations come from the kWidgets
// table, which feeds the per-widget checks and the creation-order check. Tests of visible messages
// set the state through the window's own methods, show the window, then gather what the bars
// display through shownTexts() and textsOf(). A window must be shown before that gathering,
// because hidden labels are left out.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest treats this slot name specially: it is not a test, but runs before each test function
    // and again before each data row.
    void init();

    void windowFrame();
    void windowKeepsItsSize();
    void aboutBox();
    // A slot whose name ends in _data fills a table for the test of the same name, which then runs
    // once per row. The two names must stay in step, and the columns must match the QFETCH names
    // and types.
    void deviceMessages_data();
    void deviceMessages();
    void lostDeviceMessages();
    void worstCaseFitsTheWindow_data();
    void worstCaseFitsTheWindow();
    void menusLeaveTheMessages();
    void windowIcon();
    void widgets_data();
    void widgets();
    void widgetsInCreationOrder();
    void connections_data();
    void connections();
    void exitButtonClosesWindow();
    void slotTableOrder();
    void statusReplies_data();
    void statusReplies();
    void initialState();

private:
    // Owned here and replaced by init(). The last window goes with the test object, which
    // QTEST_MAIN destroys before the application object; widgets must not outlive that.
    std::unique_ptr<Dorvane> window;
};

// One expected widget of the form. The rows are filled by position, so the order of these fields
// must match the order of the values in kWidgets.
struct WidgetRow
{
    // The object name. It is also used as the data row's tag, by which widgets() finds the widget
    // again, so it must be unique in the window.
    const char *name;
    const char *className;
    // Pixels relative to the central widget, not to the window, since geometry() is given in the
    // parent's coordinates.
    int x, y, width, height;
    // What textOf() returns for the widget; empty for the combo box and the line, whose types
    // textOf() does not read.
    const char *text;
};

// The window's layout, widget by widget, in creation order.
static const WidgetRow kWidgets[] = {
    {"exitButton", "QPushButton", 430, 550, 91, 31, "EXIT"},
    {"imageEdit_0", "QLineEdit", 90, 190, 110, 22, ""},
    {"label_2", "QLabel", 100, 0, 421, 51, "Dorvane - link PC image to H89 via FTDI chip - V3"},
    {"labelDiskSize", "QLabel", 319, 210, 56, 16, "Disk Size"},
    {"lineEditDiskSize_0", "QLineEdit", 320, 190, 50, 22, ""},
    {"lineEditSPT_0", "QLineEdit", 410, 190, 50, 22, ""},
    {"label_3", "QLabel", 390, 210, 121, 20, "Sectors Per Track"},
    {"selectDeviceComboBox", "QComboBox", 50, 550, 101, 22, ""},
    {"label_4", "QLabel", 40, 570, 121, 20, "Select USB Device"},
    {"openStatusEdit", "QLineEdit", 110, 60, 101, 22, ""},
    {"commandEdit", "QLineEdit", 250, 60, 141, 22, "Command Enabled"},
    {"label_5", "QLabel", 60, 160, 31, 20, "PC0:"},
    {"label_6", "QLabel", 60, 250, 31, 20, "PC1:"},
    {"label_7", "QLabel", 60, 340, 31, 20, "PC2:"},
    {"label_8", "QLabel", 60, 440, 31, 20, "PC3:"},
    {"lineEditDiskLabel_0", "QLineEdit", 90, 160, 411, 22, ""},
    {"lineEditDiskLabel_1", "QLineEdit", 90, 250, 411, 22, ""},
    {"lineEditDiskLabel_2", "QLineEdit", 90, 340, 411, 22, ""},
    {"lineEditDiskLabel_3", "QLineEdit", 90, 440, 411, 22, ""},
    {"labelDiskSize_2", "QLabel", 120, 210, 56, 16, "Volume"},
    {"lineEditDiskSize_1", "QLineEdit", 320, 280, 50, 22, ""},
    {"label_9", "QLabel", 390, 300, 121, 20, "Sectors Per Track"},
    {"imageEdit_1", "QLineEdit", 90, 280, 110, 22, ""},
    {"lineEditSPT_1", "QLineEdit", 410, 280, 50, 22, ""},
    {"labelDiskSize_3", "QLabel", 120, 300, 56, 16, "Volume"},
    {"labelDiskSize_4", "QLabel", 319, 300, 56, 16, "Disk Size"},
    {"lineEditDiskSize_2", "QLineEdit", 320, 370, 50, 22, ""},
    {"label_10", "QLabel", 390, 390, 121, 20, "Sectors Per Track"},
    {"imageEdit_2", "QLineEdit", 90, 370, 110, 22, ""},
    {"lineEditSPT_2", "QLineEdit", 410, 370, 50, 22, ""},
    {"labelDiskSize_5", "QLabel", 120, 390, 56, 16, "Volume"},
    {"labelDiskSize_6", "QLabel", 319, 390, 56, 16, "Disk Size"},
    {"lineEditDiskSize_3", "QLineEdit", 320, 470, 50, 22, ""},
    {"label_11", "QLabel", 390, 490, 121, 20, "Sectors Per Track"},
    {"imageEdit_3", "QLineEdit", 90, 470, 110, 22, ""},
    {"lineEditSPT_3", "QLineEdit", 410, 470, 50, 22, ""},
    {"labelDiskSize_7", "QLabel", 120, 490, 56, 16, "Volume"},
    {"line", "QFrame", 50, 510, 471, 31, ""},
    {"unloadPC0Button", "QPushButton", 510, 190, 80, 31, "Unload PC0:"},
    {"unloadPC1Button", "QPushButton", 510, 280, 80, 26, "Unload PC1:"},
    {"unloadPC2Button", "QPushButton", 510, 370, 80, 26, "Unload PC2:"},
    {"unloadPC3Button", "QPushButton", 510, 470, 80, 26, "Unload Pc3:"},
    {"loadPC0Button", "QPushButton", 510, 150, 80, 31, "Load PC0:"},
    {"loadPC1Button", "QPushButton", 510, 240, 80, 31, "Load PC1:"},
    {"loadPC2Button", "QPushButton", 510, 330, 80, 31, "Load PC2:"},
    {"loadPC3Button", "QPushButton", 510, 430, 80, 31, "Load PC3:"},
    {"lineEditVolNum_1", "QLineEdit", 240, 280, 50, 22, ""},
    {"lineEditVolNum_2", "QLineEdit", 240, 370, 50, 22, ""},
    {"lineEditVolNum_3", "QLineEdit", 240, 470, 50, 22, ""},
    {"lineEditVolNum_0", "QLineEdit", 240, 190, 50, 22, ""},
    {"labelDiskSize_9", "QLabel", 225, 210, 81, 20, "Vol. Number"},
    {"labelDiskSize_10", "QLabel", 225, 300, 81, 20, "Vol. Number"},
    {"labelDiskSize_11", "QLabel", 225, 390, 81, 20, "Vol. Number"},
    {"labelDiskSize_12", "QLabel", 225, 490, 81, 20, "Vol. Number"},
    {"labelDiskSize_13", "QLabel", 319, 490, 56, 16, "Disk Size"},
};

// Tries the three types whose text the table checks. The plain QFrame used as a line is not a
// QLabel, although QLabel derives from QFrame, so it falls through like the combo box. The null
// string returned then compares equal to the table's empty text.
static QString textOf(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QPushButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text();
    return QString();
}

// A text the window shows beside its form (in the status bar or the menu bar), where it is in the
// window, and the width it needs and has.
struct ShownText
{
    // The text exactly as displayed, which may be shorter than the tool tip that goes with it.
    QString text;
    // The rectangle of the whole label or bar in window coordinates, not just of the drawn
    // letters, so overlap tests are strict about the space a label reserves.
    QRect where;
    // Both widths are in pixels. A text is cut off when needs is greater than room.
    int needs = 0;
    int room = 0;
};

// Collects visible, non-empty labels from both bars, then the status bar's temporary message if
// there is one. Before the window is shown no label counts as visible, so callers show it first.
static QList<ShownText> shownTexts(Dorvane &window)
{
    QList<ShownText> shown;
    // The casts give both bars one common type, which the braced list needs for its element type
    // to be deduced.
    for (QWidget *bar :
         {static_cast<QWidget *>(window.statusBar()), static_cast<QWidget *>(window.menuBar())}) {
        for (QLabel *label : bar->findChildren<QLabel *>()) {
            if (!label->isVisible() || label->text().isEmpty())
                continue;
            // The width is measured with the label's own font and set against contentsRect(),
            // which leaves out the frame and margins. mapTo() turns the label's corner into window
            // coordinates, so labels of different bars can be compared.
            shown.append({label->text(), QRect(label->mapTo(&window, QPoint()), label->size()),
                          label->fontMetrics().horizontalAdvance(label->text()),
                          label->contentsRect().width()});
        }
    }
    // A temporary message is drawn over the bar's left, as far as the permanent widgets leave.
    QStatusBar *status = window.statusBar();
    // The message is given the whole bar as its place, so in worstCaseFitsTheWindow() it would
    // collide with a label already shown in the bar.
    if (!status->currentMessage().isEmpty())
        shown.append(
            {status->currentMessage(), QRect(status->mapTo(&window, QPoint()), status->size()),
             status->fontMetrics().horizontalAdvance(status->currentMessage()), status->width()});
    return shown;
}

// Sorts the texts so that a comparison does not depend on the order in which the labels were
// found. Expected lists must therefore be sorted too.
static QStringList textsOf(const QList<ShownText> &shown)
{
    QStringList texts;
    for (const ShownText &one : shown)
        texts << one.text;
    texts.sort();
    return texts;
}

// The device script is set before the window is built, so the window sees three attached devices
// from its first moment. Their positions matter later: index 1 is FT0002.
void MainWindowTest::init()
{
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers({"FT0001", "FT0002", "FT0003"});
    window = std::make_unique<Dorvane>();
}

void MainWindowTest::windowFrame()
{
    QCOMPARE(window->objectName(), QStringLiteral("Dorvane"));
    // The modified mark shows only while some drive holds writes that no file has.
    QCOMPARE(window->windowTitle(), QStringLiteral("Dorvane[*]"));
    // A new window has no unsaved sectors, so the [*] placeholder in the title stays hidden.
    QVERIFY(!window->isWindowModified());
    QCOMPARE(window->size(), QSize(619, 652));
    QCOMPARE(window->centralWidget(), window->form->centralWidget);

    QMenuBar *menuBar = window->menuBar();
    QCOMPARE(menuBar->objectName(), QStringLiteral("menuBar"));
    QCOMPARE(menuBar->geometry(), QRect(0, 0, 619, 26));

    QToolBar *toolBar = window->findChild<QToolBar *>("mainToolBar");
    QVERIFY(toolBar);
    QCOMPARE(window->toolBarArea(toolBar), Qt::TopToolBarArea);
    QVERIFY(toolBar->actions().isEmpty());

    QCOMPARE(window->statusBar()->objectName(), QStringLiteral("statusBar"));
    QVERIFY(window->statusBar()->currentMessage().isEmpty());

    auto *title = window->findChild<QLabel *>("label_2");
    QCOMPARE(title->font().pointSize(), 12);
    auto *line = window->findChild<QFrame *>("line");
    QCOMPARE(line->frameShape(), QFrame::HLine);
    QCOMPARE(line->frameShadow(), QFrame::Sunken);
}

// Every widget has its fixed place, so the window has no other size to take.
void MainWindowTest::windowKeepsItsSize()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Taken after the window is exposed, so the later comparison starts from the final layout and
    // not from one that showing the window might still adjust.
    const QRect loadButton = window->form->loadPC3Button->geometry();
    QCOMPARE(window->minimumSize(), QSize(619, 652));
    QCOMPARE(window->maximumSize(), QSize(619, 652));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!window->statusBar()->isSizeGripEnabled());

    // A desktop's window manager maximises only a window whose largest size allows it (the
    // offscreen platform has no window manager to ask, so only the hints can be checked).
    window->resize(900, 800);
    // The request for 900 by 800 is clamped to the maximum size, which leaves 619 by 652.
    QCOMPARE(window->size(), QSize(619, 652));
    QCOMPARE(window->form->loadPC3Button->geometry(), loadButton);
}

void MainWindowTest::aboutBox()
{
    // The answer is prepared before the action is triggered. Once trigger() has returned, the
    // driver must have recorded exactly one box.
    DialogDriver driver;
    driver.answerQuestion(DialogDriver::PressOk);
    auto *about = window->findChild<QAction *>(QStringLiteral("aboutAction"));
    QVERIFY(about);
    about->trigger();

    QCOMPARE(driver.seen().size(), 1);
    const DialogDriver::Seen box = driver.seen()[0];
    QCOMPARE(box.caption, QStringLiteral("About Dorvane"));
    // DORVANE_VERSION is joined to the literal before it at compile time, so it has to be a string
    // literal itself.
    QVERIFY2(box.text.contains(QStringLiteral("<b>Dorvane</b> " DORVANE_VERSION)),
             qPrintable(box.text));
    QVERIFY(box.text.contains(QStringLiteral("H89")));
    QVERIFY(box.text.contains(QStringLiteral("MIT License")));
}

// Each row gives the serial numbers attached, the device option and the message expected after
// startup. An empty message stands for a device that opened.
void MainWindowTest::deviceMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("attached");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");
    QTest::newRow("auto with none attached") << QList<QByteArray>() << "auto"
                                             << "No FTDI device is attached";
    QTest::newRow("auto with several")
        << QList<QByteArray>({"FT0001", "FT0002"}) << "auto"
        << "Several FTDI devices are attached: choose one from Select USB Device";
    QTest::newRow("serial not attached") << QList<QByteArray>({"FT0001"}) << "FT0009"
                                         << "FTDI device FT0009 is not attached";
    QTest::newRow("opened") << QList<QByteArray>({"FT0001"}) << "FT0001"
                            << "";
}

// What reached only the debug output is shown in the status bar too, until a device opens.
void MainWindowTest::deviceMessages()
{
    QFETCH(QList<QByteArray>, attached);
    QFETCH(QString, device);
    QFETCH(QString, message);
    // The window from init() is destroyed before the script is reset, so it is not left running on
    // devices that change beneath it. The new window then starts with just this row's devices.
    window.reset();
    ScriptedDevice::reset();
    ScriptedDevice::setSerialNumbers(attached);
    window = std::make_unique<Dorvane>();
    Options options;
    options.device = device;
    configureWindow(*window, options);
    // The result is 0 in each row, even where no device opens: a device problem shows up in the
    // label and not in the return value.
    QCOMPARE(startWindow(*window, options), 0);
    QCOMPARE(window->deviceMessageLabel->text(), message);

    // The operator's pick is the next device change.
    if (!attached.isEmpty()) {
        // Index 0 exists only if something is attached. With FT0001 and FT0002 attached, automatic
        // choice leaves its message standing, and this pick opens a device and clears it. In the
        // "opened" row the message was empty already and must stay so.
        window->selectDevice(0);
        QVERIFY(window->link.deviceOpen);
        QCOMPARE(window->deviceMessageLabel->text(), QString());
    }
}

void MainWindowTest::lostDeviceMessages()
{
    // Index 1 is FT0002 in the list set by init(), and the same index is unplugged below.
    window->selectDevice(1);
    QVERIFY(window->link.deviceOpen);
    ScriptedDevice::unplug(1);
    // The test does not tell the link about the loss. qWaitFor() keeps the event loop running
    // until the link notices by itself, and gives up after 5000 ms.
    QVERIFY(QTest::qWaitFor([this] { return !window->link.deviceOpen; }, 5000));
    QCOMPARE(window->deviceMessageLabel->text(),
             QStringLiteral("USB device FT0002 lost; watching for it to come back"));

    ScriptedDevice::plug("FT0002");
    // The watch's tick, which its timer gives once a second.
    window->link.watchForDevice();
    QVERIFY(window->link.deviceOpen);
    QCOMPARE(window->deviceMessageLabel->text(), QStringLiteral("USB device FT0002 reconnected"));
}

// Only the device message varies between rows; the drive states and the failed restore are the
// same in each.
void MainWindowTest::worstCaseFitsTheWindow_data()
{
    QTest::addColumn<QString>("deviceMessage");
    QTest::newRow("none attached") << "No FTDI device is attached";
    QTest::newRow("several attached")
        << "Several FTDI devices are attached: choose one from Select USB Device";
    QTest::newRow("lost") << "USB device FT5X2ABC lost; watching for it to come back";
}

// The most the window ever has to say at once: four drives write-protected with unsaved writes, a
// device message and a drive that did not come back. Every text is there whole, at a place of its
// own inside the fixed window, clear of the menus and the form.
void MainWindowTest::worstCaseFitsTheWindow()
{
    QFETCH(QString, deviceMessage);
    QStringList full;
    // Sectors 0 to 11 are marked in each drive, which makes 12 unsaved. The label shortens this to
    // "PC0: WP, 12*", while the tool tip spells out "PC0: write-protected, 12 unsaved".
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        window->drives.writeProtected[slot] = true;
        for (int sector = 0; sector < 12; ++sector)
            window->drives.markSectorUnsaved(slot, sector);
        full << QStringLiteral("PC%1: write-protected, 12 unsaved").arg(slot);
    }
    window->showDriveStates();
    window->showDeviceMessage(deviceMessage);
    const QString gone = QDir::current().absoluteFilePath(QStringLiteral("gone/work.h8d"));
    // The path must not exist, so the restore fails and leaves its message. An absolute path is
    // used because the tool tip is expected to show it in full, while the label shows only the
    // file name work.h8d.
    QVERIFY(!window->restoreDrive(1, gone));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->size(), QSize(619, 652));

    const QList<ShownText> shown = shownTexts(*window);
    // Rectangles already occupied, in window coordinates: first the menus, then the form's
    // widgets, then each text as it passes its checks.
    QList<QRect> taken;
    // actionGeometry() is relative to the menu bar, so the bar's own position in the window is
    // added to it.
    for (QAction *menu : window->menuBar()->actions())
        taken << QRect(window->menuBar()->mapTo(window.get(), QPoint()) +
                           window->menuBar()->actionGeometry(menu).topLeft(),
                       window->menuBar()->actionGeometry(menu).size());
    QWidget *central = window->centralWidget();
    for (QWidget *widget : central->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // The form's widgets are all there: nothing the bars take cuts them off.
        QVERIFY2(central->rect().contains(widget->geometry()), qPrintable(widget->objectName()));
        // The form's geometry is relative to the central widget and is shifted here to match the
        // other rectangles.
        taken << QRect(widget->mapTo(window.get(), QPoint()), widget->size());
    }
    for (const ShownText &one : shown) {
        QVERIFY2(one.needs <= one.room, qPrintable(QStringLiteral("%1: %2 pixels wide, room for %3")
                                                       .arg(one.text)
                                                       .arg(one.needs)
                                                       .arg(one.room)));
        QVERIFY2(window->rect().contains(one.where), qPrintable(one.text));
        // Because each text joins the list after its own check, the texts are also tested against
        // each other: the third is compared with the menus, the form and the first two texts.
        for (const QRect &other : taken)
            QVERIFY2(!one.where.intersects(other), qPrintable(one.text));
        taken << one.where;
    }
    QStringList expected = {deviceMessage, "PC1: work.h8d could not be loaded again",
                            "PC0: WP, 12*   PC1: WP, 12*   PC2: WP, 12*   PC3: WP, 12*"};
    // textsOf() returns a sorted list, so the expected texts are sorted the same way.
    expected.sort();
    QCOMPARE(textsOf(shown), expected);
    QCOMPARE(window->driveStateLabel->toolTip(), full.join('\n'));
    QCOMPARE(window->windowMessageLabel->toolTip(), "PC1: " + gone + " could not be loaded again");
}

// A menu item's status tip, shown while the pointer is over it and cleared after, takes no message
// away, as a temporary message of the status bar's own would be.
void MainWindowTest::menusLeaveTheMessages()
{
    window->drives.writeProtected[2] = true;
    window->showDriveStates();
    window->showDeviceMessage(QStringLiteral("No FTDI device is attached"));
    QVERIFY(!window->restoreDrive(1, QDir::current().absoluteFilePath(QStringLiteral("gone.h8d"))));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Written in sorted order already, as textsOf() returns it: "No" comes before "PC1", and "PC1"
    // before "PC2".
    const QStringList said = {"No FTDI device is attached",
                              "PC1: gone.h8d could not be loaded again", "PC2: WP"};

    // The first pass shows a tip and the second, with an empty string, clears it, as when the
    // pointer enters and leaves an item.
    for (const QString &tip : {QStringLiteral("A menu item's tip"), QString()}) {
        QStatusTipEvent event(tip);
        QCoreApplication::sendEvent(window.get(), &event);
        QStringList shown = textsOf(shownTexts(*window));
        // The tip itself may be on display and is taken out if so; the three messages must remain
        // either way. The empty tip removes nothing, since shownTexts() skips empty texts.
        shown.removeOne(tip);
        QCOMPARE(shown, said);
    }
    // As the Drives menu does for the item under the pointer.
    window->saveAction[0]->showStatusText(window.get());
    // Nothing is taken out here, so the three messages must be the only texts shown.
    QCOMPARE(textsOf(shownTexts(*window)), said);
}

// The icon is compiled in, one picture per size, so the window has it even when run from the
// build folder: the floppy disk's dark jacket, with the open centre of the disk in its hub window.
void MainWindowTest::windowIcon()
{
    const QIcon icon = window->windowIcon();
    const QList<QSize> sizes = icon.availableSizes();
    // These sizes must be present as pictures of their own. Asking for a pixmap alone would not
    // show that, since QIcon can scale a larger picture down.
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));

    const QImage picture = icon.pixmap(QSize(128, 128)).toImage();
    // The size is checked before any pixel is read, because the coordinates below are meant for a
    // 128 by 128 picture.
    QCOMPARE(picture.size(), QSize(128, 128));
    // A point near the left edge, halfway down: it must be fully opaque and dark, with a grey
    // value under 80 on a scale of 0 to 255.
    const QRgb jacket = picture.pixel(12, 64);
    QCOMPARE(qAlpha(jacket), 255);
    QVERIFY2(qGray(jacket) < 80, qPrintable(QString::number(qGray(jacket))));
    // Near the middle of the picture the alpha is 0, so the hub opening is truly transparent and
    // not merely painted in a light colour.
    QCOMPARE(qAlpha(picture.pixel(64, 66)), 0);
}

// Turns each kWidgets row into a data row, so a misplaced widget fails under its own name and the
// others are still checked.
void MainWindowTest::widgets_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    for (const WidgetRow &row : kWidgets) {
        QTest::newRow(row.name) << QString::fromLatin1(row.className)
                                << QRect(row.x, row.y, row.width, row.height)
                                << QString::fromLatin1(row.text);
    }
}

void MainWindowTest::widgets()
{
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    // The row's tag is the object name. The search covers the whole window, so the parent is
    // checked separately below.
    auto *widget = window->findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget(), window->form->centralWidget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(textOf(widget), text);
}

void MainWindowTest::widgetsInCreationOrder()
{
    // Keyboard focus follows creation order, and later widgets lie above earlier ones.
    QStringList expected;
    for (const WidgetRow &row : kWidgets)
        expected << QString::fromLatin1(row.name);
    QStringList actual;
    // children() keeps creation order as long as no widget is raised or lowered. It can also hold
    // objects that are not widgets, which are passed over.
    for (QObject *child : window->form->centralWidget->children()) {
        if (child->isWidgetType())
            actual << child->objectName();
    }
    QCOMPARE(actual, expected);
}

// The sender's name serves as both the tag and the lookup key. The SIGNAL and SLOT macros yield
// strings, so the signatures are stored as byte arrays and matched at run time.
void MainWindowTest::connections_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("slot");
    const auto row = [](const char *sender, const char *signal, const char *slot) {
        QTest::newRow(sender) << QString::fromLatin1(sender) << QByteArray(signal)
                              << QByteArray(slot);
    };
    // The exit button's connection is checked by clicking it, below.
    row("selectDeviceComboBox", SIGNAL(activated(int)), SLOT(selectDevice(int)));
    row("unloadPC0Button", SIGNAL(clicked()), SLOT(unloadPC0()));
    row("unloadPC1Button", SIGNAL(clicked()), SLOT(unloadPC1()));
    row("unloadPC2Button", SIGNAL(clicked()), SLOT(unloadPC2()));
    row("unloadPC3Button", SIGNAL(clicked()), SLOT(unloadPC3()));
    row("loadPC0Button", SIGNAL(clicked()), SLOT(loadPC0()));
    row("loadPC1Button", SIGNAL(clicked()), SLOT(loadPC1()));
    row("loadPC2Button", SIGNAL(clicked()), SLOT(loadPC2()));
    row("loadPC3Button", SIGNAL(clicked()), SLOT(loadPC3()));
}

void MainWindowTest::connections()
{
    QFETCH(QString, sender);
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, slot);

    QObject *widget = window->findChild<QObject *>(sender);
    QVERIFY(widget);
    // A unique connection is refused exactly when the same connection is already made.
    QVERIFY(!QObject::connect(widget, signal, window.get(), slot, Qt::UniqueConnection));
}

void MainWindowTest::exitButtonClosesWindow()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->form->exitButton, Qt::LeftButton);
    // Closing hides the window but does not destroy it, so the window can still be asked here.
    QVERIFY(!window->isVisible());
}

// Pins down the methods the class adds to its meta-object, by position. Slots are listed in
// declaration order, so reordering, adding or renaming one in the class makes this test fail.
void MainWindowTest::slotTableOrder()
{
    const QStringList expected = {
        "loadimage(int)", "selectDevice(int)", "getCommand()", "timtic()",
        "unloadPC0()",    "unloadPC1()",       "unloadPC2()",  "unloadPC3()",
        "loadPC0()",      "loadPC1()",         "loadPC2()",    "loadPC3()",
    };
    const QMetaObject &meta = Dorvane::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("Dorvane"));
    // methodOffset() is the number of inherited methods, so the difference counts the class's own,
    // 12 here. A signal or an invokable method would count as well.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), int(expected.size()));
    for (int i = 0; i < int(expected.size()); ++i) {
        // The index is absolute: entry 3, "timtic()", is found at methodOffset() + 3.
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(QString::fromLatin1(method.methodSignature()), expected[i]);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Public);
    }
    // Equal values mean that the class declares no properties of its own beyond those it inherits.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.classInfoCount(), 0);
}

void MainWindowTest::statusReplies_data()
{
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("actual");
    // Copies kStatusReplySize bytes into the row, so the row's data does not depend on the window,
    // which init() replaces before the row runs.
    const auto reply = [this](const unsigned char *bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes), kStatusReplySize);
    };
    QTest::newRow("statusOk") << H89Packets::statusOk() << reply(window->server.statusOk);
    QTest::newRow("statusNotLoaded")
        << H89Packets::statusNotLoaded() << reply(window->server.statusNotLoaded);
    QTest::newRow("statusWriteError")
        << H89Packets::statusWriteError() << reply(window->server.statusWriteError);
    QTest::newRow("statusReadError")
        << H89Packets::statusReadError() << reply(window->server.statusReadError);
    // Only byte 0 is the H89's; the rest is fixed so nothing stale or success-like goes out.
    QTest::newRow("statusUnknownUnit")
        << H89Packets::statusUnknownUnit() << reply(window->server.statusUnknownUnit);
}

void MainWindowTest::statusReplies()
{
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, actual);
    // Compared as spaced hex, so a failure prints readable bytes. A difference in length shows up
    // as well.
    QCOMPARE(actual.toHex(' '), expected.toHex(' '));
}

void MainWindowTest::initialState()
{
    QVERIFY(!window->link.deviceOpen);
    QVERIFY(window->server.commandEnabled);
    QVERIFY(window->lastImagePath.isEmpty());
    QCOMPARE(window->link.ftHandle, nullptr);
    // The per-drive arrays must point at the form's fields with the same number. With two entries
    // swapped, one drive's details would appear in another drive's row.
    for (int slot = 0; slot < kDriveSlots; ++slot) {
        QCOMPARE(window->drives.images[slot], nullptr);
        QCOMPARE(window->lineEditDiskLabel[slot]->objectName(),
                 QStringLiteral("lineEditDiskLabel_%1").arg(slot));
        QCOMPARE(window->lineEditDiskSize[slot]->objectName(),
                 QStringLiteral("lineEditDiskSize_%1").arg(slot));
        QCOMPARE(window->imageEdit[slot]->objectName(), QStringLiteral("imageEdit_%1").arg(slot));
        QCOMPARE(window->lineEditSPT[slot]->objectName(),
                 QStringLiteral("lineEditSPT_%1").arg(slot));
        QCOMPARE(window->lineEditVolNum[slot]->objectName(),
                 QStringLiteral("lineEditVolNum_%1").arg(slot));
    }
    // The poll belongs to the link and waits for a device: with none open it would only spin.
    QCOMPARE(window->link.pollTimer->parent(), &window->link);
    QVERIFY(!window->link.pollTimer->isActive());
    // A zero interval fires whenever the event loop has nothing else waiting, so once started the
    // poll runs as often as the loop allows.
    QCOMPARE(window->link.pollTimer->interval(), 0);
}

// Supplies a main() with the application object that widgets need. The .moc file included after it
// carries the meta-object code for the test class, which is needed because a Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
