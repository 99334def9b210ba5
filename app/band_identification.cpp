#include "app/band_identification.h"

#include "analysis/nucname.h"
#include "analysis/spectrum_file.h"
#include "app/waterfall_graph.h"
#include "ui/prompts.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// "%1/identify/%2" with the local start time; a second band started within
// the same second gets "_2", "_3", ... so that no job shares a folder. Empty,
// with the folder that could not be made in *failed, when one level fails.
// *made gets the folders this call created, outermost first.
QString newIdentifyFolder(const QString &exportPath, QString *failed, QStringList *made)
{
    for (const QString &level : {exportPath, exportPath + "/identify"}) {
        if (QDir().mkdir(level)) {
            *made << level;
        } else if (!QFileInfo(level).isDir()) {
            *failed = level;
            return QString();
        }
    }
    const QString base = QString("%1/identify/%2")
                             .arg(exportPath,
                                  QDateTime::currentDateTime().toString("dd_MM_yyyy-hh_mm_ss"));
    QString folder = base;
    for (int n = 2; QFileInfo::exists(folder); ++n)
        folder = QString("%1_%2").arg(base).arg(n);
    if (!QDir().mkdir(folder)) {
        *failed = folder;
        return QString();
    }
    *made << folder;
    return folder;
}

// Removes the folders made for a band that holds nothing, innermost first;
// one that holds anything (another band's files) stays.
void removeEmptyFolders(const QStringList &made)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it)
        QDir().rmdir(*it);
}

QString nuclideText(uint32_t id, const char *format)
{
    char name[NUCLIDE_NAME_SIZE];
    char type[NUCLIDE_TYPE_SIZE];
    get_nuclide_name(int(id), name);
    get_nuclide_type(int(id), type);
    return QString(format).arg(QString::fromLatin1(name), QString::fromLatin1(type));
}

bool writeSpectrum(const BandSum &band, const QString &path)
{
    SpectrumFileWriter file;
    file.addInteger(band.liveTime);
    file.addInteger(band.clockTime);
    file.addCounts(band.counts.data(), BandSum::kChannels);
    file.addFwhm(band.fwhm, spc::kFwhmIdentify);
    return file.save(path) == 0;
}

} // namespace

void BandSum::addRow(const WaterfallRecord &record, const CompactRow &row)
{
    if (!record.valid)
        return;
    double values[kChannels] = {};
    row.read(values, kChannels);
    for (int c = 0; c < kChannels; ++c)
        counts[size_t(c)] += std::llround(values[c]);
    liveTime += record.liveTime;
    clockTime += record.clockTime;
    fwhm = record.fwhm;
    if (rows++ == 0) {
        groupId = int(record.group);
        toId = int(record.id);
    }
    fromId = int(record.id);
}

BandIdentification::BandIdentification(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<identify_results_t>("identify_results_t");
}

BandIdentification::~BandIdentification()
{
    for (auto &entry : m_jobs) {
        entry.second.thread->quit();
        entry.second.thread->wait();
        // The thread has ended: the job can be deleted from here.
        delete entry.first;
        delete entry.second.thread;
    }
}

void BandIdentification::setUserLibrary(int useUserLib, const QString &path)
{
    if (useUserLib != m_userLib || path != m_userLibPath)
        m_toldNotUsed.clear();
    m_userLib = useUserLib;
    m_userLibPath = path;
}

bool BandIdentification::start(const BandSum &band, const QString &exportPath)
{
    if (band.rows == 0)
        return false;
    // Without an export folder there is nowhere to write: the band is still
    // identified and its list shown.
    Job job;
    QString failure, failedPath; // what could not be saved, and where
    if (!exportPath.isEmpty()) {
        QStringList made;
        job.folder = newIdentifyFolder(exportPath, &failedPath, &made);
        if (job.folder.isEmpty()) {
            failure = "Cannot create folder to save data!\n";
        } else if (!writeSpectrum(band, job.folder + "/spectrum.spc")) {
            failedPath = job.folder + "/spectrum.spc";
            failure = "Cannot write data to file!\n";
            // Nothing of this band is kept: no report follows a spectrum
            // that could not be written, and its folder would stay empty.
            job.folder.clear();
        }
        if (job.folder.isEmpty())
            removeEmptyFolders(made);
    }
    job.groupId = band.groupId;
    job.fromId = band.fromId;
    job.toId = band.toId;

    std::vector<int> counts(BandSum::kChannels);
    for (int c = 0; c < BandSum::kChannels; ++c)
        counts[size_t(c)] = int(std::min<qint64>(band.counts[size_t(c)], INT_MAX));
    job.thread = new QThread;
    auto *module = new IdentifyModule(counts.data(), band.fwhm, m_userLib, m_userLibPath);
    module->moveToThread(job.thread);
    connect(job.thread, &QThread::started, module, &IdentifyModule::doIdentify);
    connect(module, &IdentifyModule::resultsReady, this, &BandIdentification::deliver);
    m_last = job;
    m_jobs[module] = job;
    job.thread->start(QThread::InheritPriority);
    // The job runs whatever could not be saved.
    if (!failure.isEmpty())
        sayNotSaved(failure, failedPath);
    return true;
}

void BandIdentification::deliver(identify_results_t results, QString library, QString notUsed)
{
    auto *module = qobject_cast<IdentifyModule *>(sender());
    const auto it = m_jobs.find(module);
    const Job info = it == m_jobs.end() ? m_last : it->second;

    const int nuclides = std::clamp(results.nuclide_count, 0, IDENT_MAX_NUCLIDES);
    const int peaks = std::clamp(results.peak_count, 0, IDENT_MAX_PEAKS);
    QStringList list;
    for (int i = 0; i < nuclides; ++i)
        list << nuclideText(results.nuclides[i].id, "%1(%2)");
    emit nuclidesFound(list);

    bool written = true;
    const QString path = info.folder + "/identify.txt";
    if (!info.folder.isEmpty()) {
        QString report;
        QTextStream out(&report);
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
        out << "Nuclide library: " << library;
        if (!notUsed.isEmpty())
            out << " (" << notUsed << ")";
        out << "\n";
        out.flush();
        written = writeWholeFile(path, report.toUtf8()) == 0;
    }

    if (it != m_jobs.end())
        release(module);
    if (!written)
        sayNotSaved("Cannot write data to file!\n", path);
    if (notUsed.isEmpty()) {
        m_toldNotUsed.clear();
    } else if (notUsed != m_toldNotUsed) {
        m_toldNotUsed = notUsed;
        Prompts::current().notice(qobject_cast<QWidget *>(parent()), Prompts::Icon::Warning, "Identify",
                                  QString("Identification used the built-in nuclide library: %1.").arg(notUsed));
    }
}

void BandIdentification::sayNotSaved(const QString &what, const QString &path)
{
    Prompts::current().critical(qobject_cast<QWidget *>(parent()), "Error",
                                what + QDir::toNativeSeparators(path));
}

void BandIdentification::release(IdentifyModule *module)
{
    const auto it = m_jobs.find(module);
    if (it == m_jobs.end())
        return;
    // The deferred delete runs on the job's thread as that thread ends.
    module->deleteLater();
    it->second.thread->quit();
    it->second.thread->wait();
    delete it->second.thread;
    m_jobs.erase(it);
}
