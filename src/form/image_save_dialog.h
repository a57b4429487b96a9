// The dialog that asks for the file a drive's disk, or a blank image, is to be written to.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// What the dialog came to: the file chosen, or the one `refuses` turned down (each empty when
// not); both empty after a cancel.
struct ImageSaveName
{
    QString chosen;
    QString refused;
};

// Asks for a file to write, starting at `start` (a folder, or a file to offer), offering
// `filter`. A name without a suffix gets `defaultSuffix`, when one is given. The name is put to
// `refuses` before anything else: a file it turns down is returned as refused, with no question
// about replacing what must not be written at all. Only then is an existing file's replacing
// asked about; No chooses nothing.
ImageSaveName askImageSaveName(QWidget *parent, const QString &caption, const QString &start,
                               const QString &filter, const QString &defaultSuffix,
                               const std::function<bool(const QString &)> &refuses);
