// The window's side of the unit's log: the checks a download needs, and
// what a replay shows in the plots, the waterfall and the map track.
#include "app/main_window.h"

#include "app/graphs_widget.h"
#include "app/map_view.h"
#include "app/live_session.h"
#include "app/unit_log.h"
#include "app/waterfall_graph.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

void MainWindow::connectUnitLog()
{
    UnitLog::Host host;
    host.deviceReady = [this] { return deviceReady(true); };
    host.deviceType = [this] { return device->type(); };
    host.logReady = [this](M40_log_info *info) { return unitLogReady(info); };
    host.exportPath = [this] { return exportPath; };
    m_unitLog = new UnitLog(m40Protocol, std::move(host), this);
    m_unitLog->setParent(this);

    connect(m_unitLog, &UnitLog::replayBackground, this,
            [this](const QString &path) { live->loadBackground(path); });
    connect(m_unitLog, &UnitLog::replayShown, this, [this](ReplayStep *step) {
        WaterfallGraph *waterfall = ui->graphs->waterfall();
        if (!step->rows.empty())
            live->setSpectrumCounts(step->rows.back().values()); // the last record's spectrum
        for (size_t i = 0; i < step->rows.size(); ++i)
            waterfall->addRow(std::move(step->rows[i]), step->records[i]);
        for (const ReplayStep::TrackPoint &p : step->track)
            ui->MapView->addTrackPoint(p.latitude, p.longitude, p.altitude, p.doseRate);
        ui->graphs->addDRs(step->doseRates);
        ui->graphs->addAltitudes(step->barAltitudes, step->gpsAltitudes);
        ui->graphs->recreateWaterfall();
    });
    connect(m_unitLog, &UnitLog::replayEnded, this, [this](int records) {
        if (records > 0)
            ui->MapView->createScene(); // the replayed track, drawn now
    });
    connect(m_unitLog, &UnitLog::quitRequested, this, &MainWindow::close);
}
