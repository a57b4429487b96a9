// ImageJournal: what a drive slot keeps about the journal of the image loaded into it.
#pragma once

#include <memory>

#include "journal/journal_format.h"
#include "journal/journal_sync.h"
#include "journal/write_journal.h"

class H8DImage;

struct ImageJournal
{
    // The image whose writes the journal records. A slot whose image is another one (a load
    // replaced it) keeps the journal for a later load instead of appending to it or ending it.
    const H8DImage *image = nullptr;
    // The file the image was loaded from, as the load read it: the journal's header.
    Journal::ImageIdentity identity;
    // Made at the H89's first write, so that an image the H89 only reads leaves no file behind.
    std::unique_ptr<WriteJournal> file;
    // The journal could not be written; logged once, and the image is served without one.
    bool failed = false;
};

// Reads the image's identity: the canonical path of its file, and the length and SHA-256 of the
// bytes its load read. Called right after the load, before the H89 can write into it.
Journal::ImageIdentity imageIdentity(const QString &fileName, QByteArrayView loadedBytes);
