#pragma once
// What a repair of the cache owes the user, noted on disk beside the cache
// ("<cache>.repair-message") before the damaged file goes aside, and
// removed once its message has been handed to the window: a program ended
// between the two (a kill, a power cut) leaves the note, and the next
// start gives the message.
//
// The note, UTF-8 text, one "key=value" a line, each value percent-encoded:
//   velox-repair-message 1
//   words, detail, movedTo (the name in the cache's folder), carried,
//   unreadable, unsure, cutShort, pagesCutOff, lostCutOff, cutOffEstimate,
//   redone
//   sha256=<hex of every byte before this line>
// Written under another name, synced, renamed and the folder synced: it is
// there whole or not at all. A note whose checksum fails (a damaged disk)
// is trusted in nothing; that a message was lost is all it tells.
//
// Beside it, the note of every other message owed when the program ends
// before it could be given ("<cache>.owed-messages"): what is told while
// quitting goes there, in order, and the next start gives it. The same
// form, each message a line of its own with its own checksum, so that a
// damaged line costs that message alone, said:
//   velox-owed-messages 1
//   <information|warning|error>=<the text, percent-encoded> sha256=<hex>
//   lost= sha256=<hex>   (an earlier note here could not be read)
// the checksum over the line's bytes before " sha256=".
#include "data/cache/cache_file.h"
#include "data/cache/cache_rescue.h"
#include "data/cache/cache_words.h"

#include <QByteArray>
#include <QString>
#include <QVector>

struct RepairNote {
    bool present = false; // a note is there
    bool whole = false;   // and its checksum holds
    QString cache;        // the cache's name, absolute
    CacheCheck check;     // what the check found: words and detail
    CacheRescue moved;    // what the repair did (moved aside, counts)
    QByteArray bytes;     // the note as read
};

// The note's name beside the cache.
QString repairNoteName(const QString &cache);

// Writes the note of a repair whose damaged file is about to go aside to
// `moved.movedTo`; false when it could not be made to last.
bool writeRepairNote(const QString &cache, const CacheCheck &check, const CacheRescue &moved);

// The note beside the cache, if any.
RepairNote readRepairNote(const QString &cache);

// Removes the note once its message was handed over: only the note read
// (its bytes the same), so that a later repair's note stays.
void removeRepairNote(const QString &cache, const QByteArray &bytes);

// The note of messages owed beside the cache.
QString owedNoteName(const QString &cache);

// Adds a message after those the note holds already, or begins the note;
// false when it could not be made to last. Safe from any thread.
bool oweMessage(const QString &cache, const Told &told);

struct OwedNote {
    // In order: a message as it was owed, or (unread > 0) that many lines
    // that could not be read; unread -1: the note as a whole could not be.
    struct Entry {
        Told told;
        int unread = 0;
    };
    bool present = false;
    QVector<Entry> entries;
    QByteArray bytes; // the note as read
};

OwedNote readOwedNote(const QString &cache);

// Removes the note once its messages were handed over: only the note read
// (its bytes the same), so that messages owed since stay.
void removeOwedNote(const QString &cache, const QByteArray &bytes);
