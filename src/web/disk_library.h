// The disk library of --images: a folder of .h8d files the web page lists, loads from, uploads
// into and makes blank disks in. A request names a disk by a plain file name only; this is where
// such a name becomes a path, and where nothing outside the folder is ever reached.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

class DiskLibrary
{
public:
    // The largest upload: a whole image buffer.
    static constexpr qint64 kMaxUploadBytes = 800000;

    // `folder` as given; made by the server's start when missing.
    explicit DiskLibrary(const QString &folder);

    QString folder() const { return root; }

    // Why `name` is no plain name of a disk here: a path, "." or "..", a hidden name, no ".h8d"
    // ending. Empty when it is one.
    static QString nameProblem(const QString &name);
    // The path of the disk `name`, which may not exist yet; empty with `problem` set when the
    // name is not plain or is a symbolic link that leads out of the folder.
    QString pathOf(const QString &name, QString *problem) const;

    // Why a read of a disk failed: 400 for a name that is not plain or a link out, 404 for no
    // such disk.
    struct Read
    {
        int status = 200;
        QString problem;
    };
    // The first `most` bytes of the disk `name`; with `read` telling why not.
    QByteArray read(const QString &name, qint64 most, Read *read) const;

    // Every disk: "name", "size", "label", "volume", "sectors" (the label sector's), and
    // "drive" (-1: none) from `driveFiles`, the drives' files by drive number.
    QJsonArray list(const QStringList &driveFiles) const;

    // Why `bytes` is no whole disk image to take: longer than an image buffer, or not whole
    // sectors. Empty when it is one.
    static QString uploadProblem(const QByteArray &bytes);
    // Writes `bytes` as the disk `path` (a pathOf), whole or not at all; false with `error`.
    static bool write(const QString &path, const QByteArray &bytes, QString *error);

private:
    QString root;
};
