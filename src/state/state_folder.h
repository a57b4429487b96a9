// Dorvane's state folder: where the program keeps the files of its own (the write journals, the
// log of a desktop start, the session), never beside the operator's images.
#pragma once

#include <QString>

#include <sys/types.h>

// The folder's absolute path: $XDG_STATE_HOME/dorvane, or ~/.local/state/dorvane when that is
// unset or not absolute, on Linux and the other XDG desktops; the application-data folder
// elsewhere. It may not exist yet.
QString stateFolderPath();

// Makes the folder (and its parents) when it is missing, readable by its owner only. Returns the
// path, or an empty text with `error` saying why when it cannot be made or is not fit for use
// (privateFolderProblem).
QString ensureStateFolder(QString *error = nullptr);

// Why the folder at `path` must not hold what the H89 wrote: it is not a folder (a symbolic link
// to one counts as none), is another user's, or others may reach into it (its mode is not 0700),
// so that a file planted there or a link swapped in could take the writes or turn them against a
// file of the operator's. Empty when it is fit.
QString stateFolderProblem(const QString &path);

// Opens `path` as the file itself, never through a symbolic link at its last component, and not
// inherited by programs started later (O_NOFOLLOW | O_CLOEXEC added to `flags`). A file the
// program makes gets `mode`. Returns the descriptor, or -1 with errno set.
int openOwnFile(const QString &path, int flags, mode_t mode = 0600);

// What a file opened without blocking (O_NONBLOCK, so that a FIFO put in its place cannot hold up
// the open until a writer or reader comes) must be before it is used.
enum class OpenedFile {
    // A regular file: not a FIFO, a device or a socket.
    Regular,
    // A regular file of this user's with no other name, for the files the program writes of its
    // own accord in a folder that may be shared ("logfile.dat", the log): a hard link planted
    // there would have it write into another file.
    OwnRegular,
};
// Whether the file open at `fd` is `wanted`; if so it is made blocking again for its use.
bool takeOpenedFile(int fd, OpenedFile wanted);

// The stem of the names of the program's files about the image file at `canonicalPath` (its drive
// lock, the record of a save under way): a digest of the path, so that every name of the file
// finds the same ones, and no path of the operator's shows in the folder.
QString stateFileStem(const QString &canonicalPath);
