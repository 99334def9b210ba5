// The unit's parameter page against the instrument emulator: the block is
// read, shown, clamped and rounded by its rows and written back whole; the
// clock is set first when asked; refusals are shown to the user.
#include "params/device_params.h"
#include "params/params_dialog.h"
#include "params_test_util.h"
#include "tests/mxx/unit_link.h"
#include "tests/support/default_locale.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstring>

using mxx_test::Transport;
using mxx_test::UnitLink;
using params_test::ScriptedPrompts;

namespace {

// Bytes 0..67 of the emulator's parameter block (i * 3 + 1), which the page
// must send back untouched.
const std::string kReserved = "0104070a0d101316191c1f2225282b2e3134373a3d404346494c4f5255585b5e6164676a6d"
                              "707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7ca";

class DeviceParamsTest : public params_test::WorkFolderTest
{
protected:
    // Runs the page; act gets the dialog once it is shown and must end it.
    bool run(UnitLink &link, std::function<void(ParamsDialog *)> act)
    {
        dialogs = 0;
        params_test::onModal([this, act](QWidget *w) {
            ++dialogs;
            auto *d = qobject_cast<ParamsDialog *>(w);
            if (!d) {
                w->close();
                return;
            }
            caption = d->findChild<QGroupBox *>("group_box")->title();
            act(d);
        });
        DeviceParams page(link.m17, link.m40);
        return page.show("Velox");
    }
    static void click(ParamsDialog *d, QDialogButtonBox::StandardButton which)
    {
        d->findChild<QDialogButtonBox *>("button_box")->button(which)->click();
    }
    static void clickText(ParamsDialog *d, const QString &text)
    {
        for (QAbstractButton *b : d->findChild<QDialogButtonBox *>("button_box")->buttons())
            if (b->text() == text)
                b->click();
    }
    template <typename T> static T *row(ParamsDialog *d, const char *name)
    {
        T *w = d->tree()->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Gives a row the keyboard, as a click into it does.
    static void focus(ParamsDialog *d, QWidget *w)
    {
        d->tree()->expandAll();
        d->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(d));
        w->setFocus();
        EXPECT_TRUE(w->hasFocus());
    }
    // Types text over a row's value as a user does, and leaves the row with Tab.
    static QString typeInto(ParamsDialog *d, const char *name, const QString &text)
    {
        auto *box = row<QAbstractSpinBox>(d, name);
        focus(d, box);
        box->selectAll();
        QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Tab);
        EXPECT_FALSE(box->hasFocus()) << name;
        return box->text();
    }

    int dialogs = 0;
    QString caption;
};

TEST_F(DeviceParamsTest, UnchangedPageWritesTheBlockBackClampedAndRounded)
{
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    link.setMark();
    const bool shown = run(link, [&](ParamsDialog *d) {
        EXPECT_EQ(d->value("GPS mode", "", 9u), QVariant(0));     // field 1
        EXPECT_EQ(d->value("GPS timezone", "", 9u), QVariant(14)); // UTC 2
        EXPECT_EQ(d->value("RF Channel", "", 0), QVariant(11));     // 5, clamped
        EXPECT_FALSE(d->tree()->topLevelItem(d->tree()->topLevelItemCount() - 1)->isExpanded());
        clickText(d, "Save"); // cancelled: shows the proposed file name
        click(d, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(shown);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(caption, "Velox params");
    EXPECT_EQ(prompts.asked.value(0), "save|Choose a file to store the parameters|" + work.path() +
                                          "/velox_00001_params.txt|Kestrova parameters (*.txt);;");
    const auto writes = link.received(8202);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], kReserved +
                             "01000000" // GPS mode: Internal
                             "01000000" // GPS synchro time
                             "02000000" // UTC 2
                             "01000000" // RF enabled
                             "0b000000" // RF channel 5 clamped to 11
                             "34120000" // PAN id 0x1234
                             "01000000"
                             "02000000"
                             "00000000" // nGy/hr
                             "6666863f" // K 1.05 through nine decimals
                             "0000003f" // A 0.5
                             "0ad7233c" // B 0.01
                             "00000000" // C 0
                             "0000c842" // overload 100000 clamped to 100
                             "00000000" // Reverse
                             "01000000"); // FPGA type 2 clamped to 1
    EXPECT_TRUE(link.received(8003, 0).empty());
    EXPECT_TRUE(prompts.messages.isEmpty());
}

TEST_F(DeviceParamsTest, EditedRowsAndOutOfRangeFieldsAreWrittenAfterTheClock)
{
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    M40_params p;
    std::memset(static_cast<void *>(&p), 0, sizeof p);
    ASSERT_TRUE(link.m40->getParams(p));
    p.gps_enabled = 0;
    p.gps_sys_time_sync = 0;
    p.gps_time_zone = 13;
    p.rf_enabled = 0;
    p.rf_channel = 27;
    p.pan_id = 70000;
    p.pan_own_addr = 70000;
    p.pan_peer_addr = -5;
    p.dr_dose_units = 5;
    p.dr_calib_k = 2.0f;
    p.dr_calib_a = 1.23456789f;
    p.dr_calib_b = -0.5f;
    p.dr_calib_c = 1e-10f;
    p.dr_overload_dr = 12.345f;
    p.disp_orient = 2;
    p.fpga_type = -3;
    ASSERT_TRUE(link.m40->setParams(p));
    ASSERT_EQ(link.received(8202).size(), 1u); // its line is in before the mark
    link.setMark();

    const bool shown = run(link, [&](ParamsDialog *d) {
        EXPECT_EQ(d->value("GPS timezone", "", 9u), QVariant(0)); // out of range: first item
        row<QCheckBox>(d, ".")->setChecked(true);                   // Set current time
        row<QComboBox>(d, ".GPSTime_TimeZone")->setCurrentIndex(13); // UTC 1
        row<QCheckBox>(d, ".Params.RFEnabled")->setChecked(true);
        click(d, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(shown);
    const auto writes = link.received(8202);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], kReserved +
                             "01000000" // GPS mode 0: Internal
                             "00000000" // no synchro
                             "01000000" // UTC 1 as chosen
                             "01000000" // RF enabled as ticked
                             "1a000000" // 27 clamped to 26
                             "70110100" // PAN id 70000 within 0..99999
                             "ffff0000" // 70000 clamped to 65535
                             "00000000" // -5 clamped to 0
                             "00000000" // dose unit 5: first item
                             "00000040" // K 2
                             "52069e3f" // A 1.234567881
                             "000000bf" // B -0.5
                             "00000000" // C 1e-10 rounds to 0
                             "9a994541" // overload 12.345 rounds to 12.35
                             "00000000" // orientation 2: first item
                             "00000000"); // FPGA -3 clamped to 0

    // The clock went first, with the computer's date.
    const auto clock = link.received(8003);
    ASSERT_EQ(clock.size(), 1u);
    const int year = std::stoi(clock[0].substr(0, 2), nullptr, 16) | std::stoi(clock[0].substr(2, 2), nullptr, 16) << 8;
    EXPECT_EQ(year, QDate::currentDate().year());
    size_t clockLine = 0, writeLine = 0;
    link.emu->waitLine("rx 8003 ", link.mark, std::chrono::seconds(1), &clockLine);
    link.emu->waitLine("rx 8202 ", link.mark, std::chrono::seconds(1), &writeLine);
    EXPECT_LT(clockLine, writeLine);
    EXPECT_TRUE(prompts.messages.isEmpty());
}

TEST_F(DeviceParamsTest, SavedFileLoadsBackEveryRow)
{
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    const QString path = work.filePath("velox.txt");
    prompts.paths = {path, path};
    const bool shown = run(link, [&](ParamsDialog *d) {
        clickText(d, "Save");
        row<QComboBox>(d, ".GPSEnabled")->setCurrentIndex(1);
        row<QComboBox>(d, ".GPSTime_TimeZone")->setCurrentIndex(3);
        row<QCheckBox>(d, ".GPSTime_SysTimeSync")->setChecked(false);
        row<QComboBox>(d, ".Params.DispOrient")->setCurrentIndex(1);
        clickText(d, "Load");
        EXPECT_EQ(d->value("GPS mode", "", 9u), QVariant(0));
        EXPECT_EQ(d->value("GPS timezone", "", 9u), QVariant(14));
        EXPECT_EQ(d->value("GPS synchro time", "", false), QVariant(true));
        EXPECT_EQ(d->value("Display orientation", "", 9u), QVariant(0));
        click(d, QDialogButtonBox::Cancel);
    });
    EXPECT_FALSE(shown);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().startsWith("GPSEnabled = 0\nGPSTime_SysTimeSync = true\nGPSTime_TimeZone = 14\n"));
}

TEST_F(DeviceParamsTest, RefusedWritesAreShownToTheUser)
{
    const struct {
        const char *fault;
        bool setTime;
        const char *message;
        size_t paramWrites;
    } cases[] = {
        {"refuse:8202", false, "critical|Error|Cannot write device parameters!", 1},
        {"refuse:8003", true, "critical|Error|Cannot set the device time!", 1},
    };
    for (const auto &c : cases) {
        UnitLink link(Transport::Tcp, {"--stopped", "--fault", c.fault});
        ASSERT_TRUE(link.ok);
        link.setMark();
        prompts.messages.clear();
        const bool shown = run(link, [&](ParamsDialog *d) {
            row<QCheckBox>(d, ".")->setChecked(c.setTime);
            click(d, QDialogButtonBox::Ok);
        });
        EXPECT_FALSE(shown) << c.fault;
        EXPECT_EQ(prompts.messages, QStringList({c.message})) << c.fault;
        EXPECT_EQ(link.received(8202).size(), c.paramWrites) << c.fault;
    }
}

TEST_F(DeviceParamsTest, UnreadableBlockShowsNoPage)
{
    UnitLink link(Transport::Tcp, {"--stopped", "--fault", "refuse:8201"});
    ASSERT_TRUE(link.ok);
    link.setMark();
    // No dialog may open here (one would block the test until its time-out).
    DeviceParams page(link.m17, link.m40);
    EXPECT_FALSE(page.show("Velox"));
    EXPECT_EQ(prompts.messages, QStringList({"critical|Error|Cannot read device parameters!"}));
    EXPECT_TRUE(link.emu->received(8202, link.mark).empty());
}

TEST_F(DeviceParamsTest, LoadedFileIsWrittenOnOkAndNothingOnCancel)
{
    QFile file(work.filePath("unit.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Params.RFChannel = 20\nParams.DRCalibK = 2,5\nParams.DispOrient = 1\n");
    file.close();
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    for (const bool ok : {false, true}) {
        link.setMark();
        prompts.paths = {work.filePath("unit.txt")};
        const bool shown = run(link, [&](ParamsDialog *d) {
            row<QCheckBox>(d, ".")->setChecked(true); // not acted on after Cancel
            clickText(d, "Load");
            EXPECT_EQ(d->value("RF Channel", "", 0), QVariant(20));
            click(d, ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
        });
        EXPECT_EQ(shown, ok);
        const auto writes = ok ? link.received(8202) : link.emu->received(8202, link.mark);
        if (!ok) {
            EXPECT_TRUE(writes.empty());
            EXPECT_TRUE(link.emu->received(8003, link.mark).empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].substr(2 * 84, 8), "14000000"); // RF channel 20
        EXPECT_EQ(writes[0].substr(2 * 104, 8), "00002040"); // K 2.5
        EXPECT_EQ(writes[0].substr(2 * 124, 8), "01000000"); // Normal
    }
}

// A damaged parameter file never reaches the unit unseen: a value that is
// not a number leaves the row on the unit's own value, a value beyond the
// row's limits is clamped, and either is told before OK.
TEST_F(DeviceParamsTest, DamagedFileKeepsTheUnitsValuesAndIsToldBeforeOk)
{
    QByteArray noise(256, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 89 + 7) % 256);
    const struct {
        const char *name;
        QByteArray file;
        const char *calibK;  // field 104 as the unit receives it (it holds 1.05)
        const char *channel; // field 84 (it holds 5, shown as 11)
        const char *message; // beginning of the one box
    } cases[] = {
        {"hexadecimal", "Params.DRCalibK = 0x10\n", "6666863f", "0b000000", "warning|Warning|Not every value"},
        {"not a number", "Params.DRCalibK = nan\nParams.RFChannel = abc\n", "6666863f", "0b000000",
         "warning|Warning|Not every value"},
        {"infinite", "Params.DRCalibK = inf\n", "6666863f", "0b000000", "warning|Warning|Not every value"},
        {"random bytes", noise, "6666863f", "0b000000", "warning|Error|No parameter of this page"},
        // Last: the unit keeps what is written.
        {"too large", "Params.DRCalibK = 1e30\nParams.RFChannel = 99\n", "7f96184b", "1a000000",
         "warning|Warning|Not every value"},
    };
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(work.filePath("damaged.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.file);
        file.close();
        link.setMark();
        prompts.messages.clear();
        prompts.paths = {file.fileName()};
        QStringList seenBeforeOk;
        EXPECT_TRUE(run(link, [&](ParamsDialog *d) {
            clickText(d, "Load");
            seenBeforeOk = prompts.messages;
            click(d, QDialogButtonBox::Ok);
        }));
        EXPECT_EQ(seenBeforeOk.size(), 1);
        EXPECT_TRUE(seenBeforeOk.value(0).startsWith(c.message)) << seenBeforeOk.join('\n').toStdString();
        const auto writes = link.received(8202);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].substr(2 * 104, 8), c.calibK);
        EXPECT_EQ(writes[0].substr(2 * 84, 8), c.channel);
    }
}

// What the unit receives for a decimal typed into its page: a point is the
// decimal separator under every locale (a German comma too), never a group
// separator, and the row shows what it took before OK.
TEST_F(DeviceParamsTest, TypedDecimalReachesTheUnitAsTypedUnderEveryLocale)
{
    const struct {
        QLocale::Language language;
        const char *typed;
        const char *shown;
        const char *calibB; // field 112 as the unit receives it (little-endian float)
    } cases[] = {
        {QLocale::C, "0.02", "0.020000000", "0ad7a33c"},
        {QLocale::German, "0.02", "0.020000000", "0ad7a33c"},
        {QLocale::German, "0,02", "0.020000000", "0ad7a33c"},
        {QLocale::German, "1.000", "1.000000000", "0000803f"},
        {QLocale::German, "-2.5", "-2.500000000", "000020c0"},
    };
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    for (const auto &c : cases) {
        SCOPED_TRACE(QLocale::languageToString(c.language).toStdString() + " " + c.typed);
        velox_test::DefaultLocale locale{QLocale(c.language)};
        link.setMark();
        QString shown;
        EXPECT_TRUE(run(link, [&](ParamsDialog *d) {
            shown = typeInto(d, ".Params.DRCalibB", c.typed);
            click(d, QDialogButtonBox::Ok);
        }));
        EXPECT_EQ(shown, QString(c.shown));
        const auto writes = link.received(8202);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].substr(2 * 112, 8), c.calibB);
    }
}

// Enter finishes the cell it is pressed in and leaves the dialog open; only
// OK writes to the unit.
TEST_F(DeviceParamsTest, EnterInACellFinishesItAndOnlyOkWrites)
{
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    for (const char *cell : {".Params.DRCalibB", ".Params.DispOrient", ".Params.RFEnabled"}) {
        SCOPED_TRACE(cell);
        link.setMark();
        bool openAfterEnter = false;
        QString shown;
        EXPECT_FALSE(run(link, [&](ParamsDialog *d) {
            QWidget *w = row<QWidget>(d, cell);
            focus(d, w);
            if (auto *box = qobject_cast<QAbstractSpinBox *>(w)) {
                box->selectAll();
                QTest::keyClicks(box, "0.5");
            }
            QTest::keyClick(w, Qt::Key_Return);
            openAfterEnter = d->isVisible() && d->result() == QDialog::Rejected;
            if (auto *box = qobject_cast<QAbstractSpinBox *>(w))
                shown = box->text();
            if (d->isVisible()) // else Enter has ended the dialog as OK does
                click(d, QDialogButtonBox::Cancel);
        }));
        EXPECT_TRUE(openAfterEnter);
        if (QString(cell) == ".Params.DRCalibB") {
            EXPECT_EQ(shown, "0.500000000");
        }
        EXPECT_TRUE(link.emu->received(8202, link.mark).empty());
    }

    link.setMark();
    EXPECT_TRUE(run(link, [&](ParamsDialog *d) {
        auto *box = row<QAbstractSpinBox>(d, ".Params.DRCalibB");
        focus(d, box);
        box->selectAll();
        QTest::keyClicks(box, "0.5");
        QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier); // the keypad's Enter
        click(d, QDialogButtonBox::Ok);
    }));
    const auto writes = link.received(8202);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].substr(2 * 112, 8), "0000003f"); // B 0.5
}

} // namespace
