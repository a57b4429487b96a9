// Dorvane's state folder: where the program keeps the files of its own (the write journals, the
// log of a desktop start), never beside the operator's images.
#pragma once

#include <QString>

// The folder's absolute path: $XDG_STATE_HOME/dorvane, or ~/.local/state/dorvane when that is
// unset or not absolute, on Linux and the other XDG desktops; the application-data folder
// elsewhere. It may not exist yet.
QString stateFolderPath();

// Makes the folder (and its parents) when it is missing, readable by its owner only. Returns the
// path, or an empty text with `error` saying why when it cannot be made.
QString ensureStateFolder(QString *error = nullptr);
