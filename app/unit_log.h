#pragma once
// The unit's log as the window's stored-data actions use it: the download of
// the unit's whole log into "downloadAll" under the export path (a later one
// beside it, into "downloadAll_2" and so on), the replay of a logged folder
// into the views, and deleting the unit's log. The window keeps the views: it
// checks the device for the part, gives it the export path, and shows what a
// replay hands over.
#include "app/waterfall_graph.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class M40Protocol;
class QProgressDialog;
class QFile;
class QWidget;
struct M40_log_info;

// What a replay shows at once: the records replayed since it last showed.
struct ReplayStep {
    std::vector<CompactRow> rows; // one per record, in the order of the log
    std::vector<WaterfallRecord> records;
    // The histories of the lines that carry a dose rate.
    QVector<double> doseRates, barAltitudes, gpsAltitudes;
    struct TrackPoint {
        double latitude, longitude, altitude, doseRate;
    };
    std::vector<TrackPoint> track;
};

class UnitLog : public QObject
{
    Q_OBJECT

public:
    // What the window does for the part; each check tells the user why it
    // failed before it returns false.
    struct Host {
        // Connected to a unit or a radio modem.
        std::function<bool()> deviceReady;
        std::function<int()> deviceType;
        // Reads the unit's log summary; false when the logs are not ready.
        std::function<bool(M40_log_info *)> logReady;
        std::function<QString()> exportPath;
    };

    // `window` parents the prompts and the download's progress.
    UnitLog(std::shared_ptr<M40Protocol> protocol, Host host, QWidget *window);

    // A download is running (its progress is shown).
    bool downloading() const { return !m_downloadProgress.isNull(); }
    // The user chose to quit during the download: it stops after the current
    // entry, and quitRequested() follows once its files are closed.
    void stopAndQuit();

public slots:
    void downloadAllData();
    void loadDataFromFile();
    void deleteDataFromUnit();

signals:
    // A replay's folder, before its records: the background file to load.
    void replayBackground(const QString &path);
    // Records a replay shows now; the receiver may take what it holds.
    void replayShown(ReplayStep *step);
    // The replay ended after `records` records (stopped or not).
    void replayEnded(int records);
    // A download stopped for the quit asked during it.
    void quitRequested();

private:
    // The download's steps: the checks of the device and the export path
    // (false after telling the user), then each entry's line and files.
    bool downloadAllowed();
    // A group's folder in the download. A group's entries whose record ids
    // go back (a unit that restarted) take the next folder beside it.
    struct GroupFolder {
        QString path;
        quint32 lastId = 0;
        int n = 0;
    };
    void saveEntry(qint64 i, const QString &folder, std::map<quint32, GroupFolder> &groups,
                   QFile &log, qint64 *unread, qint64 *unwritten);

    std::shared_ptr<M40Protocol> m_protocol;
    Host m_host;
    QWidget *m_window;
    // The progress of a running download, and a quit the user confirmed
    // during it, carried out once the download stopped.
    QPointer<QProgressDialog> m_downloadProgress;
    bool m_quitAfterDownload = false;
};
