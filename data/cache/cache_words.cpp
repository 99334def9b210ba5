/*
 * Builds the user-facing words of the first-response cache: each function turns a state record
 * into a Told (text plus kind) or into a lowercase fragment with no full stop, which other
 * messages set inside their sentences. Paths are shown absolute through full, and sizes through
 * dataSize in the C locale. The kind follows what the reader must know: Information where nothing
 * is lost or waits, Warning where records may be lost or work waits, Error where new records are
 * not stored. Singular or plural wording is chosen inline from each count.
 */
#include "data/cache/cache_words.h"

#include "base/file_steps.h"

#include <QFileInfo>
#include <QLocale>

// Only a count of exactly 1 takes the singular, so 0 reads "0 records" and a negative count is
// printed as it is.
QString countOfRecords(int count)
{
    return count == 1 ? QString("1 record") : QString("%1 records").arg(count);
}

namespace CacheWords {

namespace {
// A relative name resolves against the process's current directory, so the message shows where the
// file really lies.
QString full(const QString &name)
{
    return QFileInfo(name).absoluteFilePath();
}

// The C locale keeps the digits and units the same whatever the user's locale. SI units step by
// 1000 and zero decimals are shown, so 1234567 bytes reads "1 MB".
QString dataSize(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 0, QLocale::DataSizeSIFormat);
}
} // namespace

// A fragment that fits after "is damaged:". The empty string after the switch is reached only for
// a value outside the listed cases.
QString damage(FileDamage what)
{
    switch (what) {
    case FileDamage::Unreadable: return "part of the file is unreadable";
    case FileDamage::CutShort: return "the file is cut short";
    case FileDamage::NotACache: return "it is not a cache file";
    case FileDamage::ForeignTables: return "it holds tables that are not the cache's";
    case FileDamage::AFolder: return "it is a folder, not a cache file";
    }
    return QString();
}

// Only the cases with "%1" use why. Stopped, LogInUse and LogBeside ignore it, so an empty why is
// harmless there.
QString rescueFault(RescueFault what, const QString &why)
{
    switch (what) {
    case RescueFault::Stopped: return "the rescue was stopped";
    case RescueFault::NotStarted: return QString("a new cache could not be started: %1").arg(why);
    case RescueFault::NotCarriedOver:
        return QString("its records could not be carried over to a new cache: %1").arg(why);
    case RescueFault::NotCompleted: return QString("the new cache could not be completed: %1").arg(why);
    case RescueFault::LogInUse: return "the new cache could not be completed: its log is in use";
    case RescueFault::LogBeside: return "the new cache could not be completed: its log stayed beside it";
    case RescueFault::NotOnDisk: return QString("the new cache could not be written to the disk: %1").arg(why);
    case RescueFault::NotInPlace: return QString("the new cache could not be put in its place: %1").arg(why);
    }
    return QString();
}

// An Error, because this instance neither stores nor uploads records while another one holds the
// cache.
Told inUse(const QString &cache)
{
    return {QString("The first-response cache %1 is in use by another running instance of the "
                    "program.\nThis instance does not store or upload first-response records.")
                .arg(full(cache)),
            ToldKind::Error};
}

// Gives zero, one or two messages: one about the finished repair, and one about an error, each
// appended on its own. When neither finished nor error is set, the list is empty.
QList<Told> cutRescue(const CutRescue &cut, const QString &cacheName)
{
    QList<Told> texts;
    const QString cache = full(cacheName);
    const QString repair("The repair of the first-response cache cut short at the last exit ");
    // A negative taken means no records were moved into another cache: the repaired file itself
    // took the cache's place.
    if (!cut.finished.isEmpty() && cut.taken < 0) {
        texts.append({repair + QString("was finished at this start: the repaired cache took its place as %1, "
                                       "and the damaged file is kept as %2.")
                                   .arg(cache, full(cut.finished)),
                      ToldKind::Information});
    } else if (!cut.finished.isEmpty()) {
        // The records were taken into a cache started since. For example, taken 3, present 1 and
        // unreadable 0 give "3 records waiting for upload were taken ... (1 in it already). The
        // damaged file is kept as ...", as Information.
        QString text = repair + QString("was finished at this start: %1 waiting for upload %2 taken from the "
                                        "repaired cache into the cache started since at %3")
                                    .arg(countOfRecords(cut.taken), cut.taken == 1 ? "was" : "were", cache);
        if (cut.present > 0)
            text += QString(" (%1 in it already)").arg(cut.present);
        text += QString(". The damaged file is kept as %1.").arg(full(cut.finished));
        // Any unread record turns the message into a Warning. An empty keptIn reads "it", the
        // repaired cache just named.
        if (cut.unreadable > 0)
            text += QString("\n%1 of the repaired cache could not be read and %2 in %3.")
                        .arg(countOfRecords(cut.unreadable), cut.unreadable == 1 ? "remains" : "remain",
                             cut.keptIn.isEmpty() ? QString("it") : full(cut.keptIn));
        texts.append({text, cut.unreadable > 0 ? ToldKind::Warning : ToldKind::Information});
    }
    // Can follow a finished message in the same list. blocked adds the sentence saying that new
    // records wait until the next start.
    if (!cut.error.isEmpty())
        texts.append({repair + QString("could not be finished at this start: %1.\nThe records waiting for upload in "
                                       "the repaired cache are kept there; the next start tries again.%2")
                                   .arg(cut.error, cut.blocked ? QString("\nNew first-response records are not "
                                                                         "stored until then.")
                                                               : QString()),
                      ToldKind::Warning});
    return texts;
}

// hadFile checks the moved-aside path when the pair was set apart, since the original path may by
// then hold the new empty cache. Otherwise it checks the original path, and the result picks
// "empty" or "missing".
Told emptyFileWithALog(const QString &cacheName, const EmptyFileWithALog &apart, const QString &heldFile)
{
    const QString cache = full(cacheName);
    const bool hadFile = !apart.movedTo.isEmpty() ? QFileInfo::exists(apart.movedTo) : QFileInfo::exists(cacheName);
    QString text = QString("The first-response cache file %1 is %2, but its journal file %1-wal holds data written "
                           "to the cache.")
                       .arg(cache, hadFile ? "empty" : "missing");
    // When setting apart failed, the message stops here as an Error that names the side file
    // holding records. The words about a new cache are not added.
    if (!apart.error.isEmpty())
        return {text + QString("\nThey could not be set apart (%1), so the cache is not opened: opening it would "
                               "delete the journal file. First-response records are held in %2 until a later start "
                               "can set them apart.")
                           .arg(apart.error, full(heldFile)),
                ToldKind::Error};
    // From here on, movedTo is taken to hold where the file or its journal now lies. The "-wal"
    // suffix is appended to that path.
    const QString aside = full(apart.movedTo);
    text += hadFile ? QString("\nBoth are kept as they were found, as %1 and %1-wal.").arg(aside)
                    : QString("\nThe journal file is kept as it was found, as %1-wal.").arg(aside);
    text += "\nA new, empty cache was started; the records they may hold are not in it.";
    return {text, ToldKind::Warning};
}

// The side file is named absolute so the reader can find where records wait while the check
// retries.
Told checkMissed(const QString &cache, const QString &why, const QString &heldFile)
{
    return {QString("The first-response cache %1 could not be checked (%2).\nFirst-response records are held in "
                    "%3 and stored in the cache once it has been checked; the check is tried again after a "
                    "pause that grows to 10 minutes, and at each upload.")
                .arg(full(cache), why, full(heldFile)),
            ToldKind::Warning};
}

// Returns a clause that ends in ", " and is set before "after a pause" in rescued's retry
// sentence. Any failure other than NoRights or NoRoom gives the empty string, so the sentence
// reads on without it.
QString rescueAwaits(CacheRescue::Failure lacked, const QString &file)
{
    using F = CacheRescue::Failure;
    const auto size = dataSize;
    if (lacked == F::NoRights)
        return QString("once its folder can be written, ");
    if (lacked != F::NoRoom)
        return QString();
    qint64 each = 0;
    // A negative limit means no program file-size limit applies, so the missing room is free space
    // in the folder. Otherwise the limit and the file size held in each, as the text puts it, are
    // shown.
    const qint64 limit = rescueFileSizeLimit(file, &each);
    if (limit < 0)
        return QString("once its folder has %1 free, ").arg(size(rescueRoom(file)));
    return QString("once the program's file-size limit of %1 allows files of %2, ").arg(size(limit), size(each));
}

// Words for a file cut short. The number of missing pages is named only when it is known (above
// zero). lostCutOff then picks the wording: below zero the loss is unknown, at zero no record lay
// wholly in the lost part, above zero it is a lower bound.
QString cutOffLoss(const CacheRescue &moved)
{
    const QString cut = moved.pagesCutOff > 0
                            ? QString("The file was cut short: its last %1 %2 missing")
                                  .arg(moved.pagesCutOff)
                                  .arg(moved.pagesCutOff == 1 ? "page is" : "pages are")
                            : QString("The file was cut short");
    if (moved.lostCutOff < 0)
        return cut + ". An unknown number of records in the part cut off are lost (some of them may have been "
                     "uploaded already).";
    if (moved.lostCutOff == 0)
        return cut + ", but no record lay wholly in the part cut off.";
    QString text = cut + QString(". At least %1 in the part cut off %2 lost; the file does not tell how many more, "
                                 "nor whether some of them had been uploaded already.")
                             .arg(countOfRecords(moved.lostCutOff), moved.lostCutOff == 1 ? "is" : "are");
    // The estimate is added only when cutOffHeldAbout judges it worth saying, that is, when it
    // returns zero or more.
    const qint64 about = cutOffHeldAbout(moved);
    if (about >= 0)
        text += QString(" If the part cut off held as many records a page as the part left, it held about %1.")
                    .arg(about);
    return text;
}

// Returns -1 unless the file is cut short, some loss is known, and the estimate is more than twice
// the known loss. Otherwise it rounds the estimate to two significant figures. Each pass rounds
// from the original estimate, so rounding never builds up. For 1234: unit 1 gives 1230, unit 10
// gives 1200, then 1200 < 10000 stops the loop. An estimate below 100 comes back unchanged.
qint64 cutOffHeldAbout(const CacheRescue &moved)
{
    // A guess, said as one, where it is well above what is certain.
    if (!moved.cutShort || moved.lostCutOff <= 0 || moved.cutOffEstimate <= 2 * moved.lostCutOff)
        return -1;
    qint64 about = moved.cutOffEstimate;
    for (qint64 unit = 1; about >= 100 * unit; unit *= 10)
        about = (moved.cutOffEstimate + unit * 5) / (unit * 10) * (unit * 10);
    return about;
}

// Three cases, chosen by movedAside and error: the damaged file could not be moved; it was moved
// but the new cache could not take its place; or it was moved and a new cache was started. The
// repeated-repair note and the technical detail are appended in every case.
Told rescued(const QString &path, const CacheCheck &check, const CacheRescue &moved, CacheRescue::Failure lacked,
             bool heldWrittenDown, const QString &heldFile)
{
    QString text;
    // A repair that waits, or records it could not read: a warning; done
    // with nothing lost: information.
    ToldKind kind = ToldKind::Warning;
    // The side file is named only when heldWrittenDown is true. rescueAwaits puts the missing
    // folder right or room into the retry sentence.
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
        // A negative carriedOver is shown as 0 records carried over.
        const int carried = qMax(moved.carriedOver, 0);
        text = QString("The first-response cache %1 was damaged: %2. It was moved aside to %3 and a "
                       "new cache was started.\n%4 waiting for upload %5 carried over.")
                   .arg(path, check.words, full(moved.movedTo), countOfRecords(carried),
                        carried == 1 ? "was" : "were");
        // The records counted were waiting for upload, but for those whose
        // state the file no longer tells: of those, the words say so.
        const int unsure = moved.unreadableMayBeUploaded;
        // unsure picks the aside: none when zero or less; "it may" when the one unreadable record
        // may be uploaded; "some of them" when all of them may be; otherwise the count, so
        // unreadable 5 with unsure 2 gives "(2 of them may ...)". A negative unreadable means
        // nothing could be read. Only unreadable 0 on a file not cut short lowers the kind to
        // Information.
        if (moved.unreadable > 0)
            text += QString("\n%1 could not be read and %2 in the moved-aside file%3.")
                        .arg(countOfRecords(moved.unreadable), moved.unreadable == 1 ? "remains" : "remain",
                             unsure <= 0 ? QString()
                             : unsure == 1 && moved.unreadable == 1
                                 ? QString(" (it may have been uploaded already)")
                             : unsure == moved.unreadable
                                 ? QString(" (some of them may have been uploaded already)")
                                 : QString(" (%1 of them may have been uploaded already)").arg(unsure));
        else if (moved.unreadable < 0 && moved.cutShort)
            text += "\nNone of its records could be read; those in the part left remain in the moved-aside file.";
        else if (moved.unreadable < 0)
            text += "\nIts records could not be read and remain in the moved-aside file.";
        else if (!moved.cutShort)
            kind = ToldKind::Information;
        // Records in the part cut off were never read: never a box that
        // reads as nothing lost.
        if (moved.cutShort)
            text += "\n" + cutOffLoss(moved);
    }
    // redone marks a repair started again because the last exit cut the earlier one short.
    if (moved.redone)
        text += "\nThe repair was done again at this start because the one before was cut short by the last exit.";
    // What the check found, as it found it, for whoever is asked for help.
    if (!check.detail.isEmpty())
        text += QString("\nTechnical detail: %1.").arg(check.detail);
    return {text, kind};
}

// Passing Failure::None with no side file leaves out the retry clause and the held-records
// sentence, neither of which fits a repair that the last run already ended.
Told repairOfLastRun(const QString &cache, const CacheCheck &check, const CacheRescue &moved)
{
    // Adds the last-run prefix to rescued's words. The kind is then raised, because rescued can
    // return Information.
    Told told = owedOfLastRun(rescued(cache, check, moved, CacheRescue::Failure::None, false, QString()));
    // A repair is news the user has not had: never less than a warning.
    told.kind = ToldKind::Warning;
    return told;
}

// Keeps the kind of the owed message and only prefixes the text, so the reader learns the words
// come from the run before.
Told owedOfLastRun(const Told &owed)
{
    return {"At the last run, which ended before this could be said:\n" + owed.text, owed.kind};
}

// A positive count is known and named. Zero or a negative count means the note could not tell how
// many, and the wording says so.
Told owedMessagesLost(const QString &cache, int count)
{
    const QString text =
        count > 0 ? QString("At the last run, which ended before this could be said: %1 about the first-response "
                            "cache %2 could not be read from the note that kept %3 for this start (the note is "
                            "damaged).")
                        .arg(count == 1 ? QString("a message") : QString("%1 messages").arg(count), full(cache),
                             count == 1 ? "it" : "them")
                  : QString("At the last run, which ended before this could be said: messages about the "
                            "first-response cache %1 were noted for this start, but the note that kept them is "
                            "damaged and cannot be read (how many is not known).")
                        .arg(full(cache));
    return {text, ToldKind::Warning};
}

// Every damaged file name is made absolute and joined by commas. With no names, that sentence is
// left out.
Told repairMessageLost(const QString &cache, const QStringList &damagedFiles)
{
    QString text = QString("The first-response cache %1 was repaired at the last run, which ended before it could "
                           "say what the repair found; the note that kept it for this start is damaged and "
                           "cannot be read.\nRecords may have been lost in the repair.")
                       .arg(full(cache));
    if (!damagedFiles.isEmpty()) {
        QStringList names;
        for (const QString &name : damagedFiles)
            names << full(name);
        text += QString(" Damaged files moved aside are kept beside the cache: %1.").arg(names.join(", "));
    }
    return {text, ToldKind::Warning};
}

// headerBroken picks the wording where the whole log is unreadable; otherwise only the changes
// after the damaged part are lost. The kept-as and could-not-keep sentences are appended
// independently of each other.
Told logDropped(const QString &cache, const DroppedLog &dropped)
{
    const qint64 commits = dropped.end.commitsDropped;
    const QString what = commits == 1 ? QString("the last change saved") : QString("the last %1 changes saved").arg(commits);
    QString text = dropped.end.headerBroken
                       ? QString("The first-response cache %1 had a log of its latest changes beside it whose "
                                 "beginning is damaged: none of it can be read, and %2 to the cache before the last "
                                 "exit %3 lost, with the records stored in %4 (how many is not known).")
                             .arg(full(cache), what, commits == 1 ? "is" : "are", commits == 1 ? "it" : "them")
                       : QString("The first-response cache %1 had a log of its latest changes beside it with a "
                                 "damaged part: %2 to the cache after that part, before the last exit, cannot be "
                                 "read and %3 lost, with the records stored in %4 (how many is not known).")
                             .arg(full(cache), what, commits == 1 ? "is" : "are", commits == 1 ? "it" : "them");
    if (!dropped.keptAs.isEmpty())
        text += QString("\nThe log as it was found is kept as %1.").arg(full(dropped.keptAs));
    if (!dropped.error.isEmpty())
        text += QString("\nThe log could not be kept as it was found (%1): the cache's next changes are written "
                        "over it.")
                    .arg(dropped.error);
    return {text, ToldKind::Warning};
}

// systemSays runs before the switch, even for None, whose result is empty. The journal path is
// shown as given, not made absolute.
QString writeRefused(const WriteRefusal &refusal)
{
    const QString why = systemSays(refusal.error);
    switch (refusal.of) {
    case WriteRefusal::Of::None: return QString();
    case WriteRefusal::Of::Folder: return QString("its folder cannot be written: %1").arg(why);
    case WriteRefusal::Of::File: return QString("the file cannot be written: %1").arg(why);
    case WriteRefusal::Of::Journal:
        return QString("its journal file %1 cannot be written: %2").arg(refusal.journal, why);
    }
    return QString();
}

// Short forms with no system text, suited to a parenthesis.
QString writeRefusedBriefly(const WriteRefusal &refusal)
{
    switch (refusal.of) {
    case WriteRefusal::Of::None: return QString();
    case WriteRefusal::Of::Folder: return QString("folder not writable");
    case WriteRefusal::Of::File: return QString("file not writable");
    case WriteRefusal::Of::Journal: return QString("journal not writable");
    }
    return QString();
}

// The full message needs both isFile and a non-empty why. Any other call gets the generic text,
// which names no path.
Told cannotWrite(const QString &cache, bool isFile, const QString &why)
{
    if (isFile && !why.isEmpty())
        return {QString("The first-response cache %1 cannot be written (%2).\nNew first-response records are "
                        "not stored until it can be written; the records already in it are kept.")
                    .arg(full(cache), why),
                ToldKind::Error};
    return {"Cannot store data on disk\nPlease check write privileges for program directory.", ToldKind::Error};
}

// An Error, because new records are refused while the old ones are kept and still uploaded. The
// wording separates the program's own size limit from free disk space.
Told limitReached(const QString &cache, qint64 limit)
{
    return {QString("The first-response cache %1 cannot grow: it has reached the program's file-size limit of "
                    "%2; the disk itself may have room.\nNew first-response records are not stored until the "
                    "program runs with a larger limit (or none); the records already in it are kept and still "
                    "uploaded.")
                .arg(full(cache), dataSize(limit)),
            ToldKind::Error};
}

// A limit of zero or more means the size limit stopped the write, and its size is shown instead of
// why. A negative limit passes why through unchanged.
QString whyNotStored(qint64 limit, const QString &why)
{
    return limit >= 0 ? QString("file-size limit of %1 reached").arg(dataSize(limit)) : why;
}

// The date and time fields are shown as stored numbers, without zero padding. Results other than
// BadTime and BadSerial give empty text.
Told refused(const CacheRecord &r, SqliteHelper::AddResult result)
{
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

// A Warning, not an Error: the damaged records are kept aside, not dropped.
Told damagedRecords(int count)
{
    return {count == 1 ? QString("1 record in the first-response cache is damaged and is kept aside, not uploaded.")
                       : QString("%1 records in the first-response cache are damaged and are kept aside, not "
                                 "uploaded.")
                             .arg(count),
            ToldKind::Warning};
}

// Tells the reader the clearing failed but no data was lost: the records stay and are still
// uploaded.
Told notCleared(const QString &cache, const QString &why)
{
    return {QString("The first-response cache %1 could not be cleared (%2).\nThe records in it are kept "
                    "and will still be uploaded.")
                .arg(full(cache), why),
            ToldKind::Error};
}

// Because the clearing is not on disk yet, a stop before the cache is ready loses the request, and
// the text asks the user to repeat it.
Told clearingNotKept(const QString &cache, const QString &why)
{
    return {QString("The clearing of the first-response cache %1 you asked for cannot be kept on disk yet (%2).\n"
                    "It is done once the cache is ready again, but not if the program stops before: then ask "
                    "for it again after the restart.")
                .arg(full(cache), why),
            ToldKind::Warning};
}

// Names no cache or file, only the device's serial number.
Told invalidSerial()
{
    return {"Invalid serial number for device.", ToldKind::Error};
}

namespace {
// Same words as countOfRecords, built from one template with the number and noun as arguments.
QString records(int n)
{
    return QString("%1 %2").arg(n).arg(n == 1 ? "record" : "records");
}

// What became of records stored only where the cache did not hold them.
QString storedWhereAbsent(int stored, int already)
{
    // Splits records read from the side file into those newly stored and those the cache held
    // already. For example, stored 2 and already 1 give "2 records were stored in the cache and 1
    // was in it already".
    return QString("%1 %2 stored in the cache and %3 %4 in it already")
        .arg(records(stored), QString(stored == 1 ? "was" : "were"), QString::number(already),
             QString(already == 1 ? "was" : "were"));
}
} // namespace

// Unread entries are reported first. Failing bytes are mentioned only when no entry is unread, and
// a header that fails its checksum is always added when true. Parts are joined by ", and ", and
// when no damage is found the result is empty.
QString heldDamage(const HeldContents &found)
{
    const int unread = found.unread();
    QStringList parts;
    if (unread > 0)
        parts << QString("%1 could not be read and %2 not stored")
                     .arg(unread == 1 ? QString("1 entry") : QString("%1 entries").arg(unread),
                          unread == 1 ? "is" : "are");
    else if (found.failing > 0)
        parts << "bytes in it are no entry";
    if (!found.headerWhole)
        parts << "its header fails its checksum";
    return parts.join(", and ");
}

// The file is shown as given, not made absolute. onlyWhereAbsent picks the stored-or-already split
// over a plain stored count, and the sentence always ends saying the file is kept.
QString heldDamaged(const QString &file, const QString &damage, int stored, int already, bool onlyWhereAbsent,
                    bool clearingNotDone)
{
    QString text = QString("The first-response records kept at the last exit in %1 are damaged: %2. ").arg(file, damage);
    if (onlyWhereAbsent)
        text += QString("It names no cache for certain, so a record that could be read was stored only where the "
                        "cache did not hold it already: %1")
                    .arg(storedWhereAbsent(stored, already));
    else
        text += QString("%1 that could be read %2 stored in the cache").arg(records(stored), stored == 1 ? "was" : "were");
    if (clearingNotDone)
        text += "; the clearing it asks for is not done";
    return text + ", and the file is kept.";
}

// Said before the records are taken, so "is" or "are" looks ahead to the storing with the records
// held now.
QString heldDamagedKeptBeforeTake(const QString &file, const QString &damage, int readable, bool onlyWhereAbsent)
{
    return QString("The first-response records kept at the last exit in %1 are damaged: %2. The %3 that could be "
                   "read %4 stored in the cache with those held now%5, and the file is kept as it was found.")
        .arg(file, damage, records(readable), readable == 1 ? "is" : "are",
             onlyWhereAbsent ? QString(", where it does not hold them already") : QString());
}

// When a clearing was asked for and not done, the file is named and the message is a Warning.
// Otherwise it is Information, since every readable record was placed.
Told heldIdentityUnread(const QString &file, int stored, int already, bool clearingNotDone)
{
    const QString text = QString("The identity of the first-response cache could not be read, so the records kept "
                                 "at the last exit%1 were taken only where the cache did not hold them already: %2")
                             .arg(clearingNotDone ? QString(" in %1").arg(file) : QString(),
                                  storedWhereAbsent(stored, already));
    if (clearingNotDone)
        return {text + "; the clearing they ask for is not done, and the file is kept.", ToldKind::Warning};
    return {text + ".", ToldKind::Information};
}

// Nothing from the file is stored, because its records belong to a cache that was replaced.
QString heldOfReplacedCache(const QString &file)
{
    return QString("The first-response records kept at the last exit in %1 belong to another cache (the cache was "
                   "replaced since): they are not stored, and the file is kept.")
        .arg(file);
}

// The tail names either the clearing that was not done or, when clearing is false, how many
// records fail their checksum, never both. The stored count covers only records the cache did not
// hold already.
QString heldOfEarlierVersion(const QString &file, int stored, bool clearing, int failing)
{
    const QString notDone = clearing ? QString("; the clearing it asks for is not done")
                                     : QString("; %1 its checksum").arg(failing == 1 ? QString("1 record fails")
                                                                       : QString("%1 records fail").arg(failing));
    return QString("The first-response records kept at the last exit in %1 were written by an earlier version of "
                   "the program and name no cache: %2 not held here already %3 stored%4, and the file is kept.")
        .arg(file, records(stored), stored == 1 ? "was" : "were", notDone);
}

// The clearing is skipped because the notes of what was taken are unreadable and cannot show
// whether it already ran.
QString heldClearingMayBeDone(const QString &file, int stored)
{
    return QString("The first-response records kept at the last exit in %1 ask for a clearing of the cache that may "
                   "have been done already (the notes of what was taken could not be read): the clearing is not "
                   "done, %2 not held here already %3 stored, and the file is kept.")
        .arg(file, records(stored), stored == 1 ? "was" : "were");
}

// Information, since the records from the last exit are now in the cache.
Told heldStored(int stored)
{
    return {QString("%1 first-response %2 kept at the last exit %3 stored in the cache.")
                .arg(QString::number(stored), stored == 1 ? "record" : "records", stored == 1 ? "was" : "were"),
            ToldKind::Information};
}

// Same absolute path as full gives. An Error, because records that live only in memory are lost if
// the program stops.
Told heldNotWritten(const QString &file, const QString &why)
{
    return {QString("First-response records held while the cache is checked or repaired cannot be written to %1 "
                    "(%2).\nThey are kept in memory only, and are lost if the program stops before they are stored "
                    "in the cache.")
                .arg(QFileInfo(file).absoluteFilePath(), why),
            ToldKind::Error};
}

// Follows heldNotWritten once the records held in memory reach the cache.
Told heldNowStored()
{
    return {"The first-response records held in memory only are now stored in the cache: they are no longer lost "
            "if the program stops.",
            ToldKind::Information};
}

// Told at exit for the records that were still only in memory. count picks the singular or plural
// subject and "it is" or "they are".
Told heldLostAtExit(int count)
{
    return {QString("%1 held in memory only could not be stored in the cache before the program stopped: %2 lost.")
                .arg(count == 1 ? QString("1 first-response record") : QString("%1 first-response records").arg(count),
                     count == 1 ? "it is" : "they are"),
            ToldKind::Error};
}

} // namespace CacheWords
