// The name a drive slot shows for its image file: the file's name without its directories.
#pragma once

#include <QString>

// The file dialog separates directories with "/" on every platform, so only "/" counts; a "\" is
// an ordinary character of the name. A name without "/" is shown whole.
inline QString imageShortName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}
