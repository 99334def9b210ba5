#pragma once
// Spectrum history as a colour map: one row per record, newest at the top,
// one cell per channel. A band dragged over rows is reported by doIdentify.
#include <qcustomplot.h>

#include <QColor>
#include <QImage>
#include <QList>
#include <QVector>
#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

class Ui_WaterfallGraph;
class WaterfallImage;

// The measured record a waterfall row shows, so that a band drawn over rows
// is identified from exactly the records drawn there.
struct WaterfallRecord {
    bool valid = false; // false: a row without a record (cleared rows, a missing spectrum)
    quint32 group = 0;
    quint32 id = 0;
    quint64 liveTime = 0;  // ms, both detectors summed for a unit record
    quint64 clockTime = 0; // ms
    float fwhm = 0;
};

// One spectrum row, kept while the waterfall may show it: counts are whole
// numbers, so a row takes 2 bytes a channel when they fit 16 bits, 4 when
// they fit 32, and 8 (the values as given) only for anything else.
class CompactRow
{
public:
    explicit CompactRow(const QVector<double> &values);
    // The same row from whole counts.
    CompactRow(const int *values, int n);
    int size() const { return m_size; }
    int bytesPerValue() const { return m_width; }
    // The first min(n, size()) values into out.
    void read(double *out, int n) const;
    QVector<double> values() const;

private:
    template <typename V> void assign(const V *values, int n);

    std::vector<unsigned char> m_data;
    int m_size = 0;
    int m_width = 2;
};

class WaterfallGraph : public QCustomPlot
{
    Q_OBJECT

public:
    explicit WaterfallGraph(QWidget *parent = nullptr);
    ~WaterfallGraph() override;

    void addData(QVector<double> data, bool update = true);
    // A row that shows a measured record.
    void addData(QVector<double> data, bool update, const WaterfallRecord &record);
    // A row made elsewhere (a replay's readers make them on their threads);
    // shown at the next recreateGraph().
    void addRow(CompactRow row, const WaterfallRecord &record);
    void addBg(QVector<double> bg);
    void clearData();
    void recreateGraph();
    void updateLineGraph();
    void setGradient(QCPColorGradient gradient);
    void setMaxChannelCounts(int max);
    void setMaxRows(int n);
    void setMaxColumns(int n);
    void clearIdent();

    // Builds the waterfall gradient from a colour table: a stop per entry at
    // threshold / last threshold, HSV interpolation. Returns false (and leaves
    // *gradient alone) for an empty table or a last threshold that is not
    // positive, so the caller keeps the gradient it has.
    static bool gradientFromTable(const QList<double> &thresholds, const QList<QColor> &colors,
                                  QCPColorGradient *gradient);

    // Read-only views for the panel and for tests.
    const QCPColorGradient &gradient() const { return m_gradient; }
    // Cell values map onto the gradient over this range: full scale (1) is
    // 1/1.7 of the way.
    static QCPRange dataRange() { return QCPRange(0, 1.7); }
    // The cells as of the last redraw: the scaled value (0 … 1) and the colour
    // of a channel in a shown row (0 = newest); 0 outside the cell grid.
    double cell(int channel, int row) const;
    QRgb cellColor(int channel, int row) const;
    int cellRows() const { return m_drawnRows; }
    int cellChannels() const { return m_cells.width(); }
    QCPBars *band() const { return m_band; }
    int bandState() const { return m_bandState; }
    int startRow() const { return m_startRow; }
    int channelCount() const { return m_channelCount; }
    // The most rows shown, whatever the history setting asks for: each row
    // costs two image lines and a held row, allocated up front. No more rows
    // are held either: beyond it the oldest goes, so that a replay or a day
    // of records takes no more memory than an hour, and any row count set
    // later still finds every row it has room for.
    static constexpr int kMaxRowCount = 3600;
    int rowCount() const { return m_rowCount; }
    int maxChannelCounts() const { return m_countMax; }
    int heldRows() const { return int(m_rows.size()); }
    // Held row i counted from the newest (0).
    const CompactRow &heldRow(int i) const { return row(i); }
    const WaterfallRecord &heldRecord(int i) const
    {
        return m_records[m_records.size() - 1 - size_t(i)];
    }
    // Rows on screen: the newest held rows, at most the row count.
    int shownRows() const;
    const QVector<double> &background() const { return m_background; }

signals:
    void doIdentify(double start, double stop);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // Row i counted from the newest (0).
    const CompactRow &row(int i) const { return m_rows[m_rows.size() - 1 - size_t(i)]; }
    int heldCount() const { return int(std::min<size_t>(m_rows.size(), INT_MAX)); }
    // The value a cell shows for a count, at a count maximum.
    static double scaled(double count, double max);
    void colourLine(int line, int heldIndex);
    // Recolours every cell from the rows shown as of the last redraw.
    void paintAll();
    void invalidateCells() { m_cellsValid = false; }

    Ui_WaterfallGraph *ui;
    std::deque<CompactRow> m_rows;  // oldest first: adding and dropping a row is cheap
    std::deque<WaterfallRecord> m_records; // in step with m_rows
    WaterfallImage *m_plot;
    QCPColorGradient m_gradient;
    QVector<double> m_background;
    int m_channelCount = 1024;
    int m_rowCount = 300;
    int m_countMax = 500;
    int m_bandState = 0;
    int m_pressX = 0;
    int m_pressY = 0;  // pixel y of the press, then the start row after the release
    int m_startRow = 0;
    QCPBars *m_band;

    // The cells as coloured pixels, one image line a row: the shown rows are
    // a ring of m_drawnRows lines starting at m_top (newest), kept twice over
    // (line L and L + m_drawnRows hold the same row) so that they are always
    // one block of lines, drawn in one piece. A new row overwrites the oldest
    // line instead of moving the others; the whole image is coloured again
    // only when the gradient, the maximum, the channel or row count change.
    // The cells mirror the newest rows as of the last redraw: held row
    // (i + m_pendingRows) is shown row i until the next redraw.
    QImage m_cells;
    int m_top = 0;
    int m_drawnRows = 0;
    int m_drawnMax = 0;
    bool m_cellsValid = false;
    int m_pendingRows = 0;
};
