#include "app/first_response_link.h"

#include "data/cache/cache_words.h"
#include "data/download/unit_cache_record.h"
#include "data/first_response.h"
#include "data/upload/first_response_worker.h"
#include "mxx/m41_records.h"
#include "params/setting_ranges.h"
#include "ui/prompts.h"

#include <QDebug>
#include <QEventLoop>
#include <QLocale>
#include <QSettings>
#include <QTimer>
#include <QVector>

#include <memory>

namespace {
// How often the line follows the progress of work on the file: often enough
// for the eye, seldom enough to cost the work nothing.
constexpr int kProgressLookMs = 200;
// How long the question of a clearing waits for the count of what it would
// lose; a count takes a moment even on a large cache.
constexpr int kClearCountMs = 3000;
} // namespace

FirstResponseLink::FirstResponseLink(QObject *parent)
    : QObject(parent), m_cache(new FirstResponse(this)), m_uploadTimer(new QTimer(this)),
      m_progressTimer(new QTimer(this))
{
    connect(m_cache, &FirstResponse::uploadResults, this, &FirstResponseLink::uploadResults);
    connect(m_cache, &FirstResponse::cacheCounts, this, &FirstResponseLink::cacheCounts);
    connect(m_cache, &FirstResponse::cacheBeingChecked, this, [this] {
        m_uploadWaits = true;
        refreshLine();
    });
    connect(m_cache, &FirstResponse::activityChanged, this, &FirstResponseLink::cacheActivity);
    connect(m_cache, &FirstResponse::stateChanged, this, &FirstResponseLink::stateDue);
    m_progressTimer->setInterval(kProgressLookMs);
    connect(m_progressTimer, &QTimer::timeout, this, &FirstResponseLink::refreshLineNow);
    // The line is fed as soon as the counts are known, not only at the end
    // of each upload run: after a check, after the records held meanwhile
    // went in, after a repair (through its activity's end).
    connect(m_cache, &FirstResponse::cacheChecked, this, &FirstResponseLink::countsDue);
    connect(m_cache, &FirstResponse::cacheReady, this, &FirstResponseLink::countsDue);
    connect(m_uploadTimer, &QTimer::timeout, this, &FirstResponseLink::uploadTick);
    // A repair of damage found at the opening has begun already.
    cacheActivity(m_cache->activity());
    // The file is open: what it holds.
    countsDue();
}

FirstResponseLink::~FirstResponseLink()
{
    // The cache waits for its runs here, while this object is still whole.
    m_uploadTimer->stop();
    delete m_cache;
}

void FirstResponseLink::restore(const QSettings &settings)
{
    m_settings.mode = settings.value("FirstResponseMode", false).toBool();
    m_settings.hostName = settings.value("DbHostName", QString()).toString();
    m_settings.port = settings.value("DbPort", 5432).toInt();
    m_settings.userName = settings.value("DbUserName", QString()).toString();
    m_settings.password = settings.value("DbPassword", QString()).toString();
    m_settings.databaseName = settings.value("DbDatabaseName", QString()).toString();
    m_deviceSerial = settings.value("DeviceSerial", QString()).toString();
    m_storedSerial = m_deviceSerial;
    m_settingsFile = settings.fileName();
    m_settingsFormat = settings.format();
    // Bounded: 0 would ask the server thousands of times a minute.
    m_settings.interval =
        settingInRange(settings.value("FirstResponseInterval"), SettingRanges::kUploadIntervalMs);
}

void FirstResponseLink::save(QSettings &settings) const
{
    settings.setValue("FirstResponseMode", m_settings.mode);
    settings.setValue("DbHostName", m_settings.hostName);
    settings.setValue("DbPort", m_settings.port);
    settings.setValue("DbUserName", m_settings.userName);
    settings.setValue("DbPassword", m_settings.password);
    settings.setValue("DbDatabaseName", m_settings.databaseName);
    // A serial fetched short since does not replace the one records were
    // cached under.
    settings.setValue("DeviceSerial", m_storedSerial);
    settings.setValue("FirstResponseInterval", m_settings.interval);
}

void FirstResponseLink::apply()
{
    m_uploadTimer->setInterval(m_settings.interval);
    // Another instance has the cache: this one neither uploads nor tries
    // the server.
    if (!m_settings.mode || m_cache->inUseByAnother()) {
        m_uploadTimer->stop();
        return;
    }
    // First-response mode may have been off at start-up, when the stored
    // serial is handed over; a serial fetched short since is not.
    m_cache->setDeviceSerial(m_storedSerial);
    m_cache->setDBParametersPostgre(m_settings.hostName, m_settings.port, m_settings.userName,
                                    m_settings.password, m_settings.databaseName);
    m_uploadTimer->start(); // restarts a running timer
}

void FirstResponseLink::fetchDeviceSerial()
{
    if (!m_serialSource)
        return;
    // Each attempt blocks for at most one serial command with its tries; a
    // device that never answers leaves the serial short and the connection
    // goes on.
    m_deviceSerial = m_serialSource().mid(4, 4);
    for (int attempt = 1; m_deviceSerial.size() < 4 && attempt < kSerialAttempts; ++attempt)
        m_deviceSerial = m_serialSource().mid(4, 4);
    if (m_deviceSerial.size() == 4)
        adopt(m_deviceSerial);
}

// The records of a directly connected unit are tagged with its serial, and
// the upload must then ask for them.
void FirstResponseLink::adoptUnitSerial(const QString &fullSerial)
{
    if (fullSerial.mid(4, 4).size() < 4)
        return;
    m_deviceSerial = fullSerial.mid(4, 4);
    adopt(m_deviceSerial);
}

// The serial goes to the settings file at once: after a crash, the records
// cached under it must still be uploaded under it.
void FirstResponseLink::adopt(const QString &serial)
{
    m_cache->setDeviceSerial(serial);
    if (m_cache->deviceSerial() != serial || serial == m_storedSerial)
        return; // refused by the cache, or stored already
    m_storedSerial = serial;
    std::unique_ptr<QSettings> settings = m_settingsFile.isEmpty()
                                              ? std::make_unique<QSettings>()
                                              : std::make_unique<QSettings>(m_settingsFile, m_settingsFormat);
    settings->setValue("DeviceSerial", serial);
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qWarning() << "device serial not stored in" << settings->fileName();
}

void FirstResponseLink::downloadStarting(const QString &unitSerial)
{
    if (!m_settings.mode)
        return;
    m_uploadTimer->stop();
    adoptUnitSerial(unitSerial);
}

void FirstResponseLink::downloadEnded()
{
    m_cache->commitStored();
    countsDue();
    if (m_settings.mode && !m_cache->inUseByAnother())
        m_uploadTimer->start();
}

void FirstResponseLink::handOff(const M41_frame &f)
{
    if (!m_settings.mode)
        return;
    if (m_deviceSerial.size() <= 3 && m_serialSource)
        adoptUnitSerial(m_serialSource());
    if (m_deviceSerial.size() <= 3) {
        emit statusText("Cannot get device serial number! No data saved!");
        return;
    }
    m_cache->addData(unitCacheRecord(f, m_deviceSerial));
}

void FirstResponseLink::clearCache(QWidget *promptParent)
{
    if (m_clearAsked)
        return; // asked already, the count under way
    // Another instance's cache: a clearing here would do nothing.
    if (m_cache->inUseByAnother()) {
        Prompts::current().information(promptParent, "Clear cache",
                                       "The first-response cache is in use by another running instance of the "
                                       "program; only that instance can clear it.");
        return;
    }
    m_clearAsked = true;
    const QString lost = lossOfClearing();
    // Enter must not empty the cache.
    const bool yes = Prompts::current().question(promptParent, "Clear cache",
                                                 "Do you want to delete all data?\n" + lost,
                                                 Prompts::DefaultButton::No);
    m_clearAsked = false;
    if (yes)
        m_cache->clearCache();
}

QString FirstResponseLink::lossOfClearing()
{
    // Counted now: the last counts miss the records stored since.
    bool counted = false;
    if (m_cache->refreshCounts()) {
        QEventLoop loop;
        // After cacheCounts above, which takes the figures.
        connect(m_cache, &FirstResponse::cacheCounts, &loop, [&] {
            counted = true;
            loop.quit();
        });
        // Work on the file stops the count; a count that fails says nothing.
        connect(m_cache, &FirstResponse::activityChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(kClearCountMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!counted)
        return tr("How many of its records are not yet uploaded cannot be counted at the moment; "
                  "those not yet uploaded will be lost.");
    const qint64 held = m_cache->heldCount();
    const qint64 lost = m_pending + m_setAside + held;
    if (lost == 0)
        return tr("No record in the cache waits for upload: none will be lost.");
    QString parts = tr("%1 pending, %2 set aside").arg(m_pending).arg(m_setAside);
    if (held > 0)
        parts += tr(", %1 held").arg(held);
    return (lost == 1 ? tr("1 record is not yet uploaded and will be lost (%1).").arg(parts)
                      : tr("%1 records are not yet uploaded and will be lost (%2).").arg(lost).arg(parts));
}

void FirstResponseLink::uploadTick()
{
    // One upload at a time: the latch is released by the run's final code.
    if (m_uploadBusy || m_cache->inUseByAnother())
        return;
    m_uploadBusy = true;
    m_cache->doUpload();
}

void FirstResponseLink::uploadResults(int result)
{
    qDebug() << "MainWindow Upload Results:" << result;
    if (result == -2)
        m_runWaiting = -1;
    struct Text {
        int code;
        const char *text;
    };
    static const Text texts[] = {
        {0, "Uploaded succesfully."},
        {1, ""},
        {2, "GPS upload error!"},
        {3, "Dose rate upload error!"},
        {4, "Relation data upload error!"},
        {5, "Relation count upload error!"},
        {6, "Cannot update local db!"},
        {7, "Spectrum upload error!"},
        {-1, "Invalid serial number for device."},
        {-2, "Upload to server in progress..."},
        {-3, "Error connecting to cloud!"},
        {-4, "Error data cache!"},
    };
    for (const Text &t : texts) {
        if (t.code == result) {
            emit statusText(tr(t.text));
            break;
        }
    }
    if (result == FirstResponseWorker::NO_ACTIVE_EVENT)
        emit statusText(noActiveEventText());
    // -2 opens a run; every other code ends one (or says none could start).
    if (result != -2)
        m_uploadBusy = false;
}

// Nothing went: the unit's records wait, as many as the run counted.
QString FirstResponseLink::noActiveEventText() const
{
    const QString none = tr("No active event for this unit on the server");
    if (m_runWaiting < 0)
        return none + ".";
    return m_runWaiting == 1 ? tr("%1: 1 record waiting.").arg(none)
                             : tr("%1: %2 records waiting.").arg(none).arg(m_runWaiting);
}

void FirstResponseLink::cacheCounts(qint64 pending, qint64 setAside, qint64 outsideEvent, bool eventActive,
                                    qint64 unmarked)
{
    if (!eventActive && outsideEvent >= 0)
        m_runWaiting = outsideEvent;
    m_outsideEvent = outsideEvent;
    m_eventActive = eventActive;
    m_unmarked = unmarked;
    m_haveCounts = true;
    m_pending = pending;
    m_setAside = setAside;
    // Work on the file under way keeps saying so; the counts follow it.
    if (m_activity == FirstResponse::Activity::Idle) {
        m_counting = false;
        m_uploadWaits = false;
    }
    refreshLine(true);
}

void FirstResponseLink::cacheActivity(FirstResponse::Activity activity)
{
    const bool repaired = m_activity == FirstResponse::Activity::Repairing;
    m_activity = activity;
    if (activity == FirstResponse::Activity::Idle) {
        m_progressTimer->stop();
        m_uploadWaits = false;
        // The file as the work left it is counted. Until then the last
        // counts, unless a repair made them untrue.
        m_counting = m_counting || repaired;
        refreshLine();
        countsDue();
        return;
    }
    if (activity == FirstResponse::Activity::Repairing && !repaired) {
        m_haveCountsBefore = m_haveCounts;
        m_pendingBefore = m_pending;
        m_setAsideBefore = m_setAside;
    }
    m_progressTimer->start();
    refreshLine();
}

// `what` from the event loop, once the cache is done with what it was doing
// (a signal may come from inside its change of state); several asks before
// then, one call.
void FirstResponseLink::later(bool &due, void (FirstResponseLink::*what)())
{
    if (due)
        return;
    due = true;
    QMetaObject::invokeMethod(
        this,
        [this, &due, what] {
            due = false;
            (this->*what)();
        },
        Qt::QueuedConnection);
}

void FirstResponseLink::countsDue()
{
    later(m_countsDue, &FirstResponseLink::countNow);
}

void FirstResponseLink::countNow()
{
    // No count to come (the file is not where runs may read it): the last
    // counts.
    if (!m_cache->refreshCounts() && m_counting) {
        m_counting = false;
        refreshLine();
    }
}

void FirstResponseLink::stateDue()
{
    later(m_stateDue, &FirstResponseLink::refreshLineNow);
}

// The state comes first, then what the cache holds and the records held,
// then what the state waits for: the start is what the narrow column shows.
// The brief forms say the same in fewer words, for a line too narrow for the
// whole: the state and why, then the counts, the least needed left out
// first (those set aside, those not yet marked; of a store that fails, all
// but the records not stored and held).
QString FirstResponseLink::composeLine(LineForm form) const
{
    using A = FirstResponse::Activity;
    using S = FirstResponse::FileState;
    const bool brief = form != LineForm::Whole;
    const bool keyCounts = form == LineForm::KeyCounts || form == LineForm::Least;
    auto say = [brief](const QString &whole, const QString &shortly) { return brief ? shortly : whole; };
    if (m_cache->inUseByAnother())
        return say(tr("Cache: in use by another running instance of the program; this one does not store or "
                      "upload records"),
                   tr("Cache: in use by another running instance; this one does not store or upload"));
    const int held = m_cache->heldCount();
    const QString heldText = held > 0 ? tr("%1 held").arg(held) : QString();
    auto inParentheses = [](QStringList parts) {
        parts.removeAll(QString());
        return parts.isEmpty() ? QString() : QString(" (%1)").arg(parts.join(", "));
    };
    auto pendingText = [&](qint64 pending, qint64 setAside, const QString &after = QString()) {
        return keyCounts ? tr("%1 pending%2").arg(pending).arg(after)
                         : tr("%1 pending%3, %2 set aside").arg(pending).arg(setAside).arg(after);
    };
    // The last counts; records the run could not take say why they still
    // wait.
    auto countsText = [&] {
        if (!m_haveCounts)
            return QString();
        QString waiting;
        if (m_outsideEvent > 0)
            waiting = (m_eventActive ? say(tr(" (%1 outside the active event's time window)"),
                                           tr(" (%1 outside the event's time)"))
                                     : say(tr(" (%1 waiting for an active event)"), tr(" (%1 await an event)")))
                          .arg(m_outsideEvent);
        return pendingText(m_pending, m_setAside, waiting);
    };
    // Records on the server that the cache file could not mark yet.
    const QString unmarkedText =
        m_unmarked > 0 && !keyCounts
            ? say(tr("%1 uploaded but not yet marked in the cache"), tr("%1 not yet marked")).arg(m_unmarked)
            : QString();
    // What the cache held at the last count, and the records held since.
    auto what = [&](bool counts, bool beforeRepair = false) {
        QString counted;
        if (beforeRepair && m_haveCountsBefore)
            counted = keyCounts ? tr("%1 pending before").arg(m_pendingBefore)
                                : say(tr("%1 pending, %2 set aside before the repair"),
                                      tr("%1 pending, %2 set aside before"))
                                      .arg(m_pendingBefore)
                                      .arg(m_setAsideBefore);
        else if (counts && !beforeRepair && m_haveCounts)
            counted = pendingText(m_pending, m_setAside);
        return inParentheses({counted, heldText});
    };
    // How far the work is; never 100 % before it has ended.
    const int permille = m_activity == A::Idle ? -1 : m_cache->workPermille();
    const QString percent = permille < 0 ? QString() : tr(", %1 %").arg(qMin(permille / 10, 99));
    switch (m_activity) {
    case A::Opening:
        return tr("Cache: being opened") + percent + what(false) + "...";
    case A::Checking:
        return (m_uploadWaits ? tr("Cache: being checked before the upload") : tr("Cache: being checked")) +
               percent + what(false) + "...";
    case A::Repairing:
        // The counts as they were before the repair: uploads wait for it.
        return tr("Cache: being repaired") + percent + what(true, true) + "...";
    case A::Idle: break;
    }
    switch (m_cache->fileState()) {
    case S::CheckMissed:
        return brief ? tr("Cache: not checked, tried again later") + what(true)
                     : tr("Cache: could not be checked") + what(true) + tr(", tried again later");
    case S::Damaged:
        return brief ? tr("Cache: damaged, repaired after this upload") + what(true)
                     : tr("Cache: damaged") + what(true) + tr(", repaired once the upload under way ends");
    case S::DamagedInPlace: {
        using F = CacheRescue::Failure;
        const F lacks = m_cache->repairLacks();
        const QString waits =
            lacks == F::NoRights ? say(tr("repair waiting for the right to write in its folder"),
                                       tr("repair waits for write access"))
            : lacks != F::NoRoom ? tr("repair tried again later")
            : rescueFileSizeLimit(FirstResponse::SQLITE_PATH) >= 0
                ? say(tr("repair waiting for a larger file-size limit"), tr("repair waits for a larger size limit"))
                : say(tr("repair waiting for room on the disk"), tr("repair waits for disk room"));
        return brief ? tr("Cache: damaged, ") + waits + what(true) : tr("Cache: damaged") + what(true) + ", " + waits;
    }
    case S::NothingInPlace:
        return tr("Cache: none in place") + what(false) + tr(" until the program starts again");
    default: break;
    }
    if (m_uploadWaits)
        return tr("Cache: being checked before the upload...");
    if (m_counting)
        return tr("Cache: repaired, counting its records...");
    // Every record is refused (a full disk, a file-size limit, a file that
    // cannot be written): said, with why, until one is stored again.
    const CacheStore::Failing &failing = m_cache->storeFailing();
    if (failing.now) {
        // Whole, in the console's words too (cache_store.h).
        const QString limit = QLocale::c().formattedDataSize(failing.limit, 0, QLocale::DataSizeSIFormat);
        const QString why = !brief                ? CacheWords::whyNotStored(failing.limit, failing.why)
                            : failing.limit >= 0  ? tr("%1 file-size limit").arg(limit)
                            : !failing.brief.isEmpty() ? failing.brief
                                                       : failing.why;
        const QString lost = failing.notStored > 0 ? tr("%1 not stored").arg(failing.notStored) : QString();
        return say(tr("Cache: records cannot be stored"), tr("Cache: cannot store")) +
               (why.isEmpty() ? QString() : say(": ", ", ") + why) +
               inParentheses({lost, form == LineForm::Least ? QString() : countsText(), heldText, unmarkedText});
    }
    // Held while the file is checked and not stored yet (a take that
    // failed on a full disk waits for its retry); counted before the file
    // is, too.
    QStringList parts{countsText(), heldText, unmarkedText};
    parts.removeAll(QString());
    return parts.isEmpty() ? QString() : tr("Cache: ") + parts.join(", ");
}

void FirstResponseLink::refreshLine(bool evenUnchanged)
{
    const QString line = composeLine(LineForm::Whole);
    QStringList briefs;
    for (LineForm form : {LineForm::Brief, LineForm::KeyCounts, LineForm::Least}) {
        const QString brief = composeLine(form);
        if (brief != line && !briefs.contains(brief))
            briefs << brief;
    }
    if (evenUnchanged || line != m_line || briefs != m_briefs)
        showLine(line, briefs);
}

void FirstResponseLink::showLine(const QString &text, const QStringList &briefs)
{
    m_line = text;
    m_briefs = briefs;
    emit cacheText(text, briefs);
}
