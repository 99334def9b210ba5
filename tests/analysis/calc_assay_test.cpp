// Method folder: the line layout of assay.txt, the records the fit gets,
// cut and damaged files with their messages, and one analysis end to end.
#include "analysis/calc_assay.h"

#include "assay_fixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace assay_test;

class CalculateAssayTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    CalculateAssay calc;
    // Declared after calc, so the spy is built once calc exists; it keeps the texts of every error
    // signal, and each loop below clears it before a case.
    QSignalSpy errors{&calc, &CalculateAssay::error};

    void SetUp() override
    {
        // ASSERT in SetUp ends the test before any file is written if the folder could not be
        // made.
        ASSERT_TRUE(dir.isValid());
        calc.setPath(dir.path());
    }
    QString path(const QString &name) const { return dir.filePath(name); }
    QStringList errorTexts() const { return spyTexts(errors); }
};

TEST_F(CalculateAssayTest, MethodFileLinesFillTheRecordsAndTheFit)
{
    Method m;
    m.divisor[1] = 10; // the uranium standard's contents listed ten times over
    // The standards grow with the divisor, so the fit sees the same contents after dividing:
    // uranium's listed 500 over a divisor of 10 is 50, and less the base 0.25 it becomes the 49.75
    // checked below.
    for (int j = 0; j < 3; ++j)
        m.standards[1][j] *= 10;
    ASSERT_TRUE(writeMethod(dir.path(), m));
    // Base contents (lines 50-52) are taken off every standard.
    QStringList lines = methodLines(m);
    lines[49] = "0.5";
    lines[50] = "0.25";
    lines[56] = "bad"; // line 57, end of potassium's first window: not a number
    ASSERT_TRUE(writeFile(path("assay.txt"), lines.join("\n").toUtf8()));

    // A number that cannot be read does not fail the load: it reads as 0 and is reported only
    // through unreadableLinesText, which is why the error spy must stay empty.
    ASSERT_EQ(calc.loadCalibration(), 0) << errorTexts().join("|").toStdString();
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(calc.record(0).firstLabel, "base");
    EXPECT_EQ(calc.record(2).secondLabel, "Uppm");
    EXPECT_EQ(calc.record(2).contents[1], 500.0f);
    EXPECT_EQ(calc.record(2).divisor, 10.0f);
    // Record 0 holds the base line, and records 1 to 3 follow for potassium, uranium and thorium,
    // so fit component k reads record k + 1.
    EXPECT_EQ(calc.record(1).windowStarts[0], 1370.0f);
    EXPECT_EQ(calc.record(1).windowEnds[0], 0.0f);
    EXPECT_EQ(calc.record(3).windowEnds[0], 2810.0f);
    EXPECT_EQ(calc.record(3).detectionLimit, 0.5f);
    EXPECT_EQ(calc.record(0).integers[0], 1);
    EXPECT_EQ(calc.record(0).integers[2], 3);
    EXPECT_EQ(calc.record(0).contents[0], 0.5f);
    EXPECT_EQ(calc.unreadableLinesText(),
              QString("\nCould not read line 57 of method file '%1' (\"bad\" is not a number); it reads as 0.\n")
                  .arg(path("assay.txt")));

    const lsq_params_t &p = calc.params();
    EXPECT_EQ(p.count, 3);
    const float expected[3][3] = {{4.5f, 0.75f, 2.0f}, {0.5f, 49.75f, 3.0f}, {0.5f, 1.75f, 100.0f}};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(p.components[k].contents[j], expected[k][j]) << k << "," << j;
        EXPECT_EQ(p.components[k].scale, 1.0f);
        EXPECT_EQ(p.components[k].standard.live_time, 36000u); // seconds
        EXPECT_EQ(p.components[k].standard_background.live_time, 0u);
        EXPECT_EQ(p.components[k].standard_background.clock_time, 1u);
        EXPECT_EQ(p.detection_limits[k], m.detection[k]);
    }
    // Potassium's first pair lost its end: no window. Uranium 1660-1860 keV
    // is channels 553-620, thorium 2410-2810 keV channels 803-936.
    EXPECT_EQ(p.components[0].window_count, 0);
    // Energies become channels at 3 keV per channel, cut to whole channels: 1660 / 3 = 553.3 gives
    // 553 and 2810 / 3 = 936.7 gives 936.
    ASSERT_EQ(p.components[1].window_count, 1);
    EXPECT_EQ(p.components[1].windows[0].first, 553);
    EXPECT_EQ(p.components[1].windows[0].last, 620);
    EXPECT_EQ(p.components[2].windows[0].first, 803);
    EXPECT_EQ(p.components[2].windows[0].last, 936);

    const sample_t s = calc.results();
    // The kind is compared as all eight bytes, so the trailing zero byte must match too.
    EXPECT_EQ(std::string(s.method_kind, 8), std::string("VeloxV2\0", 8));
    EXPECT_EQ(s.method_flag, 1);
    EXPECT_EQ(s.component_count, 3);
    EXPECT_EQ(s.scale, 1.0f);
    EXPECT_STREQ(s.first_labels[0], "K");
    EXPECT_STREQ(s.second_labels[2], "Thppm");
    EXPECT_EQ(s.detection_limits[1], 0.5f);
}

TEST_F(CalculateAssayTest, WindowsAreTheValidPairsInOrder)
{
    Method m;
    // Pairs are start and end in keV; a pair with a zero start or a zero end is dropped, so only
    // (1370, 1570) and (1700, 1750) remain, in order, and 1700 / 3 = 566.7 gives 566 while 1750 /
    // 3 = 583.3 gives 583.
    const float pairs[12] = {0, 0, 1370, 1570, 1600, 0, 1700, 1750, 0, 1800, 0, 0};
    std::memcpy(m.windows[0], pairs, sizeof pairs);
    ASSERT_TRUE(writeMethod(dir.path(), m));
    ASSERT_EQ(calc.loadCalibration(), 0);
    const lsq_component_t &k = calc.params().components[0];
    ASSERT_EQ(k.window_count, 2);
    EXPECT_EQ(k.windows[0].first, 456); // 1370 / 3 = 456.7
    EXPECT_EQ(k.windows[0].last, 523);  // 1570 / 3 = 523.3
    EXPECT_EQ(k.windows[1].first, 566);
    EXPECT_EQ(k.windows[1].last, 583);
}

TEST_F(CalculateAssayTest, CutMethodFiles)
{
    ASSERT_TRUE(writeMethod(dir.path()));
    const QStringList lines = methodLines(Method());
    // Lines kept -> loads; the file must not end before lines 2, 14, 20, 26,
    // 128, 134 and 140.
    const std::pair<int, bool> rows[] = {{1, false},   {2, false},   {13, false},  {14, false},
                                         {19, false},  {25, false},  {26, false},  {100, false},
                                         {127, false}, {128, false}, {133, false}, {139, false},
                                         {140, true},  {145, true},  {148, true}};
    for (const auto &row : rows) {
        // The same calculator reads every cut file, so the spy is cleared to leave each row only
        // its own messages.
        errors.clear();
        // mid(0, n) keeps the first n lines, and the added newline ends the last kept line as it
        // would in a whole file.
        ASSERT_TRUE(writeFile(path("assay.txt"), lines.mid(0, row.first).join("\n").toUtf8() + "\n"));
        const int rc = calc.updateCalibFromFile(path("assay.txt"));
        if (row.second) {
            EXPECT_EQ(rc, 0) << row.first;
            EXPECT_TRUE(errors.isEmpty()) << row.first;
        } else {
            EXPECT_EQ(rc, -1) << row.first;
            EXPECT_EQ(errorTexts(), QStringList{QString("Corrupted method file - '%1'").arg(path("assay.txt"))})
                << row.first;
        }
        if (row.first == 100) { // read up to the failing check
            EXPECT_EQ(calc.record(1).windowStarts[0], 1370.0f);
        }
    }
}

TEST_F(CalculateAssayTest, FailuresAndTheirMessages)
{
    struct Row {
        const char *name;
        std::function<void(const QString &)> damage;
        QString message;
    };
    // Each row damages one part of an otherwise whole method set: the method file, the uranium
    // spectrum, or the third component's divisor; each message names its path with the folder
    // filled in for %1.
    const Row rows[] = {
        {"no method file", [](const QString &d) { QFile::remove(d + "/assay.txt"); },
         "Could not load method file - '%1/assay.txt'"},
        {"no uranium standard", [](const QString &d) { QFile::remove(d + "/u.spc"); },
         "Could not load spectrum file '%1/u.spc'"},
        {"divisor of 0",
         [](const QString &d) {
             Method m;
             m.divisor[2] = 0;
             writeMethod(d, m);
         },
         "Divisor of 0 in method file - '%1/assay.txt'"},
    };
    for (const Row &r : rows) {
        errors.clear();
        // A full set is written again before each damage, so the fault from an earlier row is gone
        // and only one fault is present.
        ASSERT_TRUE(writeMethod(dir.path()));
        r.damage(dir.path());
        EXPECT_EQ(calc.loadCalibration(), -1) << r.name;
        EXPECT_EQ(errorTexts(), QStringList{r.message.arg(dir.path())}) << r.name;
    }
}

TEST_F(CalculateAssayTest, StandardFwhmInHundredthsIsScaled)
{
    // The second field is the FWHM text written into the spectrum file; the rows show 720 and 99.5
    // divided by 100, 7.2 and 99 kept as written, and an empty field read as 0.
    const std::pair<const char *, float> rows[] = {{"720", 7.2f}, {"7.2", 7.2f}, {"99.5", 0.995f},
                                                   {"99", 99.0f}, {"", 0.0f}};
    for (const auto &r : rows) {
        ASSERT_TRUE(writeFile(path("s.spc"), spcText(5000, 6000, QVector<int>(1024, 3), r.first)));
        auto s = std::make_shared<AssaySpectrum>(1024);
        ASSERT_EQ(calc.loadSpetrumFromFile(path("s.spc"), s), 0);
        EXPECT_FLOAT_EQ(s->fwhmCs137(), r.second) << r.first;
        EXPECT_EQ(s->liveTime(), 5000u);
        EXPECT_EQ(s->clockTime(), 6000u);
        EXPECT_EQ(s->data().size(), 1024);
    }
}

TEST_F(CalculateAssayTest, AnalysesASpectrumAgainstTheMethod)
{
    ASSERT_TRUE(writeMethod(dir.path()));
    ASSERT_EQ(calc.loadCalibration(), 0);
    const double contents[3] = {1.7, 2.2, 9.5};
    // The results report these times divided by 1000 and cut to whole numbers, so 3600000 and
    // 3600500 both become 3600.
    AssaySpectrum spectrum(mixture(contents, 3600), 3600000, 3600500, 0, 0, 7.0f);
    ASSERT_EQ(calc.analyze(&spectrum), 0);
    const sample_t r = calc.results();
    EXPECT_EQ(r.live_time, 3600u);
    EXPECT_EQ(r.clock_time, 3600u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(r.contents[i], contents[i], 1e-3 * contents[i]) << i;
    EXPECT_NEAR(r.gain, 1.0f, 0.0005f);
}

} // namespace
