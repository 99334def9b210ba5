#include "params/stabilization_dialog.h"

#include "analysis/log_folder.h"
#include "analysis/spectrum_file.h"
#include "base/file_steps.h"
#include "mxx/m40_protocol.h"
#include "ui/prompts.h"
#include "ui_stabilization_dialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProgressDialog>
#include <QTableWidget>
#include <QWheelEvent>
#include <qcustomplot.h>

#include <algorithm>
#include <cstring>

namespace {

void processEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);
}

// The text of a stabilisation spectrum file.
SpectrumFileWriter spectText(const unsigned int *counts, int firstTime, int secondTime, float fwhm)
{
    SpectrumFileWriter text;
    text.addInteger(firstTime);
    text.addInteger(secondTime);
    text.addCounts(counts, StabilizationDialog::kChannels);
    text.addFwhm(fwhm, spc::kFwhmStabilisation);
    return text;
}

std::unique_ptr<M40_log_stab_entry> zeroedEntry()
{
    auto entry = std::make_unique<M40_log_stab_entry>();
    std::memset(static_cast<void *>(entry.get()), 0, sizeof *entry);
    return entry;
}

} // namespace

StabilizationDialog::StabilizationDialog(std::shared_ptr<M40Protocol> protocol, QString exportPath,
                                         QWidget *parent)
    : QDialog(parent), ui(new Ui_StabilizationDialog), m_protocol(std::move(protocol)),
      m_exportPath(std::move(exportPath))
{
    ui->setupUi(this);
    stylePlot(ui->graph_a);
    stylePlot(ui->graph_b);
    connect(ui->graph_a, &QCustomPlot::mouseWheel, this, &StabilizationDialog::zoomA);
    connect(ui->graph_b, &QCustomPlot::mouseWheel, this, &StabilizationDialog::zoomB);
}

StabilizationDialog::~StabilizationDialog()
{
    delete ui;
}

void StabilizationDialog::stylePlot(QCustomPlot *plot)
{
    plot->addGraph();
    plot->setBackground(QBrush(QColor(80, 80, 80)));
    QLinearGradient area(0, 0, 0, 350);
    area.setColorAt(0, QColor(80, 80, 80));
    area.setColorAt(1, QColor(30, 30, 30));
    plot->axisRect()->setBackground(area);
    for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
        axis->setBasePen(QPen(Qt::white, 1));
        axis->setTickPen(QPen(Qt::white, 1));
        axis->setSubTickPen(QPen(Qt::white, 1));
        axis->setTickLabelColor(Qt::white);
        axis->setLabelColor(Qt::white);
        axis->setUpperEnding(QCPLineEnding(QCPLineEnding::esSpikeArrow, 8, 10));
        axis->grid()->setPen(QPen(QColor(140, 140, 140), 1, Qt::DotLine));
        axis->grid()->setSubGridPen(QPen(QColor(80, 80, 80), 1, Qt::DotLine));
        axis->grid()->setSubGridVisible(true);
        axis->grid()->setZeroLinePen(Qt::NoPen);
    }
    plot->graph(0)->setPen(QPen(QColor(60, 200, 90), 2));
    plot->graph(0)->setBrush(QBrush(QColor(60, 200, 90, 60)));
    plot->xAxis->setLabel("channel");
    plot->yAxis->setLabel("counts");
    QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
    for (int c : {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1200, 1400, 1500})
        ticker->addTick(c, QString::number(c));
    plot->xAxis->setTicker(ticker);
}

void StabilizationDialog::stabResults(int result, int pattern, QString &resultText,
                                      QString &patternText)
{
    static const char *const results[] = {"Ok",
                                          "HV changed",
                                          "Spurious peak found",
                                          "No pattern identified",
                                          "No peaks found",
                                          "Calib error",
                                          "Timeout",
                                          "Temperature recovery",
                                          "Device started",
                                          "External change",
                                          "Restored gamma gain from backup"};
    resultText = result <= 0 && result >= -10 ? QString(results[-result]) : QString();

    static const char *const patterns[][2] = {
        {"found U Th", "- found U Th"}, {"found Th", "- found Th"}, {"found U", "- found U"},
        {"found CS", "- found CS"},     {"found K", "- found K"},   {"stab TH", "- stab Th"},
        {"stab U", "- stab U"},         {"stab CS", "- stab CS"},   {"stab K", "- stab K"},
        {"found FU", "- found FU"},     {"stab FU", "- stab FU"}};
    patternText.clear();
    for (int bit = 0; bit < 11; ++bit)
        if (pattern & (1 << bit))
            patternText += patterns[bit][patternText.isEmpty() ? 0 : 1];
}

bool StabilizationDialog::saveSpect(QString file, unsigned int *counts, int firstTime,
                                    int secondTime, float fwhm)
{
    // Written whole or not at all: a full disk leaves no file cut short.
    return spectText(counts, firstTime, secondTime, fwhm).save(file) == 0;
}

int StabilizationDialog::entryCount(const M40_log_info &info, int log)
{
    const quint32 n = log == 0 ? info.stab_entries_a.get() : info.stab_entries_b.get();
    return int(std::min<quint32>(n, kLogCapacity));
}

QStringList StabilizationDialog::rowTexts(const M40_log_stab_entry &e)
{
    QString result, pattern;
    stabResults(int(e.result_code.get()), int(e.pattern_code.get()), result, pattern);
    const QChar zero('0');
    return {QString::number(e.entry_id.get()),
            QString("%1/%2/%3")
                .arg(e.day.get(), 2, 10, zero)
                .arg(e.month.get(), 2, 10, zero)
                .arg(e.year.get(), 4, 10, zero),
            QString("%1:%2:%3")
                .arg(e.hour.get(), 2, 10, zero)
                .arg(e.minute.get(), 2, 10, zero)
                .arg(e.second.get(), 2, 10, zero),
            result,
            pattern,
            QString("%1").arg(double(e.selected_peak.get()), 4, 'f', 1),
            QString("%1").arg(double(e.found_peak.get()), 4, 'f', 1),
            QString("%1").arg(double(e.hv.get()), 4, 'f', 1),
            QString("%1").arg(double(e.gain.get()), 6, 'f', 4)};
}

namespace {

// One log's export into a folder made for it. Each entry is saved whole or
// not at all: its spectrum file (when it has one), then its line appended
// to "stab.csv"; a line the disk does not take takes its spectrum file
// with it. So at any moment the list names only entries saved whole (a
// kill between the two leaves at most a spectrum file it does not name),
// and the folder holds what the closing box counts as written.
//
// A spectrum file is named by the entry's id. Entries may share an id (a
// unit that counts again): the n-th line of an id in the list has its
// spectrum in "<id>-<n>.spc", so that each entry has a file of its own and
// no line names another entry's counts. A name is never replaced: one
// taken by something else leaves its entry unsaved.
class StabExport
{
public:
    explicit StabExport(QString folder) : m_folder(std::move(folder)), m_list(m_folder + "/stab.csv") {}

    const QString &folder() const { return m_folder; }

    // The entry saved whole; false when nothing of it stays.
    bool add(const M40_log_stab_entry &entry, const QStringList &texts)
    {
        if (m_listCut) {
            m_failed = true;
            return false;
        }
        const quint32 id = entry.entry_id.get();
        const int turn = m_linesOf.value(id) + 1; // of this entry's line among its id's
        QString spectrum;
        if (entry.has_spectrum.get() != 0) {
            spectrum = QString("%1/%2").arg(m_folder).arg(id, 6, 10, QChar('0'));
            if (turn > 1)
                spectrum += QString("-%1").arg(turn);
            spectrum += ".spc";
            if (!saveNew(spectrum, entry)) {
                m_failed = true;
                return false;
            }
        }
        if (appendLine((texts.join(';') + ";\n").toUtf8())) {
            m_linesOf[id] = turn;
            if (turn > 1) {
                ++m_repeated;
                if (!spectrum.isEmpty() && m_repeatedFile.isEmpty())
                    m_repeatedFile = QFileInfo(spectrum).fileName();
            }
            return true;
        }
        // The name is this entry's alone: no other entry's file goes.
        if (!spectrum.isEmpty())
            QFile::remove(spectrum);
        m_failed = true;
        return false;
    }

    // Entries saved whose id an earlier line of the list carries, and the
    // name of the first spectrum file such an entry got (empty: none had a
    // spectrum).
    int repeated() const { return m_repeated; }
    const QString &repeatedFile() const { return m_repeatedFile; }

    // Ends the export. A log that had nothing to save (no entries, or
    // none the unit gave) still gets its list, the header alone; false
    // when that list could not be saved. The folder goes again when it
    // holds nothing.
    bool finish()
    {
        bool saved = true;
        if (!m_list.isOpen() && !m_failed)
            saved = writeWholeFile(m_list.fileName(), kHeader) == 0;
        m_list.close();
        QDir().rmdir(m_folder); // only when empty
        // Looked at, not assumed: a folder removed meanwhile is not named.
        m_kept = QFileInfo(m_folder).isDir();
        return saved;
    }

    // After finish: whether the folder stays, that is holds something.
    bool kept() const { return m_kept; }

private:
    static constexpr char kHeader[] = "Id;Date;Time;Result;Patern;Selected PP;Found PP;HV;Gain;\n";

    // The entry's spectrum file, written whole beside its name and put in
    // place only when the name is free.
    static bool saveNew(const QString &path, const M40_log_stab_entry &entry)
    {
        constexpr int kChannels = StabilizationDialog::kChannels;
        unsigned int counts[kChannels];
        for (int c = 0; c < kChannels; ++c)
            counts[c] = entry.counts[c].get();
        const SpectrumFileWriter text =
            spectText(counts, int(entry.live_time_ms.get()), int(entry.real_time_ms.get()), entry.fwhm.get());
        const QString part = writeWholePart(path, text.bytes());
        if (part.isEmpty())
            return false;
        if (renameNoReplace(part, path) == 0)
            return true;
        QFile::remove(part);
        return false;
    }

    // Appends a line to the list, made with its header along with the
    // first line that goes in; false when the line is not in it.
    bool appendLine(QByteArray line)
    {
        if (!m_list.isOpen()) {
            // Unbuffered: no part of a failed line goes out later.
            if (!m_list.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::NewOnly | QIODevice::Unbuffered))
                return false;
            line.prepend(kHeader);
        }
        bool cutBack = true;
        if (LogFolder::appendWhole(m_list, line, &cutBack))
            return true;
        if (!cutBack) {
            // Part of the line stays at its end: nothing more is glued to it.
            m_listCut = true;
        } else if (m_list.size() == 0) {
            // Not even the header went in: no list until a line can go in.
            m_list.close();
            m_list.remove();
        }
        return false;
    }

    QString m_folder;
    QFile m_list;
    bool m_failed = false;  // an entry read could not be saved
    bool m_listCut = false; // the list could not be cut back after a failed line
    bool m_kept = true;
    QHash<quint32, int> m_linesOf; // lines in the list per id
    int m_repeated = 0;
    QString m_repeatedFile;
};

// Appends a row of texts, centred, letting the window repaint in between.
void appendStabRow(QTableWidget *table, const QStringList &texts)
{
    const int row = table->rowCount();
    table->insertRow(row);
    for (int c = 0; c < texts.size() && c < table->columnCount(); ++c)
        table->setItem(row, c, new QTableWidgetItem(texts[c]));
    table->resizeColumnsToContents();
    processEvents();
    for (int c = 0; c < table->columnCount(); ++c)
        if (QTableWidgetItem *item = table->item(row, c))
            item->setTextAlignment(Qt::AlignCenter);
}

// What the user is told when entries of a log could not be read or saved;
// empty when all were. `folder` is empty when no folder was kept: a folder
// that was removed again is not named.
QString stabProblems(const QString &logName, int unread, int unsaved, int done, const QString &folder,
                     bool csvSaved)
{
    QStringList lines;
    if (unread)
        lines << QString("%1 of %2 entries of %3 could not be read from the unit.")
                     .arg(unread)
                     .arg(done)
                     .arg(logName);
    if (unsaved && folder.isEmpty())
        lines << QString("%1 of %2 entries of %3 could not be saved.").arg(unsaved).arg(done).arg(logName);
    else if (unsaved)
        lines << QString("%1 of %2 entries of %3 could not be saved to %4.")
                     .arg(unsaved)
                     .arg(done)
                     .arg(logName, folder);
    if (!csvSaved && folder.isEmpty())
        lines << QString("stab.csv of %1 could not be saved.").arg(logName);
    else if (!csvSaved)
        lines << QString("%1/stab.csv could not be saved.").arg(folder);
    return lines.join("\n");
}

// How reading one log went.
struct StabRead {
    int n = 0;       // entries the log holds
    int done = 0;    // entries asked for before the end or a cancel
    int unread = 0;  // not given by the unit
    int unsaved = 0; // read, but their line or spectrum file not saved
};

// The closing line of one log's export; a folder that was not kept is not
// named, and the line says that nothing was written.
QString stabWritten(const QString &logName, const StabRead &read, const StabExport &exported)
{
    const QString head = QString("Export of %1 %2: %3 of %4 entries written")
                             .arg(logName)
                             .arg(read.done < read.n ? "cancelled" : "finished")
                             .arg(read.done - read.unread - read.unsaved)
                             .arg(read.n);
    if (!exported.kept())
        return head + "; nothing was written, so no folder was kept.";
    return head + QString(" to %1.").arg(exported.folder());
}

// How the spectrum files of entries that share an id are named; empty when
// no entry saved shares its id with an earlier one.
QString stabRepeatedIds(const QString &logName, const StabExport &exported)
{
    const int n = exported.repeated();
    if (n == 0)
        return QString();
    QString text = n == 1 ? QString("1 entry of %1 carries the id of an earlier entry").arg(logName)
                          : QString("%1 entries of %2 carry the id of an earlier entry").arg(n).arg(logName);
    if (exported.repeatedFile().isEmpty())
        return text + ".";
    return text + QString(": the first line of an id in stab.csv has its spectrum in <id>.spc, the n-th in "
                          "<id>-<n>.spc (such as %1).")
                      .arg(exported.repeatedFile());
}

// Reads the n entries of a log into the table, and into `exported` when
// given, with a progress dialog that can cancel.
StabRead readStabLog(M40Protocol &protocol, int log, int n, QTableWidget *table, StabExport *exported)
{
    const QString label = log == 0 ? "Downloading stab A log " : "Downloading stab B log ";
    auto progress = std::make_unique<QProgressDialog>();
    progress->setWindowModality(Qt::WindowModal);
    progress->setRange(0, 100);
    progress->setCancelButtonText("Cancel");
    progress->setLabelText(label + QString("1/%1").arg(n));
    progress->show();
    processEvents();

    StabRead read;
    read.n = n;
    for (int i = 0; i < n; ++i) {
        auto entry = zeroedEntry();
        QStringList texts;
        if (protocol.stabEntry(log, i, *entry)) {
            texts = StabilizationDialog::rowTexts(*entry);
            if (exported && !exported->add(*entry, texts))
                ++read.unsaved;
        } else {
            // Row i stays entry i; the row says it was not read.
            ++read.unread;
            texts = QStringList{QString(), QString(), QString(), "Read failed", QString(),
                                QString(), QString(), QString(), QString()};
        }
        ++read.done;
        appendStabRow(table, texts);

        progress->setValue(int(qint64(i + 1) * 100 / n));
        progress->setLabelText(label + QString("%1/%2").arg(i + 1).arg(n));
        processEvents();
        if (progress->wasCanceled())
            break;
    }
    table->resizeColumnsToContents();
    processEvents();
    progress->setValue(100);
    progress->hide();
    return read;
}

QString stabLogName(int log)
{
    return log == 0 ? "stab A" : "stab B";
}

} // namespace

bool StabilizationDialog::readLogInfo(M40_log_info &info)
{
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    m_protocol->getLogInfo(info);
    if (info.state.get() != 0)
        return true;
    Prompts::current().warning(this, "Error", "Logs are not initalized. Please wait!");
    return false;
}

void StabilizationDialog::downloadStabToTable(int log, QTableWidget *table, bool exportToFile)
{
    if (exportToFile) {
        exportLogs({{log, table}});
        return;
    }
    table->clearContents();
    table->setRowCount(0);
    M40_log_info info;
    if (!readLogInfo(info))
        return;
    const StabRead read = readStabLog(*m_protocol, log, entryCount(info, log), table, nullptr);
    const QString problems = stabProblems(stabLogName(log), read.unread, 0, read.done, QString(), true);
    if (!problems.isEmpty())
        Prompts::current().warning(this, "Error", problems);
}

void StabilizationDialog::exportLogs(const std::vector<std::pair<int, QTableWidget *>> &logs)
{
    for (const auto &l : logs) {
        l.second->clearContents();
        l.second->setRowCount(0);
    }
    M40_log_info info;
    if (!readLogInfo(info))
        return;

    // Folders of this export's own, one number for all its logs: an earlier
    // export beside them stays as it was.
    QStringList names;
    for (const auto &l : logs)
        names << (l.first == 0 ? "stab1" : "stab2");
    int number = 0;
    const QStringList folders = LogFolder::claimNumberedFolders(m_exportPath, names, &number);
    if (folders.isEmpty()) {
        Prompts::current().warning(
            this, "Error",
            QString("Cannot create a folder for the stabilization export in %1!").arg(m_exportPath));
        return;
    }

    // One box at the end: what failed, then how many entries went where.
    QStringList problems, written;
    bool anyKept = false; // a folder of this export holds something
    for (size_t k = 0; k < logs.size(); ++k) {
        const int log = logs[k].first;
        StabExport exported(folders[int(k)]);
        StabRead read = readStabLog(*m_protocol, log, entryCount(info, log), logs[k].second, &exported);
        const bool csvSaved = exported.finish();
        anyKept = anyKept || exported.kept();
        const QString p = stabProblems(stabLogName(log), read.unread, read.unsaved, read.done,
                                       exported.kept() ? exported.folder() : QString(), csvSaved);
        if (!p.isEmpty())
            problems << p;
        written << stabWritten(stabLogName(log), read, exported);
        const QString repeated = stabRepeatedIds(stabLogName(log), exported);
        if (!repeated.isEmpty())
            written << repeated;
    }
    if (number > 1 && anyKept)
        written << QString("An earlier export in %1 was kept, and this export was written beside it.")
                       .arg(m_exportPath);
    else if (number > 1)
        written << QString("An earlier export in %1 was kept.").arg(m_exportPath);
    if (problems.isEmpty())
        Prompts::current().information(this, "Download stabilization", written.join("\n"));
    else
        Prompts::current().warning(this, "Error", (problems + written).join("\n"));
}

void StabilizationDialog::downloadStabSpect(int log, int index, QCustomPlot *plot)
{
    auto entry = zeroedEntry();
    if (!m_protocol->stabEntry(log, index, *entry))
        Prompts::current().warning(this, "Error", "Could not download a stab spect!");
    if (entry->entry_id.get() == 0 || entry->has_spectrum.get() == 0) {
        qDebug() << "index:" << index;
        return;
    }
    QVector<double> channels(kChannels), counts(kChannels);
    double highest = 0;
    for (int c = 0; c < kChannels; ++c) {
        channels[c] = c;
        counts[c] = entry->counts[c].get();
        highest = std::max(highest, counts[c]);
    }
    plot->graph(0)->setData(channels, counts, true);
    m_plotMax = m_plotTop = 1.05 * highest;
    plot->yAxis->setRange(0, m_plotTop);
    plot->xAxis->setRange(0, kChannels);
    plot->replot();
}

void StabilizationDialog::zoomGraph(int direction, QCustomPlot *plot)
{
    m_plotTop *= direction == 1 ? 0.87 : 1.15;
    m_plotTop = std::max(std::min(m_plotTop, m_plotMax), 1.0);
    plot->yAxis->setRange(0, m_plotTop);
    plot->replot();
}

void StabilizationDialog::on_btn_read_a_clicked()
{
    downloadStabToTable(0, ui->table_a, false);
}

void StabilizationDialog::on_btn_read_b_clicked()
{
    downloadStabToTable(1, ui->table_b, false);
}

void StabilizationDialog::on_bnt_download_stab_clicked()
{
    if (m_exportPath.isEmpty()) {
        Prompts::current().warning(this, "Error", "Export path is not set!");
        return;
    }
    exportLogs({{0, ui->table_a}, {1, ui->table_b}});
}

void StabilizationDialog::on_table_a_clicked(const QModelIndex &index)
{
    downloadStabSpect(0, index.row(), ui->graph_a);
}

void StabilizationDialog::on_table_b_clicked(const QModelIndex &index)
{
    downloadStabSpect(1, index.row(), ui->graph_b);
}

void StabilizationDialog::zoomA(QWheelEvent *event)
{
    zoomGraph(event->angleDelta().y() / 120 == 1 ? 1 : 0, ui->graph_a);
}

void StabilizationDialog::zoomB(QWheelEvent *event)
{
    zoomGraph(event->angleDelta().y() / 120 == 1 ? 1 : 0, ui->graph_b);
}

void StabilizationDialog::on_btn_exit_clicked()
{
    accept();
}
