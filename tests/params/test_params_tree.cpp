// The parameter tree and the parameter dialog, offscreen: page building,
// the save and load walk, editors, exclusive groups, search, expansion
// records, file choosers and the remembered window state.
#include "params/params_dialog.h"
#include "params/params_tree.h"
#include "params_test_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QScreen>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using params_test::ScriptedPrompts;

namespace {

// A store that records what the tree saves, in order, and answers loads
// from a table.
class RecordingStore : public ParamsSerializer
{
public:
    // Rows at the top of the page arrive here as "key=value"; the expected list in the first test
    // shows them without any "|".
    void store(const QString &key, const QString &value) override { saved << key + "=" + value; }
    // Rows under a section arrive here, even when the section key is empty. The groups are joined
    // with "/" ahead of "|", so the empty-key section gives "|Params.DRCalibA=0.125" and the
    // nested "RF"/"PAN" gives "RF/PAN|Own=7".
    void store(const QStringList &groups, const QString &key, const QString &value) override
    {
        saved << groups.join("/") + "|" + key + "=" + value;
    }
    // Each key asked for is recorded. A key missing from the table gets the caller's default back,
    // so such a row keeps what its editor showed.
    QString load(const QString &key, const QString &defaultValue) override
    {
        asked << key;
        return answers.value(key, defaultValue);
    }
    // The question is recorded in the "groups|key" form, but the answer is looked up by
    // groupedKey. That is why the tests key the table as "RF.Channel" or "RF.PAN.Own" and still
    // expect "RF/PAN|Own" among the questions.
    QString load(const QStringList &groups, const QString &key, const QString &defaultValue) override
    {
        asked << groups.join("/") + "|" + key;
        return answers.value(groupedKey(groups, key), defaultValue);
    }
    // Nothing is buffered here, so there is nothing to flush and the call always reports success.
    bool saveAll(const QString &) override { return true; }

    // Both lists keep call order, so a test can compare the tree's save walk as one list.
    QStringList saved, asked;
    // The table is keyed by the groupedKey form of each row.
    QHash<QString, QString> answers;
};

// Finds the editor widget of type T by its object name. A miss is recorded as a non-fatal failure
// naming the object, and the pointer is still returned.
template <typename T> T *editor(ParamsTree &tree, const QString &name)
{
    T *w = tree.findChild<T *>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
}

// Marks a check box that belongs to no exclusive group.
const auto NoGroup = ParamsTree::NoGroup;

// A page with every editor kind, sections keyed and unkeyed, a read-only
// row and a row that is never saved.
void buildPage(ParamsTree &t)
{
    // Each call returns the tree, so the chain builds downward. readOnly marks Serial, the row
    // added just before it. up closes "DR Calibration", while "Addresses" stays nested inside "RF
    // module". Editors are named by path: a top-level row is "." plus its key, and a keyed section
    // adds its key, giving "RF.Channel" and "RF.PAN.Own".
    t.addParam("Orientation", "Params.DispOrient", 1u, QStringList{"Reverse", "Normal"})
        ->addParam("Name", "Params.Name", "unit", QString())
        ->addParam("Serial", "Params.serial_no", "H0000001", QString())
        ->readOnly()
        ->addParam("Scratch", ParamsTree::DONT_SAVE, QVariant(3), QVariant(0), QVariant(9), 0)
        ->addSection("DR Calibration", "", false)
        ->addParam("DR calib A", "Params.DRCalibA", QVariant(0.125), QVariant(-10), QVariant(10), 3)
        ->up()
        ->addSection("RF module", "RF", true)
        ->addParam("Enabled", "Enabled", true, NoGroup)
        ->addParam("Channel", "Channel", QVariant(15), QVariant(11), QVariant(26), 0)
        ->addSection("Addresses", "PAN", false)
        ->addParam("Own", "Own", QVariant(7), QVariant(0), QVariant(65535), 0);
}

// The expected list is exactly the saved rows in tree order. Serial (read-only) and Scratch
// (DONT_SAVE) are absent from it.
TEST(ParamsTree, SavesEnabledKeyedRowsWithTheirGroups)
{
    ParamsTree tree(nullptr);
    buildPage(tree);
    RecordingStore store;
    tree.saveValues(store);
    EXPECT_EQ(store.saved, QStringList({"Params.DispOrient=1", "Params.Name=unit",
                                        "|Params.DRCalibA=0.125", "RF|Enabled=true",
                                        "RF|Channel=15", "RF/PAN|Own=7"}));

    // Through the file store: empty section keys add nothing to the key.
    SimpleParamsSerializer file;
    // The file store joins groups with dots, so the "RF"/"PAN" section gives "RF.PAN.Own". The
    // empty key of "DR Calibration" adds no leading dot.
    tree.saveValues(file);
    EXPECT_EQ(file.load("Params.DRCalibA", ""), "0.125");
    EXPECT_EQ(file.load("RF.PAN.Own", ""), "7");
}

TEST(ParamsTree, LoadsEveryEditorAndLeavesUnknownKeysAlone)
{
    ParamsTree tree(nullptr);
    buildPage(tree);
    RecordingStore store;
    // "0" unticks the check box, 99 is above the channel's limit of 26, and "0" selects the first
    // combo item, "Reverse".
    store.answers = {{"Params.serial_no", "H0000002"}, // read-only rows are loaded
                     {"Params.DRCalibA", "2.5"},       {"RF.Enabled", "0"},
                     {"RF.Channel", "99"},             {"Params.DispOrient", "0"}};
    // No report is passed, so this load only changes the editors.
    tree.loadValues(store);
    // Unknown keys were asked for with the editor's own value as default.
    EXPECT_TRUE(store.asked.contains("Params.Name"));
    EXPECT_TRUE(store.asked.contains("RF/PAN|Own"));
    // The DONT_SAVE row still takes part in the load walk, and this is the key it is asked under.
    EXPECT_TRUE(store.asked.contains(QString())); // the never-saved row is loaded too

    EXPECT_EQ(editor<QLineEdit>(tree, ".Params.serial_no")->text(), "H0000002");
    // Nothing in the table holds "Params.Name", so the default "unit" came back unchanged.
    EXPECT_EQ(editor<QLineEdit>(tree, ".Params.Name")->text(), "unit");
    EXPECT_EQ(editor<QDoubleSpinBox>(tree, ".Params.DRCalibA")->value(), 2.5);
    EXPECT_FALSE(editor<QCheckBox>(tree, "RF.Enabled")->isChecked());
    // 99 lies past the maximum of 26, so the spin box settles on 26.
    EXPECT_EQ(editor<QSpinBox>(tree, "RF.Channel")->value(), 26); // clamped
    EXPECT_EQ(editor<QComboBox>(tree, ".Params.DispOrient")->currentIndex(), 0);
    EXPECT_EQ(editor<QSpinBox>(tree, "RF.PAN.Own")->value(), 7);
}

// A row takes only a value it can show; anything else leaves it as it was
// (never 0), and a number beyond a spin box's limits goes to the nearer one.
// The rows start on the second item, 4, 1.5 and unticked.
TEST(ParamsTree, EditorsTakeOnlyValuesOfTheirKind)
{
    // Each case stores one text under all four keys and states what every row ends up showing.
    struct Case {
        const char *text;
        int combo; // three items
        int spin;  // range 0..10
        double decimal; // range -5..10, 2 decimals
        bool ticked;
        // Each letter is the first letter of a row label named in that report list.
        const char *notTaken; // rows by label
        const char *clamped;
    };
    // Traces: " +7 " is an integer, but there is no combo item 7, so C is not taken, S becomes 7
    // and B is ticked because the number is nonzero. "-1" clamps S to 0. "12.346" is not an
    // integer, so C and S are not taken and D is clamped to 10. "0.2345" rounds to 0.23 at two
    // decimals and is not reported. Text that is no number leaves every row at its start.
    const Case cases[] = {
        {"2", 2, 2, 2.0, true, "", ""},
        {"0", 0, 0, 0.0, false, "", ""},
        {" +7 ", 1, 7, 7.0, true, "C", ""},
        {"5", 1, 5, 5.0, true, "C", ""},
        {"-1", 1, 0, -1.0, true, "C", "S"},
        {"12.346", 1, 4, 10.0, true, "CS", "D"},
        {"0.2345", 1, 4, 0.23, true, "CS", ""},
        {"1e-3", 1, 4, 0.0, true, "CS", ""},
        {"1e30", 1, 4, 10.0, true, "CS", "D"},
        {"-99999999999999999999", 1, 0, -5.0, true, "C", "SD"},
        {"true", 1, 4, 1.5, true, "CSD", ""},
        {"false", 1, 4, 1.5, false, "CSD", ""},
        {"x", 1, 4, 1.5, false, "CSDB", ""},
        {"", 1, 4, 1.5, false, "CSDB", ""},
        {"0x10", 1, 4, 1.5, false, "CSDB", ""},
        {"nan", 1, 4, 1.5, false, "CSDB", ""},
        {"inf", 1, 4, 1.5, false, "CSDB", ""},
        {"-inf", 1, 4, 1.5, false, "CSDB", ""},
    };
    // Reduces report lines such as "C (c) = 5" to their first letter, so a case can list rows as
    // "CS".
    auto labels = [](const QStringList &rows) {
        QString l;
        for (const QString &r : rows)
            l += r.left(1);
        return l;
    };
    for (const Case &c : cases) {
        // A fresh tree for each case, so every case starts from item "b", 4, 1.5 and unticked.
        ParamsTree tree(nullptr);
        tree.addParam("C", "c", 1u, QStringList{"a", "b", "c"})
            ->addParam("S", "s", QVariant(4), QVariant(0), QVariant(10), 0)
            ->addParam("D", "d", QVariant(1.5), QVariant(-5.0), QVariant(10.0), 2)
            ->addParam("B", "b", false, NoGroup);
        // The same text goes under every key, so one case probes all four editor kinds at once.
        SimpleParamsSerializer store;
        for (const char *k : {"c", "s", "d", "b"})
            store.store(k, c.text);
        ParamsTree::LoadReport report;
        tree.loadValues(store, report);
        EXPECT_EQ(tree.getValue("C", "").toInt(), c.combo) << c.text;
        EXPECT_EQ(tree.getValue("S", "").toInt(), c.spin) << c.text;
        EXPECT_DOUBLE_EQ(tree.getValue("D", "").toDouble(), c.decimal) << c.text;
        EXPECT_EQ(tree.getValue("B", "").toBool(), c.ticked) << c.text;
        // All four keys are held in every case, even when no row could take the value.
        EXPECT_EQ(report.found, 4) << c.text;
        EXPECT_EQ(labels(report.notTaken), c.notTaken) << c.text;
        EXPECT_EQ(labels(report.clamped), c.clamped) << c.text;
    }
}

// Found counts keys the store held for rows of the page. A value that is held but not taken still
// counts, and a key with no row does not.
TEST(ParamsTree, LoadReportCountsHeldKeysAndNamesRowsNotTakenOrClamped)
{
    ParamsTree tree(nullptr);
    buildPage(tree);
    RecordingStore store;
    ParamsTree::LoadReport report;
    // The table is still empty, so every row gets its own value back and found stays 0.
    tree.loadValues(store, report);
    EXPECT_EQ(report.found, 0);

    // Of these five keys, four match rows of the page. "Other.Key" adds nothing to found.
    store.answers = {{"Params.Name", "unit"}, // held, the value the row shows
                     {"RF.Channel", "99"},
                     {"Params.DRCalibA", "0x10"},
                     {"Params.DispOrient", "7"},
                     {"Other.Key", "1"}}; // no row of the page
    // The same report is reused, and its lists hold only this load's rows, so each load starts the
    // report afresh.
    tree.loadValues(store, report);
    EXPECT_EQ(report.found, 4);
    // The lines follow tree order: "Label (key) = value". Index 7 lies past the two items, and
    // "0x10" is not read as a number.
    EXPECT_EQ(report.notTaken, QStringList({"Orientation (Params.DispOrient) = 7",
                                            "DR calib A (Params.DRCalibA) = 0x10"}));
    // A clamped line ends with "-> " and the limit that was set.
    EXPECT_EQ(report.clamped, QStringList({"Channel (RF.Channel) = 99 -> 26"}));
    // Rows whose value was not taken keep what they showed before.
    EXPECT_EQ(editor<QDoubleSpinBox>(tree, ".Params.DRCalibA")->value(), 0.125);
    EXPECT_EQ(editor<QComboBox>(tree, ".Params.DispOrient")->currentIndex(), 1);

    // A long value is shown cut short, on one line.
    store.answers = {{"Params.DRCalibA", QString(30, 'x') + "\n" + QString(30, 'y')}};
    tree.loadValues(store, report);
    // The newline is shown as a space and the text is cut after 40 characters (30 x, one space, 9
    // y), followed by "...".
    EXPECT_EQ(report.notTaken, QStringList({"DR calib A (Params.DRCalibA) = " + QString(30, 'x') + " " +
                                            QString(9, 'y') + "..."}));
}

// The editor kind follows the type of the value, not the decimals argument: the int row gets a
// QSpinBox even with 3 decimals.
TEST(ParamsTree, BuildsEditorsByValueTypeAndNamesThemByPath)
{
    ParamsTree tree(nullptr);
    tree.addParam("Int", QVariant(5), QVariant(0), QVariant(10), 3)
        ->addParam("Double", QVariant(5.0), QVariant(0), QVariant(10), 3)
        ->addParam("Float", QVariant(2.5f), QVariant(0), QVariant(10), 1)
        ->addParam("Index", 7u, QStringList{"a", "b", "c"})
        ->addParam("Masked", "12", "99")
        ->addParam("NoMask", "free", static_cast<const char *>(nullptr));
    // The line edit keeps a pointer to this very validator object, as the address check further
    // down shows.
    QRegularExpressionValidator digits(QRegularExpression("[0-9]*"));
    tree.addParam("Digits", "42", digits);
    EXPECT_NE(tree.findChild<QSpinBox *>(".Int"), nullptr);
    auto *d = tree.findChild<QDoubleSpinBox *>(".Double");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->decimals(), 3);
    EXPECT_NE(tree.findChild<QDoubleSpinBox *>(".Float"), nullptr);
    // Index 7 lies past the three items, so the combo starts on item 0.
    EXPECT_EQ(tree.getValue("Index", "").toInt(), 0);
    // An input mask read back from Qt carries a blank-character suffix, so only its start is
    // compared.
    EXPECT_TRUE(tree.findChild<QLineEdit *>(".Masked")->inputMask().startsWith("99"));
    EXPECT_EQ(tree.findChild<QLineEdit *>(".NoMask")->inputMask(), "");
    EXPECT_EQ(tree.findChild<QLineEdit *>(".Digits")->validator(), &digits);

    // The two-argument addSection uses the label as the key, so the path reads "RF", then "In",
    // then "Channel".
    tree.addSection("RF", true)->addSection("Inner", "In", true)->addParam("Channel", "Channel", true, NoGroup);
    EXPECT_NE(tree.findChild<QCheckBox *>("RF.In.Channel"), nullptr);
    // asSection turns the row added last into the insertion point.
    tree.up()->up()->addParam("Group", "G", QVariant(1), QVariant(0), QVariant(2), 0)->asSection(true);
    tree.addParam("Under", "U", false, NoGroup);
    EXPECT_NE(tree.findChild<QCheckBox *>("G.U"), nullptr);
}

// Boxes sharing an ExclusiveGroup value behave as radio buttons. Both start ticked, and the one
// added later wins.
TEST(ParamsTree, ExclusiveGroupsKeepOneBoxTicked)
{
    ParamsTree tree(nullptr);
    const auto g1 = ParamsTree::ExclusiveGroup(1);
    tree.addParam("A", "a", true, g1)->addParam("B", "b", true, g1)->addParam("Free", "f", true, NoGroup);
    EXPECT_FALSE(tree.getValue("A", "").toBool());
    EXPECT_TRUE(tree.getValue("B", "").toBool());
    EXPECT_TRUE(tree.getValue("Free", "").toBool());

    SimpleParamsSerializer store;
    // Loading a ticked value into A unticks B. "Free" is in no group and is untouched.
    store.store("a", "true");
    tree.loadValues(store);
    EXPECT_TRUE(tree.getValue("A", "").toBool());
    EXPECT_FALSE(tree.getValue("B", "").toBool());
    EXPECT_TRUE(tree.getValue("Free", "").toBool());

    // Storing the key again replaces its value, and the false value is refused because it would
    // leave the group with none ticked.
    store.store("a", "false"); // the ticked box of a group cannot be unticked
    tree.loadValues(store);
    EXPECT_TRUE(tree.getValue("A", "").toBool());

    // After clear the group numbers start afresh.
    tree.clear();
    tree.addParam("C", "c", true, g1)->addParam("D", "d", false, g1);
    EXPECT_TRUE(tree.getValue("C", "").toBool());
    // Ticking D through its widget unticks C, the group's other box.
    tree.findChild<QCheckBox *>(".d")->setChecked(true);
    EXPECT_FALSE(tree.getValue("C", "").toBool());
    // The row count includes the hidden height row, which is present after clear as well.
    EXPECT_EQ(tree.topLevelItemCount(), 3); // the hidden height row and two rows
}

// Search runs in tree order. An empty section matches any row, and a section name matches any row
// below it at any depth.
TEST(ParamsTree, SearchFindsRowsByLabelAndSection)
{
    ParamsTree tree(nullptr);
    // Both "Gain" editors sit under "Outer", in sections "A" and "B", and a section also called
    // "Gain" sits between them.
    tree.addSection("Outer", true)
        ->addSection("A", true)
        ->addParam("Gain", "g1", QVariant(1), QVariant(0), QVariant(9), 0)
        ->up()
        ->addSection("B", true)
        ->addSection("Gain", false) // a section of the same label, no editor
        ->up()
        ->addParam("Gain", "g2", QVariant(2), QVariant(0), QVariant(9), 0);
    // The first match in tree order is g1.
    EXPECT_EQ(tree.getValue("Gain", ""), QVariant(1));
    EXPECT_EQ(tree.getValue("Gain", "A"), QVariant(1));
    // The section named "Gain" under "B" has no editor, so the search skips it and finds g2.
    EXPECT_EQ(tree.getValue("Gain", "B"), QVariant(2));
    EXPECT_EQ(tree.getValue("Gain", "Outer"), QVariant(1)); // a grandparent selects too
    EXPECT_FALSE(tree.getValue("Gain", "Nowhere").isValid());
    EXPECT_FALSE(tree.getValue("Missing", "").isValid());
    EXPECT_FALSE(tree.getValue("A", "").isValid()); // a section row has no editor
    // value returns the given default when no row matches. getValue returns an invalid QVariant in
    // that case.
    EXPECT_EQ(tree.value("Missing", "", QVariant(42)), QVariant(42));
}

// changeValue finds the widget by its object name and acts only on spin boxes. Each change emits
// valueChanged with the name and the new value.
TEST(ParamsTree, SpinBoxesReportAndTakeValuesByName)
{
    ParamsTree tree(nullptr);
    tree.addSection("RF", true)
        ->addParam("Channel", "Channel", QVariant(15), QVariant(11), QVariant(26), 0)
        ->addParam("Gain", "Gain", QVariant(1.5), QVariant(0.0), QVariant(10.0), 2)
        ->addParam("Mode", "Mode", 0u, QStringList{"a", "b"});
    QSignalSpy spy(&tree, &ParamsTree::valueChanged);
    tree.changeValue("RF.Channel", 20);
    tree.changeValue("RF.Gain", 2.25);
    tree.changeValue("RF.Mode", 1);     // not a spin box: left alone
    tree.changeValue("RF.Nothing", 3);  // no such widget
    // Only the two spin boxes emit. The combo and the unknown name emit nothing.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[0][0].toString(), "RF.Channel");
    EXPECT_EQ(spy[0][1], QVariant(20));
    EXPECT_EQ(spy[1][0].toString(), "RF.Gain");
    EXPECT_EQ(spy[1][1], QVariant(2.25));
    EXPECT_EQ(tree.getValue("Mode", "").toInt(), 0);
}

// writeNodes records each section that has children, parent before child. expand is 1 for an
// expanded section and 0 otherwise.
TEST(ParamsTree, ExpansionRecordsAreWrittenAndApplied)
{
    ParamsTree tree(nullptr);
    tree.addSection("Outer", false)
        ->addSection("Inner", true)
        ->addParam("X", "x", true, NoGroup)
        ->up()
        ->up()
        ->addSection("Empty", true); // no children: no record
    QList<ParamsTree::nodes> records;
    tree.writeNodes(records);
    // "Empty" has no children, so only two records are written.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].name, "Outer");
    EXPECT_EQ(records[0].expand, 0);
    EXPECT_EQ(records[1].name, "Inner");
    EXPECT_EQ(records[1].expand, 1);

    // Records are applied by name in list order. "Gone" matches no section, and the later "Inner"
    // record overrides the earlier one.
    QList<ParamsTree::nodes> apply{{"Outer", 1}, {"Gone", 1}, {"Inner", 1}, {"Inner", 0}};
    tree.readNodes(apply);
    tree.writeNodes(records);
    EXPECT_EQ(records[0].expand, 1);
    EXPECT_EQ(records[1].expand, 0);
}

// ---------------------------------------------------------------------------
// Dialog

class ParamsDialogTest : public params_test::WorkFolderTest
{
protected:
    // Mnemonic ampersands are dropped and the texts are sorted, so the comparison does not depend
    // on the platform's button order.
    static QStringList buttons(ParamsDialog &d)
    {
        QStringList texts;
        for (QAbstractButton *b : d.findChild<QDialogButtonBox *>("button_box")->buttons())
            texts << b->text().remove('&');
        texts.sort();
        return texts;
    }
    // Returns the first button whose text, with ampersands dropped, matches. Returns null when no
    // button matches.
    static QPushButton *button(ParamsDialog &d, const QString &text)
    {
        for (QAbstractButton *b : d.findChild<QDialogButtonBox *>("button_box")->buttons())
            if (b->text().remove('&') == text)
                return qobject_cast<QPushButton *>(b);
        return nullptr;
    }

};

// With 3 the dialog shows all four buttons, with 7 Cancel is gone, and with 0 only OK and Cancel
// remain.
TEST_F(ParamsDialogTest, FlagsChooseTheButtons)
{
    const struct {
        int flags;
        QStringList texts;
    } cases[] = {{3, {"Cancel", "Load", "OK", "Save"}}, {7, {"Load", "OK", "Save"}}, {0, {"Cancel", "OK"}}};
    for (const auto &c : cases) {
        // The caption becomes the group box title, and every dialog is modal.
        ParamsDialog d("Unit", "", c.flags);
        EXPECT_EQ(buttons(d), c.texts) << c.flags;
        EXPECT_EQ(d.findChild<QGroupBox *>("group_box")->title(), "Unit");
        EXPECT_TRUE(d.isModal());
    }
}

// prompts.paths scripts the chooser's answers, and prompts.asked records each question as kind,
// caption, suggested path and filter.
TEST_F(ParamsDialogTest, SaveAndLoadGoThroughTheChosenFileAndRememberItsFolder)
{
    ParamsDialog d("Unit params", "", 3);
    d.addParam("Channel", "Params.RFChannel", QVariant(15), QVariant(11), QVariant(26), 0)
        ->addParam("Mode", "Params.Mode", 1u, QStringList{"a", "b"});
    const QString folder = work.filePath("saved");
    QDir().mkpath(folder);

    // With no file name given, the suggested path is the work folder joined with the caption.
    prompts.paths = {folder + "/unit.txt"};
    button(d, "Save")->click();
    EXPECT_EQ(prompts.asked.value(0), "save|Choose a file to store the parameters|" + work.path() +
                                          "/Unit params|Kestrova parameters (*.txt);;");
    QFile saved(folder + "/unit.txt");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The file holds one "key = value" line per row, sorted by key.
    EXPECT_EQ(saved.readAll(), QByteArray("Params.Mode = 1\nParams.RFChannel = 15\n"));

    // The next chooser opens in that folder, for any caption, also after a
    // restart (the folder is in the settings).
    QFile other(folder + "/other.ini");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("RFChannel = 20\nParams.Mode = 0\n");
    other.close();
    // This dialog has a different caption, yet its suggestion joins the remembered folder with its
    // own default file name.
    ParamsDialog second("Other", "other_params.txt", 3);
    second.addParam("Channel", "Params.RFChannel", QVariant(15), QVariant(11), QVariant(26), 0)
        ->addParam("Mode", "Params.Mode", 1u, QStringList{"a", "b"});
    // The ".ini" extension has no registered store, so the file is read with the plain parameter
    // reader.
    prompts.paths = {folder + "/other.ini"}; // no registry entry: read as a parameter file
    button(second, "Load")->click();
    EXPECT_EQ(prompts.asked.value(1), "file|Choose a file to load the parameters|" + folder +
                                          "/other_params.txt|Kestrova parameters (*.txt);;");
    // After the load the test expects Channel 20 and Mode 0.
    EXPECT_EQ(second.value("Channel", "", 0).toInt(), 20);
    EXPECT_EQ(second.value("Mode", "", 1u).toInt(), 0);

    // Cancelled choosers do nothing.
    prompts.paths.clear();
    button(second, "Save")->click();
    button(second, "Load")->click();
    EXPECT_EQ(second.value("Channel", "", 0).toInt(), 20);
    EXPECT_TRUE(prompts.messages.isEmpty());
}

// Each of the two paths is used by one chooser, in order. The folder does not exist, so the save
// and then the load each show a critical box naming the path.
TEST_F(ParamsDialogTest, FilesThatCannotBeWrittenOrReadAreReported)
{
    ParamsDialog d("Unit", "", 3);
    d.addParam("Channel", "Params.RFChannel", QVariant(15), QVariant(11), QVariant(26), 0);
    prompts.paths = {work.filePath("missing/unit.txt"), work.filePath("missing/unit.txt")};
    button(d, "Save")->click();
    button(d, "Load")->click();
    EXPECT_EQ(prompts.messages,
              QStringList({"critical|Error|Cannot save the parameters to " + work.filePath("missing/unit.txt") + "!",
                           "critical|Error|Cannot read the parameters from " + work.filePath("missing/unit.txt") +
                               "!"}));
    // The failed load leaves the row at its own 15.
    EXPECT_EQ(d.value("Channel", "", 0).toInt(), 15);
}

// After a load the user is told, in one box, which rows did not take the
// file's value and which were brought to their limits, or that the file held
// nothing for the page; a file that loads cleanly says nothing.
TEST_F(ParamsDialogTest, LoadTellsWhatWasNotTakenOrNothingWasRead)
{
    // A fixed 512-byte buffer of mixed bytes that holds no key of the page.
    QByteArray noise(512, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 167 + 13) % 251); // bytes of every kind, "=" and line ends among them
    // The heading above rows whose value was not taken.
    const QString notTaken = "Not a value of its row; the row keeps the value it showed:";
    // The heading above rows set to a limit.
    const QString clamped = "Beyond the limits of its row; set to the nearer limit:";
    const struct {
        const char *name;
        QByteArray file;
        // Lines are "kind|title|text" followed by the box's further lines, joined with newlines.
        // An empty list means that no box is expected.
        QStringList lines; // of the one box; %1: the file; empty: no box
        int channel;
        double k;
    } cases[] = {
        {"clean", "Params.RFChannel = 20\nParams.DRCalibK = 2.5\nParams.Mode = 0\n", {}, 20, 2.5},
        {"hexadecimal and clamped",
         "Params.RFChannel = 99\nParams.DRCalibK = 0x10\nParams.Mode = 1\n",
         {"warning|Warning|Not every value of %1 was taken as it stands.", "", notTaken,
          "DR calib K (Params.DRCalibK) = 0x10", "", clamped, "Channel (Params.RFChannel) = 99 -> 26", "",
          "Check these rows before OK."},
         26, 1.05},
        {"not finite", "Params.DRCalibK = nan\nParams.RFChannel = inf\n",
         {"warning|Warning|Not every value of %1 was taken as it stands.", "", notTaken,
          "Channel (Params.RFChannel) = inf", "DR calib K (Params.DRCalibK) = nan", "",
          "Check these rows before OK."},
         15, 1.05},
        {"too large", "Params.DRCalibK = 1e30\n",
         {"warning|Warning|Not every value of %1 was taken as it stands.", "", clamped,
          "DR calib K (Params.DRCalibK) = 1e30 -> 9999999", "", "Check these rows before OK."},
         15, 9999999},
        {"random bytes", noise, {"warning|Error|No parameter of this page could be read from %1!"}, 15, 1.05},
        {"another instrument's keys", "SlaveParams.defaults.nch = 1024\nParams.Gain = 2\n",
         {"warning|Error|No parameter of this page could be read from %1!"}, 15, 1.05},
        {"empty", "", {"warning|Error|No parameter of this page could be read from %1!"}, 15, 1.05},
    };
    // Each case rewrites the same file and builds a fresh dialog, so no value or message carries
    // over from the previous case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = work.filePath("load.txt");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.file);
        file.close();
        ParamsDialog d("Unit", "", 3);
        d.addParam("Channel", "Params.RFChannel", QVariant(15), QVariant(11), QVariant(26), 0)
            ->addSection("DR Calibration", "", false)
            ->addParam("DR calib K", "Params.DRCalibK", QVariant(1.05f), -999999, 9999999, 9)
            ->up()
            ->addParam("Mode", "Params.Mode", 1u, QStringList{"a", "b"});
        prompts.messages.clear();
        prompts.paths = {path};
        button(d, "Load")->click();
        // arg fills %1 with the file's path.
        EXPECT_EQ(prompts.messages.join('\n'), c.lines.join('\n').arg(path));
        EXPECT_EQ(d.value("Channel", "", 0).toInt(), c.channel);
        // The row holds a float, so the comparison is made in float precision.
        EXPECT_FLOAT_EQ(d.value("DR calib K", "", 0.0f).toFloat(), float(c.k));
    }
}

// addNewExport registers a store factory for one extension, here only for saving. Saving to a path
// with that extension writes through that store.
TEST_F(ParamsDialogTest, RegisteredStoresAreChosenByExtension)
{
    ParamsDialog d("Unit", "", 3);
    d.addNewExport(&SlaveParamsSerializer::createSerializer, "Calibration report", "rep",
                   ParamsDialog::ExportSave);
    d.addParam("Channels", "SlaveParams.defaults.nch", QVariant(1024), QVariant(0), QVariant(4096), 0);
    EXPECT_TRUE(d.filter(ParamsDialog::ExportSave).contains("Calibration report (*.rep);;"));
    // The extension is registered for saving only, so the load filter does not offer it.
    EXPECT_FALSE(d.filter(ParamsDialog::ExportLoad).contains("rep"));
    prompts.paths = {work.filePath("cal.rep")};
    button(d, "Save")->click();
    QFile report(work.filePath("cal.rep"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    // The registered store writes its own format instead of "key = value" lines.
    EXPECT_EQ(report.readAll(), QByteArray("Number of channels: 1024\n"));
}

// The default is wrapped in a QVariant by its C++ type: char and short become Int, while unsigned,
// long long and float keep their own types.
TEST_F(ParamsDialogTest, ValueWrapsTheDefaultByItsType)
{
    ParamsDialog d("Unit", "", 0);
    d.addParam("Channel", QVariant(15), QVariant(11), QVariant(26), 0);
    // When a row matches, its own value is returned, whatever the type of the default.
    EXPECT_EQ(d.value("Channel", "", 0u), QVariant(15));
    EXPECT_EQ(d.value("None", "", static_cast<unsigned char>(7)).userType(), int(QMetaType::Int));
    EXPECT_EQ(d.value("None", "", static_cast<unsigned short>(7)).userType(), int(QMetaType::Int));
    EXPECT_EQ(d.value("None", "", 7u).userType(), int(QMetaType::UInt));
    EXPECT_EQ(d.value("None", "", 7LL).userType(), int(QMetaType::LongLong));
    EXPECT_EQ(d.value("None", "", 1.5f).userType(), int(QMetaType::Float));
    EXPECT_EQ(d.value("None", "", QString("x")), QVariant(QString("x")));
    EXPECT_EQ(d.value("None", "", true), QVariant(true));
}

// onModal runs the callback once the dialog is shown modally, and exec then returns 1 for OK and 0
// for Cancel.
TEST_F(ParamsDialogTest, LoadThenCancelOrOkDecidesWhatExecReturns)
{
    QFile file(work.filePath("p.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Params.RFChannel = 21\n");
    file.close();
    for (const bool ok : {false, true}) {
        ParamsDialog d("Unit", "", 3);
        d.addParam("Channel", "Params.RFChannel", QVariant(15), QVariant(11), QVariant(26), 0);
        prompts.paths = {work.filePath("p.txt")};
        params_test::onModal([&](QWidget *) {
            button(d, "Load")->click();
            button(d, ok ? "OK" : "Cancel")->click();
        });
        EXPECT_EQ(d.exec(), ok ? 1 : 0);
        // Either way the loaded 21 stays in the row after exec.
        EXPECT_EQ(d.value("Channel", "", 0).toInt(), 21);
    }
}

// The window state is kept in the settings under the caption given at construction.
TEST_F(ParamsDialogTest, WindowStateIsRememberedPerCaption)
{
    auto build = [](ParamsDialog &d, int rows) {
        d.addSection("Outer", false);
        for (int i = 0; i < rows; ++i)
            d.addParam(QString("Row %1").arg(i), QVariant(i), QVariant(0), QVariant(99), 0);
    };
    QSize grown;
    {
        // With no rows, showing the dialog does not change its height.
        ParamsDialog empty("Empty", "", 0);
        const QSize before = empty.size();
        empty.show();
        EXPECT_EQ(empty.height(), before.height()); // no rows: no height added
        empty.hide();

        ParamsDialog d("Shared", "", 0);
        build(d, 40);
        // Expanding every section before show lets all 40 rows count toward the height the dialog
        // grows to.
        d.tree()->expandAll();
        d.show();
        grown = d.size();
        EXPECT_GT(grown.height(), 300); // grown until 20 rows fit
        d.resize(500, 420);
        d.move(40, 50);
        d.tree()->verticalScrollBar()->setValue(5);
        // setCaption changes only the title, so the state is still written under "Shared".
        d.setCaption("Another title"); // the window title only
        // Hiding the dialog writes its size, scroll position and expansion records.
        d.hide();
    }
    QSettings settings;
    settings.beginGroup("Shared");
    EXPECT_EQ(settings.value("size").toSize(), QSize(500, 420));
    EXPECT_EQ(settings.value("scrollbar position").toInt(), 5);
    // Only "Outer" has children, so exactly one record is written, and expandAll set it expanded.
    EXPECT_EQ(settings.beginReadArray("nodes"), 1);
    settings.setArrayIndex(0);
    EXPECT_EQ(settings.value("node name").toString(), "Outer");
    EXPECT_EQ(settings.value("node expand").toInt(), 1);
    settings.endArray();
    settings.endGroup();

    // A new dialog with the same caption takes back its size, expansion and scroll position when
    // shown.
    ParamsDialog again("Shared", "", 0);
    build(again, 40);
    again.show();
    EXPECT_EQ(again.size(), QSize(500, 420));
    // Item 0 is the hidden height row, so item 1 is "Outer".
    EXPECT_TRUE(again.tree()->topLevelItem(1)->isExpanded());
    EXPECT_EQ(again.tree()->verticalScrollBar()->value(), 5);
    // Closing the dialog writes the state as well.
    again.close(); // through the window frame: position and size are kept too
    EXPECT_EQ(QSettings().value("Shared/size").toSize(), QSize(500, 420));
}

// A hand-edited window state, or one left by a screen since unplugged: a
// size beyond the screen, a position on no screen (the modal dialog would
// be out of reach) and more node records than any tree writes (the records
// past the bound are not read). A position on the screen is kept.
TEST_F(ParamsDialogTest, HandEditedWindowStateIsBounded)
{
    const struct {
        const char *name;
        QSize size;
        QPoint pos;
        bool posKept;
    } cases[] = {
        {"too large", QSize(5000, 4000), QPoint(0, 0), true},
        {"on the screen", QSize(300, 200), QPoint(30, 40), true},
        {"far right and down", QSize(300, 200), QPoint(100000, 100000), false},
        {"far left and up", QSize(300, 200), QPoint(-100000, -100000), false},
        {"past the right edge", QSize(300, 200), QPoint(5000, 40), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QSettings s;
            s.beginGroup("Edited");
            s.setValue("size", c.size);
            s.setValue("pos", c.pos);
            s.beginWriteArray("nodes", ParamsDialog::kMaxStoredNodes + 1);
            s.setArrayIndex(ParamsDialog::kMaxStoredNodes);
            s.setValue("node name", "Outer");
            s.setValue("node expand", 1);
            s.endArray();
            s.endGroup();
        }
        ParamsDialog d("Edited", "", 0);
        d.addSection("Outer", false)->addParam("Row", QVariant(1), QVariant(0), QVariant(9), 0);
        d.show();
        // The frame has to fit inside the available area of the screen the dialog is on.
        const QRect screen = d.screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(d.frameGeometry()))
            << d.frameGeometry().x() << "," << d.frameGeometry().y() << " "
            << d.frameGeometry().width() << "x" << d.frameGeometry().height();
        if (c.posKept) {
            // A position already on the screen is used as stored.
            EXPECT_EQ(d.pos(), c.pos);
        }
        // The record past the bound is not read, so "Outer" stays collapsed as it was built.
        EXPECT_FALSE(d.tree()->topLevelItem(1)->isExpanded());
        d.hide();
    }
}

} // namespace
