// Band identification: the history rows of a band drawn on the waterfall are
// summed, written as a spectrum file into a new folder and identified by an
// IdentifyModule on a thread of its own; the result goes to the graphs
// panel's list and to a report beside the spectrum.
#include "app/main_window.h"

#include "analysis/identify_module.h"
#include "analysis/nucname.h"
#include "analysis/spectrum_file.h"
#include "app/graphs_widget.h"
#include "app/safe_trunc.h"
#include "ui_main_window.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <climits>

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

template <typename Record>
float largerFwhm(const Record &r)
{
    return std::max(r.fwhm[0].get(), r.fwhm[1].get());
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
    const int a = truncToInt(start);
    const int b = truncToInt(stop);
    // 64-bit sums: a long history of full channels must not wrap.
    std::vector<qint64> sum(kChannels, 0);
    quint64 liveTime = 0;
    quint64 clockTime = 0;
    float fwhm = 0;
    const int size = int(radioModem ? m41History.size() : m40History.size());
    for (int j = std::max(a, 0); j < b && j < size; ++j) {
        quint32 group = 0, id = 0;
        if (radioModem) {
            const M41_frame &f = m41History[size_t(j)];
            for (int c = 0; c < kChannels; ++c)
                sum[size_t(c)] += f.counts[c].get();
            liveTime += f.live_time_ms.get();
            clockTime += f.real_time_ms.get();
            fwhm = largerFwhm(f);
            group = f.group_id.get();
            id = f.record_id.get();
        } else {
            const M40_spect16d &r = m40History[size_t(j)];
            for (const M40_detector_block &d : r.det) {
                for (int c = 0; c < kChannels; ++c)
                    sum[size_t(c)] += d.counts[c].get();
                liveTime += d.live_time_ms.get();
                clockTime += d.real_time_ms.get();
            }
            fwhm = largerFwhm(r);
            group = r.group_id.get();
            id = r.record_id.get();
        }
        if (j == a) {
            identifyGroupId = int(group);
            identifyToId = int(id);
        }
        identifyFromId = int(id);
    }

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
