// Answers the modal dialogs that the window opens from inside a button click.
//
// A click runs the whole operation, dialogs included, before it returns, so the answers are given
// in advance: the test lists the dialogs it expects, in order, clicks, and afterwards looks at what
// each dialog showed. The driver looks for the active modal widget from a timer, which fires inside
// the dialog's own event loop, just as the window's poll timer does.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QWidget;

class DialogDriver : public QObject
{
    Q_OBJECT

public:
    // How the question box is answered: one of its buttons, the Escape key, or its window closed.
    // PressAccept presses the box's button of the accept role, such as a "Restore" of its own.
    enum QuestionAnswer {
        PressSave,
        PressDiscard,
        PressCancel,
        PressEscape,
        CloseBox,
        PressAccept,
        PressOk
    };

    // What one modal dialog showed when the driver found it.
    struct Seen
    {
        QString className;     // "QFileDialog", "QMessageBox", or whatever else turned up
        bool expected = false; // it matched the kind of the step it was taken for
        QString caption;
        QWidget *parent = nullptr;
        // File dialogs.
        bool saveMode = false;
        QString directory; // canonical path
        QStringList nameFilters;
        QString selectedFile;  // the name the dialog offered when it opened (absolute)
        bool accepted = false; // the chosen file was taken (false after a cancel)
        // Questions whether to replace the chosen file, asked after it was chosen (each answered
        // Yes, as by the operator who chose that file).
        int replaceQuestions = 0;
        // Question boxes.
        QString text;
        QString informativeText;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttonTexts; // every button's text, in the box's order
        QString defaultButtonText;
        // Item dialogs (QInputDialog): the label, the items offered, and whether one can be typed.
        QString labelText;
        QStringList items;
        bool editable = false;
        // The step's condition held before the answer was given (true when it had none).
        bool conditionMet = true;
    };

    explicit DialogDriver(QObject *parent = nullptr);
    ~DialogDriver() override;

    // The next dialog is a file dialog: choose `path` (absolute), or cancel when it is empty.
    void chooseFile(const QString &path);
    // The next dialog is an item dialog: choose `item`, or cancel when it is empty.
    void chooseItem(const QString &item);
    // The next dialog is a message box (the unload question, a warning), answered as given.
    void answerQuestion(QuestionAnswer answer);

    // For the step added last: `onShown` runs once when its dialog is found, and the answer waits
    // until `until` holds (or a few seconds have passed, which the step records as unmet). The
    // dialog's event loop keeps running meanwhile.
    void whileOpen(std::function<void(QWidget *)> onShown, std::function<bool()> until = {});

    // Every dialog found so far, expected or not, in the order they appeared. Dialogs beyond the
    // listed steps are recorded and rejected so that a test never hangs on them.
    QList<Seen> seen() const { return shown; }
    // Steps whose dialog never appeared.
    int unanswered() const { return int(steps.size()); }

private:
    struct Step
    {
        bool file = false;
        bool item = false;
        QString path; // the file or the item to choose
        QuestionAnswer answer = PressCancel;
        std::function<void(QWidget *)> onShown;
        std::function<bool()> until;
    };

    void tick();
    void answer(QWidget *dialog, const Step &step, Seen &seen);

    QList<Step> steps;
    QList<Seen> shown;
    QTimer timer;
    QPointer<QWidget> current; // the dialog found for the first step, while its answer waits
    qint64 waitingSince = -1;
};
