// ImageJournal: what a drive slot keeps about the journals of the image loaded into it.
#pragma once

#include <memory>
#include <vector>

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
    // Takes the H89's writes. Made at the H89's first write, so that an image the H89 only reads
    // leaves no file behind, or carried on from a restored journal.
    std::unique_ptr<WriteJournal> file;
    // The other journals restored into the image: they take no new writes, but hold writes the
    // image has, so they end with `file`, on a save or a Discard, and are kept with it otherwise.
    std::vector<std::unique_ptr<WriteJournal>> restored;
    // The journal could not be written; logged once, and the image is served without one.
    bool failed = false;

    // Different sectors the slot's journals hold.
    int sectors() const;
};

// Reads the image's identity: the canonical path of its file, and the length and SHA-256 of the
// bytes its load read. Called right after the load, before the H89 can write into it.
Journal::ImageIdentity imageIdentity(const QString &fileName, QByteArrayView loadedBytes);
