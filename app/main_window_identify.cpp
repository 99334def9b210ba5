// Band identification: the records shown in the rows of a band drawn on the
// waterfall are summed, written as a spectrum file into a new folder and identified by an
// IdentifyModule on a thread of its own; the result goes to the graphs
// panel's list and to a report beside the spectrum.
#include "app/main_window.h"

#include "analysis/identify_module.h"
#include "analysis/nucname.h"
#include "analysis/spectrum_file.h"
#include "app/graphs_widget.h"
#include "ui/prompts.h"
#include "base/safe_trunc.h"
#include "app/waterfall_graph.h"
#include "ui_main_window.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr int kChannels = 1024;

// "%1/identify/%2" with the local start time; a second band started within
// the same second gets "_2", "_3", ... so that no job shares a folder.
QString newIdentifyFolder(const QString &exportPath)
{
    QDir().mkdir(exportPath);
    QDir().mkdir(exportPath + "/identify");
    const QString base = QString("%1/identify/%2")
                             .arg(exportPath,
                                  QDateTime::currentDateTime().toString("dd_MM_yyyy-hh_mm_ss"));
    QString folder = base;
    for (int n = 2; QFileInfo::exists(folder); ++n)
        folder = QString("%1_%2").arg(base).arg(n);
    QDir().mkdir(folder);
    return folder;
}

QString nuclideText(uint32_t id, const char *format)
{
    char name[NUCLIDE_NAME_SIZE];
    char type[NUCLIDE_TYPE_SIZE];
    get_nuclide_name(int(id), name);
    get_nuclide_type(int(id), type);
    return QString(format).arg(QString::fromLatin1(name), QString::fromLatin1(type));
}

} // namespace

void MainWindow::identify(double start, double stop)
{
    qRegisterMetaType<identify_results_t>("identify_results_t");
    // The band covers the rows drawn between press and release, counted from
    // the newest row (0) at the top, whichever way it was dragged. Each row
    // carries the record it shows, so whatever the histories held since
    // (records without the logging flag, a replay, a clear) the sum is of
    // exactly the spectra on screen.
    const int a = truncToInt(std::min(start, stop));
    const int b = truncToInt(std::max(start, stop));
    const WaterfallGraph *waterfall = ui->graphs->waterfall();
    // 64-bit sums: a long history of full channels must not wrap.
    std::vector<qint64> sum(kChannels, 0);
    std::vector<double> row(kChannels);
    quint64 liveTime = 0;
    quint64 clockTime = 0;
    float fwhm = 0;
    int used = 0;
    int groupId = 0, fromId = 0, toId = 0;
    for (int j = std::max(a, 0); j < b && j < waterfall->shownRows(); ++j) {
        const WaterfallRecord &record = waterfall->heldRecord(j);
        if (!record.valid)
            continue; // a cleared row or one without its spectrum file
        std::fill(row.begin(), row.end(), 0.0);
        waterfall->heldRow(j).read(row.data(), kChannels);
        for (int c = 0; c < kChannels; ++c)
            sum[size_t(c)] += std::llround(row[size_t(c)]);
        liveTime += record.liveTime;
        clockTime += record.clockTime;
        fwhm = record.fwhm;
        if (used++ == 0) {
            groupId = int(record.group);
            toId = int(record.id);
        }
        fromId = int(record.id);
    }
    if (used == 0) {
        // A click, or a band over rows without records: nothing to identify.
        Prompts::current().warning(this, "Identify",
                                   "No measured spectra in the selected band!\n"
                                   "Drag over the rows to identify.");
        return;
    }
    identifyGroupId = groupId;
    identifyFromId = fromId;
    identifyToId = toId;

    // Without an export folder there is nowhere to write: the band is still
    // identified and its list shown.
    identifyFolder = exportPath.isEmpty() ? QString() : newIdentifyFolder(exportPath);
    if (!identifyFolder.isEmpty()) {
        SpectrumFileWriter file;
        file.addInteger(liveTime);
        file.addInteger(clockTime);
        file.addCounts(sum.data(), kChannels);
        file.addFwhm(fwhm, spc::kFwhmIdentify);
        file.save(identifyFolder + "/spectrum.spc");
    }

    std::vector<int> counts(kChannels);
    for (int c = 0; c < kChannels; ++c)
        counts[size_t(c)] = int(std::min<qint64>(sum[size_t(c)], INT_MAX));
    identifyThread = new QThread;
    identifyModule = new IdentifyModule(counts.data(), fwhm, userLib, userLibPath);
    identifyModule->moveToThread(identifyThread);
    connect(identifyThread, &QThread::started, identifyModule, &IdentifyModule::doIdentify);
    connect(identifyModule, &IdentifyModule::resultsReady, this, &MainWindow::identResults);
    IdentifyJob job;
    job.thread = identifyThread;
    job.folder = identifyFolder;
    job.groupId = identifyGroupId;
    job.fromId = identifyFromId;
    job.toId = identifyToId;
    identifyJobs.add(identifyModule, job);
    identifyThread->start(QThread::InheritPriority);
}

void MainWindow::identResults(identify_results_t results)
{
    // The report goes to the folder of the job that sent it; called
    // directly, to the last band's.
    IdentifyJob *job = identifyJobs.find(qobject_cast<IdentifyModule *>(sender()));
    IdentifyJob last;
    last.folder = identifyFolder;
    last.groupId = identifyGroupId;
    last.fromId = identifyFromId;
    last.toId = identifyToId;
    const IdentifyJob &info = job ? *job : last;

    const int nuclides = std::clamp(results.nuclide_count, 0, IDENT_MAX_NUCLIDES);
    const int peaks = std::clamp(results.peak_count, 0, IDENT_MAX_PEAKS);
    QStringList list;
    for (int i = 0; i < nuclides; ++i)
        list << nuclideText(results.nuclides[i].id, "%1(%2)");
    ui->graphs->setNuclidesList(list);

    QFile file(info.folder + "/identify.txt");
    if (!info.folder.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&file);
        out << "GroupId:" << info.groupId << "\n";
        out << "ID  From:" << info.fromId << "\n";
        out << "    To:" << info.toId << "\n";
        out << "\n";
        out << "Identify nuclides:\n";
        for (int i = 0; i < nuclides; ++i)
            out << nuclideText(results.nuclides[i].id, "   %1 %2\n");
        out << "\n";
        out << "Found peaks:\n";
        for (int i = 0; i < peaks; ++i) {
            const ident_peak_t &p = results.peaks[i];
            out << QString("   Channel:%1 Energy:%2 Fwhm:%3% Area:%4 \n")
                       .arg(double(p.channel), 5, 'f', 1)
                       .arg(double(p.energy), 5, 'f', 1)
                       .arg(double(p.fwhm), 5, 'f', 2)
                       .arg(double(p.area), 5, 'f', 0);
        }
        out << "\n";
    }

    if (job) {
        job->delivered = true;
        finishedIdent();
    }
}

void MainWindow::finishedIdent()
{
    IdentifyJob *last = identifyJobs.find(identifyModule);
    const bool lastReleased = last && last->delivered;
    identifyJobs.releaseDelivered();
    if (lastReleased || identifyJobs.size() == 0) {
        identifyModule = nullptr;
        identifyThread = nullptr;
    }
}
