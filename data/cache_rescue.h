#pragma once
// The rescue of a damaged cache file: a fresh cache with every waiting
// record that can still be read from the damaged one.
#include "data/cache_file.h"

#include <QString>

#include <atomic>

struct CacheRescue {
    bool movedAside = false;
    QString movedTo;  // name the damaged file now has
    QString error;    // why it could not be moved, or no new cache took its place
    // Why the damaged file, moved aside, could not be moved back when no
    // new cache took its place; empty when it went back (or never had to).
    QString notMovedBack;
    int carriedOver = -1; // pending records copied into the fresh file, -1 none attempted
    // Records waiting for upload (pending, or refused by the server and
    // tried again later) that could not be read (or read as garbage) and
    // stay behind in the old file; -1 when none of it could be read.
    int unreadable = 0;
    // Of those, the ones the file no longer tells were waiting: they may
    // have been uploaded already.
    int unreadableMayBeUploaded = 0;
    // Asked to stop before it ended: the damaged file is where it was.
    bool stopped = false;
};

// Moves the damaged file (and its journal files) aside as
// "<file>.<why>-<yyyyMMdd-hhmmss>", creates a fresh cache and copies into
// it every pending record that can still be read from the old one: past
// damaged pages, through a rebuilt first page when that one is lost, and
// from the table's leaf pages read by hand where the way down to them is
// lost. A row that reads but is not one the cache could have written is
// left behind. It ends on any file, in a time bounded by the file's size.
// A set stop flag ends the rescue early (stopped).
CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check,
                            const std::atomic<bool> *stop = nullptr);

// Test seam: called once the damaged file has been moved aside, before a
// new cache is started in its place. None by default.
using CacheRescueHook = void (*)(const QString &movedTo);
void setCacheRescueHook(CacheRescueHook hook);

