// SaveRecord: what a save that was cut short leaves beside its file, and its clearing.
//
// A save writes the new file beside its final place under a name of Qt's (the file's name, a dot
// and six random letters and digits) and renames it over the old one once every byte is written.
// Killed before the rename, the save leaves that file there for good, beside the operator's image.
// Its name is Qt's alone to choose, and a name of that shape could also be a file of the
// operator's ("disk.h8d.backup"); so, while a save runs, a record in the state folder (locked by
// the saving process) lists the names of that shape that were there before it. A later load or
// save of the file that finds the record unlocked knows the save was cut short, removes the names
// of that shape that the record does not list, with a line each, and then the record.
#pragma once

#include <QString>

class SaveRecord
{
public:
    // Clears what a save of `fileName` that was cut short left, and records the save about to
    // begin; nothing is recorded when the state folder is unfit.
    explicit SaveRecord(const QString &fileName);
    // The save ended, either way (a failed one removes its own file): the record goes.
    ~SaveRecord();

    SaveRecord(const SaveRecord &) = delete;
    SaveRecord &operator=(const SaveRecord &) = delete;

    // Clears what a save of `fileName` that was cut short left; for a load.
    static void clearCutShort(const QString &fileName);

private:
    QString path;
    int fd = -1;
};
