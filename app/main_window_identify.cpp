// Band identification: the window reads the rows of a band drawn on the
// waterfall and hands them to its BandIdentification part; a band without
// records is refused here.
#include "app/main_window.h"

#include "app/band_identification.h"
#include "app/graphs_widget.h"
#include "ui/prompts.h"
#include "base/safe_trunc.h"
#include "app/waterfall_graph.h"
#include "ui_main_window.h"

#include <algorithm>

void MainWindow::identify(double start, double stop)
{
    // The band covers the rows drawn between press and release, counted from
    // the newest row (0) at the top, whichever way it was dragged. Each row
    // carries the record it shows, so whatever the histories held since
    // (records without the logging flag, a replay, a clear) the sum is of
    // exactly the spectra on screen.
    const int a = truncToInt(std::min(start, stop));
    const int b = truncToInt(std::max(start, stop));
    const WaterfallGraph *waterfall = ui->graphs->waterfall();
    BandSum band;
    for (int j = std::max(a, 0); j < b && j < waterfall->shownRows(); ++j)
        band.addRow(waterfall->heldRecord(j), waterfall->heldRow(j));
    if (!identification->start(band, exportPath)) {
        // A click, or a band over rows without records: nothing to identify.
        Prompts::current().warning(this, "Identify",
                                   "No measured spectra in the selected band!\n"
                                   "Drag over the rows to identify.");
    }
}
