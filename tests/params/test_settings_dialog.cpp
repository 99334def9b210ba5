// Settings dialog: values in, getters out, live values, action signals,
// colour tables and browse buttons, with every prompt scripted.
#include "params/settings_dialog.h"

#include "params/setting_ranges.h"

#include "ui/prompts.h"
#include "params_test_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <deque>
#include <gtest/gtest.h>

using params_test::ScriptedPrompts;

namespace {

// Defaults for every constructor argument, in the order make passes them; a test copies it and
// changes only the fields it checks. Several values show a conversion: radius 3.7 appears as 3 in
// an integer spin box, interval 45500 ms as 45 s, and sweep 1, userLib 1 and frMode true as combo
// index 1, a checked box and combo index 1.
struct Values {
    QString exportDir = "/data/export";
    QString mapDir = "/data/map.png";
    int scale = 125;
    double radius = 3.7;
    QList<double> gpsValues{200, 300, 500};
    QList<QColor> gpsColors{Qt::white, Qt::red, Qt::gray};
    QList<double> wfValues{0, 20, 500};
    QList<QColor> wfColors{Qt::black, Qt::gray, Qt::red};
    int history = 300;
    bool viaModem = false;
    int sweep = 1;
    int userLib = 1;
    QString userLibPath = "/data/lib.bin";
    bool frMode = true;
    QString host = "db.example";
    int port = 5433;
    QString user = "velox";
    QString password = "s3cret";
    QString database = "fr";
    int interval = 45500;
};

// Builds a parentless dialog owned by the returned pointer, so it is destroyed at the end of each
// test or loop pass.
std::unique_ptr<SettingsDialog> make(const Values &v = Values())
{
    return std::make_unique<SettingsDialog>(
        v.exportDir, v.mapDir, v.scale, v.radius, v.gpsValues, v.gpsColors, v.wfValues,
        v.wfColors, v.history, v.viaModem, v.sweep, v.userLib, v.userLibPath, v.frMode, v.host,
        v.port, v.user, v.password, v.database, v.interval);
}

// The dialog's widgets, found by their object names.
struct Form {
    // A pointer is null when no child of that type carries the object name; child has then already
    // recorded a failure.
    QLineEdit *edit_export, *edit_map, *edit_userLib;
    QSpinBox *spinbox_radius, *spinbox_scale, *spinbox_history, *spinBox_interval;
    QComboBox *comboBox_sound, *comboBox_firstResponse;
    QCheckBox *checkBox;
    QLineEdit *lineEdit_hostName, *lineEdit_port, *lineEdit_userName, *lineEdit_password,
        *lineEdit_databaseName;
    QTableWidget *tableSpots, *tableWaterfall;
    QPushButton *btnStartMeasure;
    QTabWidget *tabWidget;
};

// findChild searches all descendants by object name. It uses EXPECT rather than ASSERT because
// gtest's ASSERT macros only work in functions returning void, so a missing widget is reported and
// the test goes on.
template <typename T> T *child(SettingsDialog *d, const char *name)
{
    T *w = d->findChild<T *>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

Form *form(SettingsDialog *d)
{
    // One Form is shared by every call, and each call overwrites all its pointers for the dialog
    // given. A Form pointer taken earlier therefore points at the latest dialog's widgets.
    static Form f;
    f.edit_export = child<QLineEdit>(d, "edit_export");
    f.edit_map = child<QLineEdit>(d, "edit_map");
    f.edit_userLib = child<QLineEdit>(d, "edit_userLib");
    f.spinbox_radius = child<QSpinBox>(d, "spinbox_radius");
    f.spinbox_scale = child<QSpinBox>(d, "spinbox_scale");
    f.spinbox_history = child<QSpinBox>(d, "spinbox_history");
    f.spinBox_interval = child<QSpinBox>(d, "spinBox_interval");
    f.comboBox_sound = child<QComboBox>(d, "comboBox_sound");
    f.comboBox_firstResponse = child<QComboBox>(d, "comboBox_firstResponse");
    f.checkBox = child<QCheckBox>(d, "checkBox");
    f.lineEdit_hostName = child<QLineEdit>(d, "lineEdit_hostName");
    f.lineEdit_port = child<QLineEdit>(d, "lineEdit_port");
    f.lineEdit_userName = child<QLineEdit>(d, "lineEdit_userName");
    f.lineEdit_password = child<QLineEdit>(d, "lineEdit_password");
    f.lineEdit_databaseName = child<QLineEdit>(d, "lineEdit_databaseName");
    f.tableSpots = child<QTableWidget>(d, "tableSpots");
    f.tableWaterfall = child<QTableWidget>(d, "tableWaterfall");
    f.btnStartMeasure = child<QPushButton>(d, "btnStartMeasure");
    f.tabWidget = child<QTabWidget>(d, "tabWidget");
    return &f;
}

// A failed ASSERT here returns from click only, not from the calling test, which then continues
// without the click.
void click(SettingsDialog *d, const char *name)
{
    auto *b = d->findChild<QPushButton *>(name);
    ASSERT_NE(b, nullptr) << name;
    // click emits clicked synchronously, so whatever the button's slot does has happened when
    // click returns.
    b->click();
}

// Column 0 holds the value texts and column 1 is the colour cell; every row is expected to have an
// item in column 0.
QStringList column0(QTableWidget *t)
{
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r)
        out << t->item(r, 0)->text();
    return out;
}

TEST(SettingsDialog, ShowsTheValuesItIsGiven)
{
    auto d = make();
    Form *ui = form(d.get());
    EXPECT_EQ(d->windowTitle(), "Settings");
    // The dialog opens on its fourth tab, the first-response settings.
    EXPECT_EQ(ui->tabWidget->currentIndex(), 3);
    EXPECT_EQ(ui->tabWidget->tabText(3), "First response");
    EXPECT_EQ(ui->edit_export->text(), "/data/export");
    EXPECT_EQ(ui->edit_map->text(), "/data/map.png");
    // The integer spin box shows 3.7 as 3.
    EXPECT_EQ(ui->spinbox_radius->value(), 3);
    EXPECT_EQ(ui->spinbox_scale->value(), 125);
    EXPECT_EQ(ui->spinbox_history->value(), 300);
    // sweep 1 selects the second entry of comboBox_sound; userLib 1 and frMode true likewise give
    // a checked box and index 1 below.
    EXPECT_EQ(ui->comboBox_sound->currentIndex(), 1);
    EXPECT_TRUE(ui->checkBox->isChecked());
    EXPECT_EQ(ui->edit_userLib->text(), "/data/lib.bin");
    EXPECT_EQ(ui->comboBox_firstResponse->currentIndex(), 1);
    EXPECT_EQ(ui->lineEdit_hostName->text(), "db.example");
    EXPECT_EQ(ui->lineEdit_port->text(), "5433");
    EXPECT_EQ(ui->lineEdit_userName->text(), "velox");
    EXPECT_EQ(ui->lineEdit_databaseName->text(), "fr");
    // The 45500 ms are shown in whole seconds, dropping the 500 ms.
    EXPECT_EQ(ui->spinBox_interval->value(), 45);
    EXPECT_TRUE(ui->btnStartMeasure->isEnabled());

    // The password is never shown in the clear.
    EXPECT_EQ(ui->lineEdit_password->text(), "s3cret");
    EXPECT_EQ(ui->lineEdit_password->echoMode(), QLineEdit::Password);

    // Whole doubles are shown without decimals, so 200.0 appears as "200".
    EXPECT_EQ(column0(ui->tableSpots), QStringList({"200", "300", "500"}));
    EXPECT_EQ(column0(ui->tableWaterfall), QStringList({"0", "20", "500"}));
    // A colour lives only in the background of column 1, whose text stays empty; values are
    // centred both ways.
    EXPECT_EQ(ui->tableSpots->item(1, 1)->background().color(), QColor(Qt::red));
    EXPECT_EQ(ui->tableSpots->item(1, 0)->textAlignment(), int(Qt::AlignHCenter | Qt::AlignVCenter));
    EXPECT_TRUE(ui->tableSpots->item(1, 1)->text().isEmpty());
}

// Only viaModem differs from the defaults, so the disabled button is due to it alone.
TEST(SettingsDialog, StartMeasureStaysOffThroughTheModem)
{
    Values v;
    v.viaModem = true;
    auto d = make(v);
    EXPECT_FALSE(form(d.get())->btnStartMeasure->isEnabled());
}

TEST(SettingsDialog, PortOutsideItsRangeKeepsTheDialogOpen)
{
    // Each case gets a fresh dialog and a fresh ScriptedPrompts. " 5432 " is accepted, so
    // surrounding spaces are trimmed. "99999999999" overflows int and is refused like "abc" or
    // "65536".
    const struct {
        const char *text;
        int port; // 0: refused
    } cases[] = {{"abc", 0}, {"", 0}, {"0", 0}, {"-1", 0}, {"65536", 0}, {"99999999999", 0},
                 {"1", 1}, {" 5432 ", 5432}, {"65535", 65535}};
    for (const auto &c : cases) {
        ScriptedPrompts prompts;
        auto d = make(Values{});
        form(d.get())->lineEdit_port->setText(c.text);
        // OK checks the port before accepting; a refused port shows one warning and leaves the
        // dialog open.
        click(d.get(), "btn_ok");
        if (c.port == 0) {
            EXPECT_EQ(d->result(), QDialog::Rejected) << c.text; // still open, nothing applied
            // The getter still returns the constructor's 5433, so no line edit was copied on a
            // refused OK.
            EXPECT_EQ(d->getDbPort(), 5433) << c.text;
            EXPECT_EQ(prompts.messages,
                      QStringList{"warning|Settings|The port must be a number from 1 to 65535."})
                << c.text;
        } else {
            EXPECT_EQ(d->result(), QDialog::Accepted) << c.text;
            EXPECT_EQ(d->getDbPort(), c.port) << c.text;
            // An empty asked list means no prompt of any kind appeared for a valid port.
            EXPECT_TRUE(prompts.asked.isEmpty()) << c.text;
        }
    }
}

TEST(SettingsDialog, OkReturnsTheEditedValues)
{
    Values v;
    v.scale = 50; // below the spin box: shown clamped, kept as given
    auto d = make(v);
    Form *ui = form(d.get());
    // The spin box minimum is 75, so 50 displays as 75. Nothing changes the spin box afterwards,
    // so the getter keeps 50 after OK.
    EXPECT_EQ(ui->spinbox_scale->value(), 75);

    ui->spinbox_radius->setValue(12);
    ui->lineEdit_hostName->setText("10.0.0.5");
    ui->lineEdit_port->setText("65535");
    ui->lineEdit_userName->setText("u2");
    ui->lineEdit_password->setText("p2");
    ui->lineEdit_databaseName->setText("d2");
    // Index 0 turns first-response mode off, so getFirstResponseMode is false after OK.
    ui->comboBox_firstResponse->setCurrentIndex(0);
    click(d.get(), "btn_ok");

    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->getScaleFactor(), 50);
    EXPECT_DOUBLE_EQ(d->getTrackRadius(), 12.0);
    EXPECT_EQ(d->getExportDir(), "/data/export");
    EXPECT_EQ(d->getMapDir(), "/data/map.png");
    EXPECT_EQ(d->getUserlibPath(), "/data/lib.bin");
    EXPECT_FALSE(d->getFirstResponseMode());
    EXPECT_EQ(d->getDbHostName(), "10.0.0.5");
    EXPECT_EQ(d->getDbPort(), 65535);
    EXPECT_EQ(d->getDbUserName(), "u2");
    EXPECT_EQ(d->getDbPassword(), "p2");
    EXPECT_EQ(d->getDbDatabaseName(), "d2");
    // OK rebuilds the interval from the spin box's seconds: 45 × 1000 = 45000, losing the 500 ms
    // of the given 45500.
    EXPECT_EQ(d->getFirstResponseInterval(), 45000);
    EXPECT_EQ(d->getGraphHistory(), 300);
    EXPECT_EQ(d->getSweep(), 1);
    EXPECT_EQ(d->getUserLib(), 1);
}

// The field shows the interval the program uploads at: its default of 5 s
// is shown and saved as it is.
TEST(SettingsDialog, IntervalIsShownInWholeSecondsWithinItsRange)
{
    // Each row traces given ms to shown seconds to ms after OK. 4999 lies under the 5 s minimum,
    // so 5 shows and 5000 returns; 0 likewise gives 5000. 999000 is 999 s, clamped to 300 and
    // returned as 300000. 5000 and 7000 pass through unchanged.
    const struct {
        int givenMs, shownS, returnedMs;
    } rows[] = {{45500, 45, 45000}, {5000, 5, 5000},       {7000, 7, 7000},
                {4999, 5, 5000},    {0, 5, 5000},          {300000, 300, 300000},
                {999000, 300, 300000}};
    for (const auto &r : rows) {
        Values v;
        v.interval = r.givenMs;
        auto d = make(v);
        EXPECT_EQ(form(d.get())->spinBox_interval->value(), r.shownS) << r.givenMs;
        // Before OK the getter returns the given milliseconds as they are, even 0 or 999000, which
        // the spin box could not show.
        EXPECT_EQ(d->getFirstResponseInterval(), r.givenMs) << "unchanged before OK";
        click(d.get(), "btn_ok");
        EXPECT_EQ(d->getFirstResponseInterval(), r.returnedMs) << r.givenMs;
    }
}

TEST(SettingsDialog, LiveValuesFollowTheirWidgetsAndCancelRejects)
{
    auto d = make();
    Form *ui = form(d.get());
    // These four widgets update their getters at once, with no OK: scale, history, sweep from
    // comboBox_sound's index and userLib from the check box.
    ui->spinbox_scale->setValue(150);
    ui->spinbox_history->setValue(400);
    ui->comboBox_sound->setCurrentIndex(0);
    ui->checkBox->setChecked(false);
    ui->lineEdit_hostName->setText("changed");
    EXPECT_EQ(d->getScaleFactor(), 150);
    EXPECT_EQ(d->getGraphHistory(), 400);
    EXPECT_EQ(d->getSweep(), 0);
    EXPECT_EQ(d->getUserLib(), 0);
    EXPECT_EQ(d->getDbHostName(), "db.example"); // only OK copies the line edits

    // btn_cancel rejects the dialog; nothing was accepted, so the result is Rejected.
    click(d.get(), "btn_cancel");
    EXPECT_EQ(d->result(), QDialog::Rejected);
}

TEST(SettingsDialog, ActionButtonsEmitTheirSignals)
{
    // closes says whether the button accepts and hides the dialog. argument is the expected first
    // signal argument, invalid when the signal has none; startMeasure carries 9999. The object
    // name "bnt_stabilization" is matched as it stands.
    const struct {
        const char *button;
        const char *signal;
        bool closes;
        QVariant argument;
    } rows[] = {
        {"btnClearData", SIGNAL(clearData()), false, {}},
        {"btnDeleteData", SIGNAL(deleteDataFromUnit()), false, {}},
        {"btnLoadData", SIGNAL(loadDataFromFile()), false, {}},
        {"btnStartMeasure", SIGNAL(startMeasure(int)), false, 9999},
        {"bnt_stabilization", SIGNAL(stabilization()), true, {}},
        {"btn_download_all", SIGNAL(downloadAll()), true, {}},
        {"btn_clear_cache", SIGNAL(clearCache()), true, {}},
    };
    for (const auto &r : rows) {
        auto d = make();
        // The dialog is shown so that isVisible tells whether the button hid it.
        d->show();
        // The closing actions accept before they emit: the dialog is already
        // gone when the main window acts.
        bool visibleAtSignal = true;
        // The SIGNAL() string form lets one spy type cover signals with different argument lists.
        QSignalSpy spy(d.get(), r.signal);
        // These lambdas record visibility at emission for clearData and the three closing signals.
        // The other rows have no lambda, so visibleAtSignal stays true, which equals !closes for
        // them.
        QObject::connect(d.get(), &SettingsDialog::clearData, [&] { visibleAtSignal = d->isVisible(); });
        QObject::connect(d.get(), &SettingsDialog::stabilization, [&] { visibleAtSignal = d->isVisible(); });
        QObject::connect(d.get(), &SettingsDialog::downloadAll, [&] { visibleAtSignal = d->isVisible(); });
        QObject::connect(d.get(), &SettingsDialog::clearCache, [&] { visibleAtSignal = d->isVisible(); });
        click(d.get(), r.button);
        // Exactly one emission per click is expected; ASSERT ends the test before spy.at(0) would
        // read an empty spy.
        ASSERT_EQ(spy.count(), 1) << r.button;
        if (r.argument.isValid()) {
            EXPECT_EQ(spy.at(0).at(0), r.argument) << r.button;
        }
        EXPECT_EQ(d->isVisible(), !r.closes) << r.button;
        EXPECT_EQ(visibleAtSignal, !r.closes) << r.button;
        if (r.closes) {
            // Closing buttons accept the dialog rather than only hiding it.
            EXPECT_EQ(d->result(), QDialog::Accepted) << r.button;
        }
    }
}

TEST(SettingsDialog, RowsAreAddedAfterTheLastAndRemovedDownToTwo)
{
    Values v;
    // 5000.7 gives the added row a predecessor that is not a whole number.
    v.wfValues = {0, 20, 5000.7};
    auto d = make(v);
    Form *ui = form(d.get());

    // The new row goes after the last, with a value one above it: 5000.7 gives 5001, and later 300
    // gives 301. Its colour is black.
    click(d.get(), "btn_add_waterfall_row");
    EXPECT_EQ(column0(ui->tableWaterfall), QStringList({"0", "20", "5000.7", "5001"}));
    EXPECT_EQ(d->getWaterfallValues(), QList<double>({0, 20, 5000.7, 5001}));
    EXPECT_EQ(d->getWaterfallColors().last(), QColor(Qt::black));
    EXPECT_EQ(ui->tableWaterfall->item(3, 1)->background().color(), QColor(Qt::black));

    // Five clicks on four rows: removal stops at two rows, and further clicks change nothing.
    for (int i = 0; i < 5; ++i)
        click(d.get(), "btn_remove_waterfall_row");
    EXPECT_EQ(ui->tableWaterfall->rowCount(), 2);
    EXPECT_EQ(d->getWaterfallValues(), QList<double>({0, 20}));
    EXPECT_EQ(d->getWaterfallColors().size(), 2);

    // Removes the last spots row together with its colour, so 500 and gray go.
    click(d.get(), "btn_spots_delete");
    EXPECT_EQ(d->getGpsValues(), QList<double>({200, 300}));
    EXPECT_EQ(d->getGpsColors(), QList<QColor>({Qt::white, Qt::red}));
    click(d.get(), "btn_spots_delete");
    EXPECT_EQ(ui->tableSpots->rowCount(), 2);
    click(d.get(), "btn_spots_add");
    EXPECT_EQ(d->getGpsValues(), QList<double>({200, 300, 301}));
}

TEST(SettingsDialog, CellEditsAskWithinTheNeighboursLimits)
{
    // One ScriptedPrompts serves all rows; asked is cleared and ints refilled for each row.
    ScriptedPrompts prompts;
    // asked is the recorded prompt: title, label, current value, minimum, maximum and step. The
    // bounds come from the neighbours, so spots row 1, between 200 and 500, is asked within
    // 201..499. The first spots row starts at 0 and the last ends at 50000; waterfall row 1 starts
    // at 0 + 1, and its last row ends at 5000.
    const struct {
        bool waterfall;
        int row;
        const char *asked;
        QList<double> after;
    } rows[] = {
        {false, 0, "int|Enter value|Count value:|200|0|299|1", {77, 300, 500}},
        {false, 1, "int|Enter value|Count value:|300|201|499|1", {200, 77, 500}},
        {false, 2, "int|Enter value|Count value:|500|301|50000|1", {200, 300, 77}},
        {true, 1, "int|Enter value|Count value:|20|1|499|1", {0, 77, 500}},
        {true, 2, "int|Enter value|Count value:|500|21|5000|1", {0, 20, 77}},
    };
    for (const auto &r : rows) {
        auto d = make();
        Form *ui = form(d.get());
        QTableWidget *table = r.waterfall ? ui->tableWaterfall : ui->tableSpots;
        prompts.asked.clear();
        // The scripted answer 77 is returned as given, even outside the asked range, and is stored
        // in the table and the getter.
        prompts.ints = {77};
        // Emitting cellActivated directly runs the dialog's handler without a mouse event; column
        // 0 is the value column.
        emit table->cellActivated(r.row, 0);
        EXPECT_EQ(prompts.asked.join(";"), r.asked);
        EXPECT_EQ(table->item(r.row, 0)->text(), "77");
        EXPECT_EQ(r.waterfall ? d->getWaterfallValues() : d->getGpsValues(), r.after) << r.asked;

        // Cancelled input changes nothing.
        prompts.ints.clear();
        emit table->cellActivated(r.row, 0);
        EXPECT_EQ(table->item(r.row, 0)->text(), "77");
    }

    // The waterfall's first row is fixed, value and colour.
    auto d = make();
    prompts.asked.clear();
    // Neither column 0 nor column 1 of the waterfall's first row prompts.
    emit form(d.get())->tableWaterfall->cellActivated(0, 0);
    emit form(d.get())->tableWaterfall->cellActivated(0, 1);
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST(SettingsDialog, ColourCellsTakeAChosenColourOnly)
{
    ScriptedPrompts prompts;
    auto d = make();
    Form *ui = form(d.get());

    // One colour is queued; the prompt is shown the cell's current colour, red as #ff0000.
    prompts.colors = {QColor(10, 20, 30)};
    emit ui->tableWaterfall->cellActivated(2, 1);
    EXPECT_EQ(prompts.asked, QStringList({"color|Choose a color|#ff0000"}));
    EXPECT_EQ(d->getWaterfallColors()[2], QColor(10, 20, 30));
    EXPECT_EQ(ui->tableWaterfall->item(2, 1)->background().color(), QColor(10, 20, 30));

    // The queue is now empty, so the colour prompt returns an invalid colour. The dialog takes
    // that as cancel, and white stays.
    emit ui->tableSpots->cellActivated(0, 1); // cancelled: invalid colour
    EXPECT_EQ(d->getGpsColors()[0], QColor(Qt::white));
}

TEST(SettingsDialog, BrowseButtonsFillTheirLineEditsForOk)
{
    ScriptedPrompts prompts;
    auto d = make();
    Form *ui = form(d.get());

    // Answers are queued in click order; the empty path stands for a cancelled chooser.
    prompts.paths = {"/new/export", "", "/new/lib"};
    click(d.get(), "btn_export");
    click(d.get(), "btn_map");
    click(d.get(), "btn_userLib");
    // The export chooser asks for directories only, without resolving symlinks; the option flags
    // are recorded as their int value.
    const int dirOptions = int(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    EXPECT_EQ(prompts.asked,
              QStringList({QString("dir|Open Directory|/data/export|%1").arg(dirOptions),
                           "file|Open Directory|/data/map.png|Images (*.jpg *.png);;All files (*.*)",
                           "file|Choose user library||Files (*.*)"}));
    EXPECT_EQ(ui->edit_export->text(), "/new/export");
    EXPECT_EQ(ui->edit_map->text(), "/data/map.png"); // cancelled chooser
    EXPECT_EQ(ui->edit_userLib->text(), "/new/lib");
    // Browsing fills only the line edit; the getter changes on OK.
    EXPECT_EQ(d->getExportDir(), "/data/export"); // until OK
    click(d.get(), "btn_ok");
    EXPECT_EQ(d->getExportDir(), "/new/export");
    EXPECT_EQ(d->getUserlibPath(), "/new/lib");
}

// Hand-edited settings: a number beyond the range is taken at its nearest
// end, anything that is no number as the fallback.
TEST(SettingInRange, NumbersTakeTheNearestBoundAndTheRestTheFallback)
{
    // The range fields are minimum, maximum and fallback: 180..480, with fallback 300.
    const SettingRange<int> ints{180, 480, 300};
    const struct {
        const char *name;
        QVariant stored;
        int value;
    } intRows[] = {
        {"absent", QVariant(), 300},
        {"in range", QString("240"), 240},
        {"spaces", QString(" 240 "), 240},
        {"fraction dropped", QString("240.9"), 240},
        {"lowest", QString("180"), 180},
        {"highest", QString("480"), 480},
        {"one below", QString("179"), 180},
        {"one above", QString("481"), 480},
        {"zero", QString("0"), 180},
        {"negative", QString("-1"), 180},
        {"int minimum", QString("-2147483648"), 180},
        {"int maximum", QString("2147483647"), 480},
        {"beyond int", QString("99999999999"), 480},
        {"exponent", QString("2e9"), 480},
        {"beyond double", QString("1e400"), 480},
        {"beyond double, negative", QString("-1e400"), 180},
        {"inf", QString("inf"), 480},
        {"-inf", QString("-inf"), 180},
        {"nan", QString("nan"), 300},
        {"text", QString("often"), 300},
        {"empty", QString(""), 300},
        {"hex", QString("0x200"), 300},
        {"list (a comma in the file)", QStringList{"200", "300"}, 300},
        {"int", QVariant(400), 400},
        {"huge double", QVariant(2e9), 480},
        {"negative int", QVariant(-7), 180},
        {"long long", QVariant(qint64(1) << 40), 480},
    };
    // Traced rules: " 240 " and "240.9" give 240, with spaces trimmed and the fraction dropped.
    // "179" and "-1e400" clamp to 180. "2e9", "1e400", "inf" and qint64 2^40 clamp to 480. "nan",
    // text, empty, "0x200" and a string list fall back to 300.
    for (const auto &r : intRows)
        EXPECT_EQ(settingInRange(r.stored, ints), r.value) << r.name;

    // The double range is 1..100 with fallback 2: "0.5" clamps to 1, "100.5" to 100, and "nan",
    // "radius" and an absent value fall back to 2.
    const SettingRange<double> doubles{1, 100, 2};
    const struct {
        const char *stored; // nullptr: absent
        double value;
    } doubleRows[] = {
        {nullptr, 2},  {"4.5", 4.5}, {"1", 1},     {"100", 100}, {"0.5", 1},     {"100.5", 100},
        {"0", 1},      {"-3", 1},    {"1e9", 100}, {"nan", 2},   {"radius", 2},
    };
    for (const auto &r : doubleRows)
        EXPECT_EQ(settingInRange(r.stored ? QVariant(QString(r.stored)) : QVariant(), doubles), r.value)
            << (r.stored ? r.stored : "absent");
}

// The dialog allows what the readers of the stored values take, and no
// more nor less.
TEST(SettingsDialog, SpinBoxesHaveTheRangesTheReadersUse)
{
    using namespace SettingRanges;
    auto d = make();
    Form *ui = form(d.get());
    // The spin boxes are compared with the same constants the stored-value readers use; the radius
    // box is an integer box, so its double bounds are cast to int.
    const struct {
        QSpinBox *box;
        int min, max;
    } rows[] = {
        {ui->spinbox_radius, int(kTrackRadius.min), int(kTrackRadius.max)},
        {ui->spinbox_scale, kScaleFactor.min, kScaleFactor.max},
        {ui->spinbox_history, kGraphHistory.min, kGraphHistory.max},
        {ui->spinBox_interval, kUploadIntervalMinSeconds, kUploadIntervalMaxSeconds},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.box->minimum(), r.min) << r.box->objectName().toStdString();
        EXPECT_EQ(r.box->maximum(), r.max) << r.box->objectName().toStdString();
    }
    // The interval is bounded in seconds in the dialog and in milliseconds in storage, and the two
    // must match by a factor of 1000.
    EXPECT_EQ(kUploadIntervalMs.min, kUploadIntervalMinSeconds * 1000);
    EXPECT_EQ(kUploadIntervalMs.max, kUploadIntervalMaxSeconds * 1000);
    // Each fallback must itself lie within its range, or settingInRange could return a value
    // outside it.
    for (const auto &range : {kScaleFactor, kGraphHistory, kUploadIntervalMs})
        EXPECT_TRUE(range.min <= range.fallback && range.fallback <= range.max);
}

} // namespace
