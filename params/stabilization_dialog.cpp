#include "params/stabilization_dialog.h"

#include "analysis/spectrum_file.h"
#include "mxx/m40_protocol.h"
#include "ui/prompts.h"
#include "ui_stabilization_dialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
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
    SpectrumFileWriter text;
    text.addInteger(firstTime);
    text.addInteger(secondTime);
    text.addCounts(counts, kChannels);
    text.addFwhm(fwhm, spc::kFwhmStabilisation);
    return text.save(file) == 0;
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

// One log's export: its folder below the export path, the lines of its
// "stab.csv" gathered and written whole at the end, and each spectrum file
// written whole as its entry comes, so that a full disk leaves no file that
// looks like an export but is empty or cut short.
class StabExport
{
public:
    StabExport(const QString &exportPath, int log)
        : m_csv("Id;Date;Time;Result;Patern;Selected PP;Found PP;HV;Gain;\n")
    {
        const QString name = log == 0 ? "stab1" : "stab2";
        const QDir dir(exportPath);
        m_folder = QString("%1/%2").arg(exportPath, name);
        m_madeFolder = !dir.exists(name) && dir.mkdir(name);
    }

    const QString &folder() const { return m_folder; }

    // The entry's line and, when it has one, its spectrum file; false when
    // the spectrum file could not be written.
    bool add(const M40_log_stab_entry &entry, const QStringList &texts)
    {
        m_csv += (texts.join(';') + ";\n").toUtf8();
        if (entry.has_spectrum.get() == 0)
            return true;
        constexpr int kChannels = StabilizationDialog::kChannels;
        const QString file =
            QString("%1/%2.spc").arg(m_folder).arg(entry.entry_id.get(), 6, 10, QChar('0'));
        unsigned int counts[kChannels];
        for (int c = 0; c < kChannels; ++c)
            counts[c] = entry.counts[c].get();
        return StabilizationDialog::saveSpect(file, counts, int(entry.live_time_ms.get()),
                                              int(entry.real_time_ms.get()), entry.fwhm.get());
    }

    // Writes "stab.csv"; false when it could not be. A folder this export
    // made and left empty goes again.
    bool finish()
    {
        const bool saved = writeWholeFile(m_folder + "/stab.csv", m_csv) == 0;
        if (m_madeFolder)
            QDir().rmdir(m_folder); // only when empty
        return saved;
    }

private:
    QString m_folder;
    QByteArray m_csv;
    bool m_madeFolder = false;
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
// empty when all were.
QString stabProblems(const QString &logName, int unread, int unsaved, int done, const QString &folder,
                     bool csvSaved)
{
    QStringList lines;
    if (unread)
        lines << QString("%1 of %2 entries of %3 could not be read from the unit.")
                     .arg(unread)
                     .arg(done)
                     .arg(logName);
    if (unsaved)
        lines << QString("%1 of %2 entries of %3 could not be saved to %4.")
                     .arg(unsaved)
                     .arg(done)
                     .arg(logName, folder);
    if (!csvSaved)
        lines << QString("%1/stab.csv could not be saved.").arg(folder);
    return lines.join("\n");
}

} // namespace

void StabilizationDialog::downloadStabToTable(int log, QTableWidget *table, bool exportToFile)
{
    table->clearContents();
    table->setRowCount(0);

    M40_log_info info;
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    m_protocol->getLogInfo(info);
    if (info.state.get() == 0) {
        Prompts::current().warning(this, "Error", "Logs are not initalized. Please wait!");
        return;
    }
    const int n = entryCount(info, log);
    const QString logName = log == 0 ? "stab A" : "stab B";
    const QString label = log == 0 ? "Downloading stab A log " : "Downloading stab B log ";

    auto progress = std::make_unique<QProgressDialog>();
    progress->setWindowModality(Qt::WindowModal);
    progress->setRange(0, 100);
    progress->setCancelButtonText("Cancel");
    progress->setLabelText(label + QString("1/%1").arg(n));
    progress->show();
    processEvents();

    std::unique_ptr<StabExport> exported;
    if (exportToFile)
        exported = std::make_unique<StabExport>(m_exportPath, log);

    // Entries the unit did not give, and entries whose line or spectrum
    // could not be written: told to the user at the end.
    int unread = 0, unsaved = 0, done = 0;
    for (int i = 0; i < n; ++i) {
        auto entry = zeroedEntry();
        QStringList texts;
        if (m_protocol->stabEntry(log, i, *entry)) {
            texts = rowTexts(*entry);
            if (exported && !exported->add(*entry, texts))
                ++unsaved;
        } else {
            // Row i stays entry i; the row says it was not read.
            ++unread;
            texts = QStringList{QString(), QString(), QString(), "Read failed", QString(),
                                QString(), QString(), QString(), QString()};
        }
        ++done;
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
    progress.reset();

    const bool csvSaved = !exported || exported->finish();
    // Without the list every entry read lost its line there.
    if (!csvSaved)
        unsaved = done - unread;
    const QString problems = stabProblems(logName, unread, unsaved, done,
                                          exported ? exported->folder() : QString(), csvSaved);
    if (!problems.isEmpty())
        Prompts::current().warning(this, "Error", problems);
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
    downloadStabToTable(0, ui->table_a, true);
    downloadStabToTable(1, ui->table_b, true);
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
