#pragma once
// One first-response record as it is handed to the cache: the values a row
// of the cache keeps, how it is to be stored, and where its caller counts
// what became of it. The live link, the log download and the cache's own
// list of records held while its file is worked on all pass this.
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QVector>

// What became of records handed to the cache, by outcome (see
// SqliteHelper::AddResult). A record of a transaction counts as stored
// once the transaction is committed, and as failed when it is lost with
// it; a record held while the cache's file is rescued or checked counts
// in `held` until it is stored, then as any other record.
struct CacheStoreCounts {
    qint64 stored = 0;
    qint64 noPosition = 0;
    qint64 duplicate = 0;
    qint64 badTime = 0;
    qint64 badSerial = 0;
    qint64 failed = 0;
    qint64 inUse = 0; // another running instance holds the cache
    // Held in memory while the file is rescued or checked: not in the
    // cache yet; counted above once stored.
    qint64 held = 0;
    // What was counted after `earlier` was taken.
    CacheStoreCounts since(const CacheStoreCounts &earlier) const
    {
        CacheStoreCounts d;
        d.stored = stored - earlier.stored;
        d.noPosition = noPosition - earlier.noPosition;
        d.duplicate = duplicate - earlier.duplicate;
        d.badTime = badTime - earlier.badTime;
        d.badSerial = badSerial - earlier.badSerial;
        d.failed = failed - earlier.failed;
        d.inUse = inUse - earlier.inUse;
        d.held = held - earlier.held;
        return d;
    }
};

struct CacheRecord {
    int groupId = 0;
    int id = 0; // of the record in its group
    QVector<int> spectData;
    qulonglong liveTime = 0;  // ms
    qulonglong clockTime = 0; // ms
    float fwhmCs137 = 0;
    double latitude = 0;
    double longitude = 0;
    float altitude = 0;
    float barAltitude = 0;
    float doseRate = 0;
    int doseRateUnits = 0;
    // The unit's date and time, taken as local time.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    QString serial;
    // A record of a download of the unit's log: skipped when the same group
    // and record id of the serial is cached already, and committed with
    // others in a transaction.
    bool checkExist = false;
    // The caller's own count of what became of its records, kept besides
    // the cache's; none when null. Shared, since a record held while the
    // file is worked on may be stored after its caller has gone.
    QSharedPointer<CacheStoreCounts> tally;
};
Q_DECLARE_METATYPE(CacheRecord)
