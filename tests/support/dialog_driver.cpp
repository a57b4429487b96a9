#include "dialog_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "form/operator_dialogs.h"

namespace {
// Long enough for any dialog to appear on a loaded machine, short enough that a broken test ends.
constexpr qint64 kAnswerDeadlineMs = 5000;
constexpr int kLookIntervalMs = 5;
} // namespace

DialogDriver::DialogDriver(QObject *parent) : QObject(parent)
{
    // The tests answer Qt's own dialog widgets; a platform's native dialog has none to press.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // The tests run offscreen, where the program answers its own questions at once; this driver
    // is there to answer them, so they wait for it.
    setDialogsWaitOffscreen(true);
    timer.setInterval(kLookIntervalMs);
    connect(&timer, &QTimer::timeout, this, &DialogDriver::tick);
    timer.start();
}

DialogDriver::~DialogDriver()
{
    setDialogsWaitOffscreen(false);
}

void DialogDriver::chooseFile(const QString &path)
{
    Step step;
    step.file = true;
    step.path = path;
    steps.append(step);
}

void DialogDriver::chooseItem(const QString &item)
{
    Step step;
    step.item = true;
    step.path = item;
    steps.append(step);
}

void DialogDriver::answerQuestion(QuestionAnswer answer)
{
    Step step;
    step.answer = answer;
    steps.append(step);
}

void DialogDriver::whileOpen(std::function<void(QWidget *)> onShown, std::function<bool()> until)
{
    Q_ASSERT(!steps.isEmpty());
    steps.last().onShown = std::move(onShown);
    steps.last().until = std::move(until);
}

void DialogDriver::tick()
{
    QWidget *dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->isVisible())
        return;

    // The question whether to replace the file a file dialog has just taken is part of that
    // choice, wherever it is asked from: the operator who chose the file says Yes.
    auto *replace = qobject_cast<QMessageBox *>(dialog);
    if (replace && replace->text().endsWith(QStringLiteral("Do you want to replace it?")) &&
        replace->button(QMessageBox::Yes) && !shown.isEmpty() && shown.last().accepted &&
        shown.last().className == QStringLiteral("QFileDialog")) {
        ++shown.last().replaceQuestions;
        replace->button(QMessageBox::Yes)->click();
        return;
    }

    if (steps.isEmpty()) {
        Seen seen;
        seen.className = dialog->metaObject()->className();
        seen.caption = dialog->windowTitle();
        shown.append(seen);
        dialog->close();
        return;
    }

    const Step &step = steps.first();
    if (current != dialog) {
        current = dialog;
        waitingSince = QDateTime::currentMSecsSinceEpoch();
        if (step.onShown)
            step.onShown(dialog);
    }
    const bool met = !step.until || step.until();
    const bool late = QDateTime::currentMSecsSinceEpoch() - waitingSince > kAnswerDeadlineMs;
    if (!met && !late)
        return;

    const Step taken = steps.takeFirst();
    current = nullptr;
    Seen seen;
    seen.conditionMet = met;
    answer(dialog, taken, seen);
    shown.append(seen);
}

void DialogDriver::answer(QWidget *dialog, const Step &step, Seen &seen)
{
    seen.className = dialog->metaObject()->className();
    seen.caption = dialog->windowTitle();
    seen.parent = dialog->parentWidget();

    if (auto *files = qobject_cast<QFileDialog *>(dialog)) {
        seen.expected = step.file;
        seen.saveMode = files->acceptMode() == QFileDialog::AcceptSave;
        seen.directory = files->directory().canonicalPath();
        seen.nameFilters = files->nameFilters();
        seen.selectedFile = files->selectedFiles().value(0);
        if (!step.file || step.path.isEmpty()) {
            files->reject();
            return;
        }
        // Typed into the name field, as an operator would: selectFile is not reliable once the
        // dialog's folder model has finished loading.
        if (auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(step.path);
        else
            files->selectFile(step.path);
        // A save over an existing file makes the dialog ask, from inside its accept, whether to
        // replace it; the operator who chose that file says Yes.
        QTimer confirm;
        confirm.setInterval(kLookIntervalMs);
        connect(&confirm, &QTimer::timeout, files, [files, &seen] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QAbstractButton *yes = box ? box->button(QMessageBox::Yes) : nullptr;
            if (yes) {
                ++seen.replaceQuestions;
                yes->click();
            }
        });
        confirm.start();
        // Through QDialog, where accept is public; the file dialog's own accept checks the choice.
        static_cast<QDialog *>(files)->accept();
        confirm.stop();
        seen.accepted = !files->isVisible();
        // A file the dialog would not take must not leave it open for ever.
        if (!seen.accepted)
            files->reject();
        return;
    }

    if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
        seen.expected = step.item;
        seen.labelText = input->labelText();
        seen.items = input->comboBoxItems();
        seen.editable = input->isComboBoxEditable();
        if (!step.item || step.path.isEmpty()) {
            input->reject();
            return;
        }
        input->setTextValue(step.path);
        input->accept();
        seen.accepted = true;
        return;
    }

    if (auto *question = qobject_cast<QMessageBox *>(dialog)) {
        seen.expected = !step.file && !step.item;
        seen.text = question->text();
        seen.informativeText = question->informativeText();
        seen.buttons = question->standardButtons();
        seen.icon = question->icon();
        if (question->defaultButton()) {
            seen.defaultButton = question->standardButton(question->defaultButton());
            seen.defaultButtonText = question->defaultButton()->text();
        }
        for (QAbstractButton *button : question->buttons())
            seen.buttonTexts.append(button->text());
        if (step.file || step.item) {
            question->close();
            return;
        }
        const auto press = [question](QMessageBox::StandardButton which) {
            if (QAbstractButton *button = question->button(which))
                QTest::mouseClick(button, Qt::LeftButton);
            else
                question->close();
        };
        switch (step.answer) {
        case PressSave:
            press(QMessageBox::Save);
            break;
        case PressDiscard:
            press(QMessageBox::Discard);
            break;
        case PressCancel:
            press(QMessageBox::Cancel);
            break;
        case PressEscape:
            QTest::keyClick(question, Qt::Key_Escape);
            break;
        case CloseBox:
            question->close();
            break;
        case PressOk:
            press(QMessageBox::Ok);
            break;
        case PressAccept: {
            QAbstractButton *accept = nullptr;
            for (QAbstractButton *button : question->buttons())
                if (question->buttonRole(button) == QMessageBox::AcceptRole)
                    accept = button;
            if (accept)
                QTest::mouseClick(accept, Qt::LeftButton);
            else
                question->close();
            break;
        }
        }
        return;
    }

    dialog->close();
}
