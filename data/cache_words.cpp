/*
 * Builds the messages shown about the first-response cache. Most functions take the state of one
 * cache event (a lock held elsewhere, a repair cut short at the last exit, a check that could not
 * run, a rescue, a write or clear that failed, a refused record) and return a Told that pairs the
 * wording with a kind: Error, Warning or Information. The helpers full and dataSize make every
 * path absolute and every size an SI figure. rescued picks its wording and kind from the
 * CacheRescue counts and inserts the clause that rescueAwaits returns.
 */
#include "data/cache_words.h"

#include <QFileInfo>
#include <QLocale>

namespace CacheWords {

namespace {
// A relative name is resolved against the current working directory, so the message names the
// actual file wherever the program was started.
QString full(const QString &name)
{
    return QFileInfo(name).absoluteFilePath();
}

QString dataSize(qint64 bytes)
{
    // The C locale keeps the figure independent of the user's number format. Precision 0 with SI
    // units on a base of 1000 turns 5000000 bytes into "5 MB".
    return QLocale::c().formattedDataSize(bytes, 0, QLocale::DataSizeSIFormat);
}
} // namespace

Told inUse(const QString &cache)
{
    return {QString("The first-response cache %1 is in use by another running instance of the "
                    "program.\nThis instance does not store or upload first-response records.")
                .arg(full(cache)),
            ToldKind::Error};
}

QList<Told> cutRescue(const CutRescue &cut, const QString &cacheName)
{
    QList<Told> texts;
    const QString cache = full(cacheName);
    const QString repair("The repair of the first-response cache cut short at the last exit ");
    // A non-empty finished name with a negative taken count means the repaired cache itself was
    // put in place. Zero or more means its records were taken into a cache started since then.
    if (!cut.finished.isEmpty() && cut.taken < 0) {
        texts.append({repair + QString("was finished at this start: the repaired cache took its place as %1, "
                                       "and the damaged file is kept as %2.")
                                   .arg(cache, full(cut.finished)),
                      ToldKind::Information});
    } else if (!cut.finished.isEmpty()) {
        // Traced: taken = 3 and present = 1 give "3 records waiting for upload were taken … (1 in
        // it already)".
        QString text = repair + QString("was finished at this start: %1 waiting for upload %2 taken from the "
                                        "repaired cache into the cache started since at %3")
                                    .arg(countOfRecords(cut.taken), cut.taken == 1 ? "was" : "were", cache);
        if (cut.present > 0)
            text += QString(" (%1 in it already)").arg(cut.present);
        text += QString(". The damaged file is kept as %1.").arg(full(cut.finished));
        // Unread records turn the message into a Warning. When keptIn is empty, "it" refers back
        // to the repaired cache.
        if (cut.unreadable > 0)
            text += QString("\n%1 of the repaired cache could not be read and %2 in %3.")
                        .arg(countOfRecords(cut.unreadable), cut.unreadable == 1 ? "remains" : "remain",
                             cut.keptIn.isEmpty() ? QString("it") : full(cut.keptIn));
        texts.append({text, cut.unreadable > 0 ? ToldKind::Warning : ToldKind::Information});
    }
    // This is checked apart from the branches above, so the list can hold an Information and a
    // Warning together. It is empty when finished and error are both empty. blocked adds the
    // sentence saying that new records wait.
    if (!cut.error.isEmpty())
        texts.append({repair + QString("could not be finished at this start: %1.\nThe records waiting for upload in "
                                       "the repaired cache are kept there; the next start tries again.%2")
                                   .arg(cut.error, cut.blocked ? QString("\nNew first-response records are not "
                                                                         "stored until then.")
                                                               : QString()),
                      ToldKind::Warning});
    return texts;
}

Told checkMissed(const QString &cache, const QString &why, const QString &heldFile)
{
    return {QString("The first-response cache %1 could not be checked (%2).\nFirst-response records are held in "
                    "%3 and stored in the cache once it has been checked; the check is tried again after a "
                    "pause that grows to 10 minutes, and at each upload.")
                .arg(full(cache), why, full(heldFile)),
            ToldKind::Warning};
}

// Returns a clause ending in ", " that rescued places before "after a pause". Only NoRights and
// NoRoom produce words; any other failure gives an empty string.
QString rescueAwaits(CacheRescue::Failure lacked, const QString &file)
{
    using F = CacheRescue::Failure;
    const auto size = dataSize;
    if (lacked == F::NoRights)
        return QString("once its folder can be written, ");
    if (lacked != F::NoRoom)
        return QString();
    qint64 each = 0;
    const qint64 limit = rescueFileSizeLimit(file, &each);
    // A negative limit from rescueFileSizeLimit makes the clause name the free space that
    // rescueRoom gives for the file. Otherwise it names the program's limit and the per-file size
    // that the call filled into each.
    if (limit < 0)
        return QString("once its folder has %1 free, ").arg(size(rescueRoom(file)));
    return QString("once the program's file-size limit of %1 allows files of %2, ").arg(size(limit), size(each));
}

Told rescued(const QString &path, const CacheCheck &check, const CacheRescue &moved, CacheRescue::Failure lacked,
             bool heldWrittenDown, const QString &heldFile)
{
    QString text;
    // A repair that waits, or records it could not read: a warning; done
    // with nothing lost: information.
    ToldKind kind = ToldKind::Warning;
    // There are three cases: the file never moved; it moved but no new cache took its place; or
    // the rescue ended with a new cache. Only the last can become Information.
    if (!moved.movedAside) {
        // Removing it would lose the records that can still be read from it.
        text = QString("The first-response cache %1 is damaged: %2. It cannot be moved aside (%3).\n"
                       "Until it can, no first-response record is written into it: new records are kept%4 and "
                       "stored in the repaired cache once it is in place. Keep the file: records waiting for "
                       "upload can still be read from it.")
                   .arg(path, check.words, moved.error,
                        heldWrittenDown ? QString(" in %1").arg(full(heldFile)) : QString());
        text += QString("\nThe repair is tried again %1after a pause that grows from 2 minutes to an hour, and at "
                        "the next start.")
                    .arg(rescueAwaits(lacked, path));
    } else if (!moved.error.isEmpty()) {
        // Moved aside, yet the new cache could not take its place, and it
        // could not go back: no cache is left where the program keeps it.
        // The new cache waits, finished, and the next start puts it there.
        text = QString("The first-response cache %1 was damaged: %2. It was moved aside to %3 and could not be "
                       "moved back (%4); %5.\nNo cache is left in its place until the program starts again, "
                       "which puts the new cache there with the records it could read; new "
                       "first-response records are not stored until then.")
                   .arg(path, check.words, full(moved.movedTo), moved.notMovedBack, moved.error);
        // Where the side file could not take them, its own words say so.
        if (heldWrittenDown)
            text += QString(" Those handed over meanwhile are kept in %1 and stored at the next start.")
                        .arg(full(heldFile));
    } else {
        // A carriedOver of -1 (nothing attempted) is reported as 0 records.
        const int carried = qMax(moved.carriedOver, 0);
        text = QString("The first-response cache %1 was damaged: %2. It was moved aside to %3 and a "
                       "new cache was started.\n%4 waiting for upload %5 carried over.")
                   .arg(path, check.words, full(moved.movedTo), countOfRecords(carried),
                        carried == 1 ? "was" : "were");
        // The records counted were waiting for upload, but for those whose
        // state the file no longer tells: of those, the words say so.
        const int unsure = moved.unreadableMayBeUploaded;
        // For example, unreadable 1 and unsure 1 give "(it may …)". Unreadable 4 and unsure 4 give
        // "(some of them …)". Unreadable 4 and unsure 2 give "(2 of them …)". Only an unreadable
        // count of exactly 0 lowers the kind to Information; -1 stays a Warning.
        if (moved.unreadable > 0)
            text += QString("\n%1 could not be read and %2 in the moved-aside file%3.")
                        .arg(countOfRecords(moved.unreadable), moved.unreadable == 1 ? "remains" : "remain",
                             unsure <= 0 ? QString()
                             : unsure == 1 && moved.unreadable == 1
                                 ? QString(" (it may have been uploaded already)")
                             : unsure == moved.unreadable
                                 ? QString(" (some of them may have been uploaded already)")
                                 : QString(" (%1 of them may have been uploaded already)").arg(unsure));
        else if (moved.unreadable < 0)
            text += "\nIts records could not be read and remain in the moved-aside file.";
        else
            kind = ToldKind::Information;
    }
    // This is appended in each of the three cases, after the case's own text and before the
    // technical detail.
    if (moved.redone)
        text += "\nThe repair was done again at this start because the one before was cut short by the last exit.";
    // What the check found, as it found it, for whoever is asked for help.
    if (!check.detail.isEmpty())
        text += QString("\nTechnical detail: %1.").arg(check.detail);
    return {text, kind};
}

Told cannotWrite(const QString &cache, bool isFile, const QString &why)
{
    // Both a known cache file and a reason are needed for the specific text. Otherwise the general
    // message about the program directory is returned.
    if (isFile && !why.isEmpty())
        return {QString("The first-response cache %1 cannot be written (%2).\nNew first-response records are "
                        "not stored until it can be written; the records already in it are kept.")
                    .arg(full(cache), why),
                ToldKind::Error};
    return {"Cannot store data on disk\nPlease check write privileges for program directory.", ToldKind::Error};
}

Told limitReached(const QString &cache, qint64 limit)
{
    // The limit is shown through dataSize, so a limit of 5000000 bytes reads "5 MB".
    return {QString("The first-response cache %1 cannot grow: it has reached the program's file-size limit of "
                    "%2; the disk itself may have room.\nNew first-response records are not stored until the "
                    "program runs with a larger limit (or none); the records already in it are kept and still "
                    "uploaded.")
                .arg(full(cache), dataSize(limit)),
            ToldKind::Error};
}

Told refused(const CacheRecord &r, SqliteHelper::AddResult result)
{
    // The date and time fields are printed as plain numbers without zero padding, so a month of 3
    // shows as 3 and an out-of-range value is shown as it is.
    if (result == SqliteHelper::AddResult::BadTime)
        return {QString("Record %1 of group %2 was not stored: its date and time "
                        "(%3-%4-%5 %6:%7:%8) are not valid.")
                    .arg(r.id)
                    .arg(r.groupId)
                    .arg(r.year)
                    .arg(r.month)
                    .arg(r.day)
                    .arg(r.hour)
                    .arg(r.minute)
                    .arg(r.second),
                ToldKind::Error};
    if (result == SqliteHelper::AddResult::BadSerial)
        return {QString("Record %1 of group %2 was not stored: its serial number contains "
                        "control characters.")
                    .arg(r.id)
                    .arg(r.groupId),
                ToldKind::Error};
    return {QString(), ToldKind::Error}; // a record without a position is skipped without a word
}

Told damagedRecords(int count)
{
    // Only a count of exactly 1 takes the singular wording. Any other count, 0 included, uses the
    // plural form with the number.
    return {count == 1 ? QString("1 record in the first-response cache is damaged and is kept aside, not uploaded.")
                       : QString("%1 records in the first-response cache are damaged and are kept aside, not "
                                 "uploaded.")
                             .arg(count),
            ToldKind::Warning};
}

Told notCleared(const QString &cache, const QString &why)
{
    return {QString("The first-response cache %1 could not be cleared (%2).\nThe records in it are kept "
                    "and will still be uploaded.")
                .arg(full(cache), why),
            ToldKind::Error};
}

Told invalidSerial()
{
    return {"Invalid serial number for device.", ToldKind::Error};
}

} // namespace CacheWords
