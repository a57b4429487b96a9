#include "form/image_save_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

ImageSaveName askImageSaveName(QWidget *parent, const QString &caption, const QString &start,
                               const QString &filter, const QString &defaultSuffix,
                               const std::function<bool(const QString &)> &refuses)
{
    // The dialog (a desktop's native one too) asks nothing about an existing file: that question
    // comes below, once the name is whole and has been looked at.
    QString name = QFileDialog::getSaveFileName(parent, caption, start, filter, nullptr,
                                                QFileDialog::DontConfirmOverwrite);
    ImageSaveName result;
    if (name.isEmpty())
        return result;
    const QFileInfo typed(name);
    if (!defaultSuffix.isEmpty() && !typed.isDir() && typed.suffix().isEmpty())
        name += QLatin1Char('.') + defaultSuffix;
    if (refuses && refuses(name)) {
        result.refused = name;
        return result;
    }
    // Qt's own question, in its own words (and translations), as its dialog would have asked it.
    const QFileInfo chosen(name);
    if (chosen.exists() &&
        QMessageBox::warning(parent, caption,
                             QFileDialog::tr("%1 already exists.\nDo you want to replace it?")
                                 .arg(chosen.fileName()),
                             QMessageBox::Yes | QMessageBox::No,
                             QMessageBox::No) != QMessageBox::Yes)
        return result;
    result.chosen = name;
    return result;
}
