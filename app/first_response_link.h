#pragma once
// The first-response link of the window: the cache with its upload, the
// server settings, the upload timer and its latch, and the unit serial the
// records are tagged and uploaded under. It holds no widget: texts for the
// status line and the cache label go out as signals, which the window shows.
//
// The server password is kept with the other settings (the settings file is
// readable by its owner only) and is never logged.
#include "data/first_response.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <functional>

class QTimer;
class QWidget;
struct M41_frame;

class FirstResponseLink : public QObject
{
    Q_OBJECT

public:
    // How often the device's serial is asked for at connection.
    static constexpr int kSerialAttempts = 3;

    // What the settings dialog shows and edits.
    struct Settings {
        bool mode = false;
        QString hostName;
        int port = 5432;
        QString userName;
        QString password;
        QString databaseName;
        int interval = 5000; // between upload runs, ms
    };

    explicit FirstResponseLink(QObject *parent = nullptr);
    ~FirstResponseLink() override;

    FirstResponse *cache() const { return m_cache; }
    QTimer *uploadTimer() const { return m_uploadTimer; }
    bool uploadBusy() const { return m_uploadBusy; }
    bool mode() const { return m_settings.mode; }
    const Settings &settings() const { return m_settings; }
    // What the cache line says now (also sent through cacheText as it
    // changes), and the same in fewer words, ever fewer.
    QString cacheLine() const { return m_line; }
    QStringList cacheLineBriefs() const { return m_briefs; }
    // Characters five to eight of the unit's serial (may be short or empty).
    QString deviceSerial() const { return m_deviceSerial; }

    // The device's full serial, asked for when it is needed (at the
    // connection, or for records that come with no serial set).
    void setSerialSource(std::function<QString()> source) { m_serialSource = std::move(source); }

    // Reads the settings; apply() puts them to work. A serial adopted
    // later is written to the same settings at once.
    void restore(const QSettings &settings);
    void save(QSettings &settings) const;
    // New settings from the settings dialog; apply() puts them to work.
    void setSettings(const Settings &settings) { m_settings = settings; }
    // Interval, and in first-response mode the serial and server handed to
    // the cache and the timer (re)started; otherwise the timer stopped.
    void apply();

    // The connected device's serial (modem or unit): characters five to
    // eight of the service set's serial, fetched a bounded number of times.
    // A short one is not handed to the cache, which keeps its serial.
    void fetchDeviceSerial();
    // Characters five to eight of the unit's serial, unless they are short.
    void adoptUnitSerial(const QString &fullSerial);

    // Around a download of the unit's log: no upload reads the cache while
    // the download fills it, and the records go under the unit's serial.
    void downloadStarting(const QString &unitSerial);
    void downloadEnded();

    // A modem frame into the cache (first-response mode only).
    void handOff(const M41_frame &frame);
    // Asks, saying how many records not yet uploaded would be lost, then
    // empties the cache; says why not when another instance has it.
    void clearCache(QWidget *promptParent);

public slots:
    // A tick of the upload timer: one upload at a time.
    void uploadTick();
    void uploadResults(int result);

signals:
    // For the window's status line.
    void statusText(const QString &text);
    // What the cache holds, for the window's cache label; briefs: the same
    // in ever fewer words, for a line too narrow for the whole.
    void cacheText(const QString &text, const QStringList &briefs);

private:
    void cacheCounts(qint64 pending, qint64 setAside, qint64 outsideEvent, bool eventActive, qint64 unmarked);
    void cacheActivity(FirstResponse::Activity activity);
    // The status of a run that found no active event for the unit.
    QString noActiveEventText() const;
    // What the line says now, from the cache's state, its work's progress,
    // the records it holds and the last counts; shown when it changed.
    // Whole; brief: in fewer words; then without the counts least needed.
    enum class LineForm { Whole, Brief, KeyCounts, Least };
    QString composeLine(LineForm form) const;
    // Sent when it changed; new counts are sent even when they read the same.
    void refreshLine(bool evenUnchanged = false);
    void refreshLineNow() { refreshLine(); }
    // From the event loop: the cache's state changed (once per turn).
    void stateDue();
    // Asks the cache to count its file, from the event loop.
    void countsDue();
    void countNow();
    void later(bool &due, void (FirstResponseLink::*what)());
    void showLine(const QString &text, const QStringList &briefs);
    void adopt(const QString &serial);
    // What a clearing would lose, counted now (the event loop turns
    // meanwhile), or that it cannot be counted.
    QString lossOfClearing();

    FirstResponse *m_cache;
    QTimer *m_uploadTimer;
    Settings m_settings;
    QString m_deviceSerial;
    QString m_storedSerial; // in the settings: the one records were last cached under
    QString m_settingsFile; // where restore() read them; empty: the default settings
    QSettings::Format m_settingsFormat = QSettings::NativeFormat;
    bool m_uploadBusy = false;
    // The unit's records the run under way found no active event for; -1
    // while not known.
    qint64 m_runWaiting = -1;
    std::function<QString()> m_serialSource;

    // The cache line: while the cache's file is checked or repaired it says
    // so, with how far that work is; the last counts come back once it
    // ends, and the file is counted again. Counts come at the end of each
    // upload run, and as soon as the file is open, checked, repaired, or has
    // a download's records. While records are held rather than stored (a
    // repair that waits, a check that could not run), or cannot be stored at
    // all, it names that state first, then the records held, then what it
    // waits for; another instance's cache is said too. The start's pass over
    // a large log left beside the file is said as the check is.
    QString m_line;
    QStringList m_briefs;
    // The last counts (m_haveCounts: there were some): the records waiting
    // and set aside, those of them outside an active event (or its time
    // window), those uploaded and not yet marked.
    bool m_haveCounts = false;
    qint64 m_pending = 0;
    qint64 m_setAside = 0;
    qint64 m_outsideEvent = 0;
    bool m_eventActive = false;
    qint64 m_unmarked = 0;
    FirstResponse::Activity m_activity = FirstResponse::Activity::Idle;
    bool m_countsDue = false;
    bool m_stateDue = false;
    bool m_uploadWaits = false; // an upload waits for the check
    bool m_counting = false;    // repaired: the file is counted again
    // The counts as they were when the repair began (m_haveCounts then).
    bool m_haveCountsBefore = false;
    qint64 m_pendingBefore = 0;
    qint64 m_setAsideBefore = 0;
    // While the file is checked or repaired: the line follows its progress.
    QTimer *m_progressTimer;
    bool m_clearAsked = false; // a clearing's question is being asked
};
