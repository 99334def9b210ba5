// The main window opens the unit's parameter page and the stabilisation
// viewer only for a connected unit, handing them its protocol and export path.
#include "app/main_window.h"

#include "export_fixture.h"
#include "params/params_dialog.h"
#include "params/stabilization_dialog.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QPushButton>
#include <QTreeWidgetItemIterator>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

// WCAG relative luminance and contrast ratio.
double luminance(QRgb c)
{
    // Maps an 8-bit channel to linear light: at or below 0.03928 of full scale the curve is a
    // straight line, above it a 2.4 power, so 0 gives 0 and 255 gives 1.0.
    auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so white has luminance 1 and black 0.
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 offset keeps the ratio finite when one colour is black; results run from 1 for
    // equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05).
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// For the label cell of every shown row of a parameter tree with text: the
// contrast between its background (the cell's most common colour) and its
// text (the pixel that differs most from it), as drawn.
QStringList illegibleRows(QTreeWidget *tree, double least)
{
    // Grabbing the viewport captures the rows as painted, style sheet included; RGB32 gives every
    // pixel an opaque value, so equal colours become equal hash keys.
    const QImage image = tree->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QStringList bad;
    int checked = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QTreeWidgetItem *item = *it;
        // The row's rectangle is cut down to the first column's horizontal span, so only the label
        // cell is sampled.
        const QRect cell = tree->visualItemRect(item).intersected(
            QRect(tree->header()->sectionViewportPosition(0), 0, tree->header()->sectionSize(0), image.height()));
        // Hidden or empty rows, cells under 4 pixels high and cells that are not wholly inside the
        // grabbed image are skipped, which also keeps every pixel() call in range.
        if (item->isHidden() || item->text(0).isEmpty() || cell.height() < 4 || !image.rect().contains(cell))
            continue;
        QHash<QRgb, int> counts;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                ++counts[image.pixel(x, y)];
        // The most frequent colour wins; between colours with equal counts, the one the hash
        // yields first is kept.
        QRgb background = 0;
        int most = -1;
        for (auto c = counts.cbegin(); c != counts.cend(); ++c)
            if (c.value() > most)
                most = c.value(), background = c.key();
        // Starting at 1.0, a colour's ratio to itself, a cell of a single colour scores 1 and
        // fails any threshold above it.
        double best = 1.0;
        for (auto c = counts.cbegin(); c != counts.cend(); ++c)
            best = std::max(best, contrast(background, c.key()));
        ++checked;
        if (best < least)
            bad << QString("%1 (background %2, contrast %3)")
                       .arg(item->text(0), QColor(background).name())
                       .arg(best, 0, 'f', 2);
    }
    // Fewer than four checked rows is reported as a failure, so an empty or unexpanded tree cannot
    // pass.
    if (checked < 4)
        bad << QString("only %1 rows with text shown").arg(checked);
    return bad;
}

class MainWindowParams : public app_test::ExportFolderTest
{
protected:
    void SetUp() override
    {
        ExportFolderTest::SetUp();
        // If the base fixture failed fatally, no window is created; the reset in TearDown then
        // works on an empty pointer.
        if (HasFatalFailure())
            return;
        window = std::make_unique<MainWindow>();
    }
    void TearDown() override
    {
        // The window goes before the base fixture tears down its export folder.
        window.reset();
        ExportFolderTest::TearDown();
    }

    std::unique_ptr<EmulatorProcess> connectUnit()
    {
        auto emu = std::make_unique<EmulatorProcess>(
            std::vector<std::string>{"--tcp", "0", "--stopped", "--stab-entries", "1:0"});
        EXPECT_TRUE(emu->ok());
        // The port the emulator reports is placed into the connection string.
        window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
        window->form()->btnConnect->click();
        // Waits up to 30 seconds for state 1, the value these tests treat as connected; the
        // emulator is returned so it keeps running for the rest of the test.
        EXPECT_TRUE(waitFor([&] { return window->connectionStateValue() == 1; }, std::chrono::seconds(30)));
        return emu;
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowParams, ActionsNeedAConnectedUnit)
{
    // The button is enabled by hand so the click reaches its handler with no unit connected; the
    // click and stabilization() must each raise one critical prompt.
    window->form()->btnParams->setEnabled(true);
    window->form()->btnParams->click();
    window->stabilization();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Device not connected!", "Error|Device not connected!"}));
}

// Under the dark style sheet every row of the unit's parameter page, the
// alternate ones too, keeps light text on a dark background.
TEST_F(MainWindowParams, EveryRowOfTheParameterPageIsLegible)
{
    auto emu = connectUnit();
    ASSERT_EQ(window->connectionStateValue(), 1);
    ASSERT_FALSE(qApp->styleSheet().isEmpty());

    QStringList bad;
    bool seen = false;
    // Every modal that opens is closed in the handler, which lets the click below return.
    app_test::onModal([&](QWidget *w) {
        if (auto *d = qobject_cast<ParamsDialog *>(w)) {
            seen = true;
            d->resize(700, 900);
            QTreeWidget *tree = d->tree();
            tree->expandAll();
            QApplication::processEvents();
            ASSERT_TRUE(tree->alternatingRowColors());
            // 4.5 is the WCAG minimum contrast for normal-size text.
            bad = illegibleRows(tree, 4.5);
        }
        w->close();
    });
    window->form()->btnParams->click();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(bad.isEmpty()) << bad.join("\n").toStdString();
}

TEST_F(MainWindowParams, ParameterPageAndViewerOpenForTheUnit)
{
    auto emu = connectUnit();
    ASSERT_EQ(window->connectionStateValue(), 1);

    QString caption;
    app_test::onModal([&](QWidget *w) {
        if (auto *d = qobject_cast<ParamsDialog *>(w))
            caption = d->findChild<QGroupBox *>("group_box")->title();
        w->close();
    });
    window->form()->btnParams->click();
    EXPECT_EQ(caption, "Velox params");

    bool viewer = false;
    app_test::onModal([&](QWidget *w) {
        viewer = qobject_cast<StabilizationDialog *>(w) != nullptr;
        if (viewer) // exports below the window's export path
            w->findChild<QPushButton *>("bnt_download_stab")->click();
        w->close();
    });
    window->stabilization();
    EXPECT_TRUE(viewer);
    // The viewer's download writes stab2/stab.csv under the fixture's export path; only the header
    // line is expected in it.
    EXPECT_EQ(app_test::readAll(exportPath + "/stab2/stab.csv"),
              QByteArray("Id;Date;Time;Result;Patern;Selected PP;Found PP;HV;Gain;\n"));
    // Neither dialog may raise a critical or a warning prompt.
    EXPECT_TRUE(prompts.criticals.isEmpty());
    EXPECT_TRUE(prompts.warnings.isEmpty());
}

} // namespace
