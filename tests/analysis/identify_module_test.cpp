// The identification job on its own thread, and its choice of library.
#include "analysis/defnuclibu.h"
#include "analysis/identify_module.h"
#include "analysis/nucname.h"
#include "lib_builder.h"
#include "spectrum_synth.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Expected nuclide ids. The tests compare them as plain numbers against result records and against
// the ids written into the compact test libraries.
constexpr uint32_t CS137 = 0x28937, CO60 = 0x23C1B, K40 = 0x2813;

// Writes the bytes to a file in the temporary directory and returns its path. The QFile closes
// when it leaves scope, so the data is on disk before the path is used. A failed open is only an
// EXPECT, so the test goes on with a path that may hold nothing.
QString writeFile(const QTemporaryDir &dir, const char *name, const std::vector<uint8_t> &bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
    return path;
}

// Runs one job on a thread of its own, as the main window does.
identify_results_t runJob(const std::vector<int> &counts, int userLib, const QString &path)
{
    // Registration lets the cross-thread resultsReady signal carry identify_results_t, and lets
    // the spy store it in a QVariant.
    qRegisterMetaType<identify_results_t>("identify_results_t");
    QThread thread;
    // The job gets a raw pointer to the counts. Every caller's vector outlives the run, because
    // runJob returns only after the thread has stopped.
    auto *job = new IdentifyModule(counts.data(), 7.0f, userLib, path);
    job->moveToThread(&thread);
    // doIdentify starts on the worker thread once the thread's started signal fires.
    QObject::connect(&thread, &QThread::started, job, &IdentifyModule::doIdentify);
    // The spy is attached before start(), so the single emission cannot happen unseen.
    QSignalSpy spy(job, &IdentifyModule::resultsReady);
    thread.start();
    EXPECT_TRUE(velox_test::waitFor([&] { return spy.count() == 1; }));
    // The delete is queued to the job's own thread, before that thread's loop is told to quit, so
    // the job is destroyed there and not from the test thread.
    job->deleteLater();
    thread.quit();
    // Waiting is required: destroying a QThread that is still running aborts the program.
    thread.wait();
    // Checked again after the thread ended, so a second emission would fail the test.
    EXPECT_EQ(spy.count(), 1);
    // On a timeout a zero-initialised record is returned, so callers compare against an empty
    // result instead of reading a missing signal argument.
    identify_results_t r{};
    if (!spy.isEmpty())
        r = qvariant_cast<identify_results_t>(spy.first().first());
    return r;
}

std::vector<uint32_t> ids(const identify_results_t &r)
{
    std::vector<uint32_t> v;
    for (int i = 0; i < r.nuclide_count; ++i)
        v.push_back(r.nuclides[i].id);
    return v;
}

const std::vector<int> &csCoK()
{
    // Static, so it is built once and shared by every job. Peaks sit at channel = keV / 3 to match
    // the 3 keV per channel the tests check; for example, 1460 keV falls near channel 486.7.
    static const std::vector<int> counts = synth::spectrum(
        {{662 / 3.0, 400}, {1173 / 3.0, 150}, {1332 / 3.0, 120}, {1460 / 3.0, 80}}, 2000, 100,
        7.0, 12345);
    return counts;
}

} // namespace

TEST(IdentifyModule, SpectrumInResultOut)
{
    const identify_results_t r = runJob(csCoK(), 0, QString());
    EXPECT_EQ(r.peak_count, 4);
    // There are four peaks but three nuclides, because CO60 accounts for both the 1173 and 1332
    // keV peaks.
    EXPECT_EQ(ids(r), (std::vector<uint32_t>{CS137, CO60, K40}));
    for (int i = 0; i < r.peak_count; ++i)
        EXPECT_NEAR(r.peaks[i].energy, 3 * r.peaks[i].channel, 1e-3);
}

TEST(IdentifyModule, FlatSpectrumGivesAnEmptyRecord)
{
    // A flat spectrum of 100 counts in each of 1024 channels has no peak, so the record stays
    // empty.
    const identify_results_t r = runJob(std::vector<int>(1024, 100), 0, QString());
    EXPECT_EQ(r.peak_count, 0);
    EXPECT_EQ(r.nuclide_count, 0);
}

TEST(IdentifyModule, UserLibraryOrTheBuiltInOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A compact library of three entries without K-40: only those can be
    // identified; the 1460 keV peak holds less than a tenth of the area, so
    // no unexplained entry is made.
    const std::vector<uint8_t> three = lib_test::compact({{CS137, 1, 1, {{662, 0.85f}}},
                                                          {CO60, 2, 2, {{1173, 1}, {1332, 1}}},
                                                          {0x2E258, 3, 5, {{295, 0.2f}}}});
    const QString threePath = writeFile(dir, "three.lib", three);
    // Claims a fourth entry it does not hold.
    std::vector<uint8_t> claims = three;
    // Offset 16 is the entry count, the fifth 32-bit header field. It now says 4 while only three
    // entries follow.
    lib_test::set32(claims, 16, 4);
    const QString claimsPath = writeFile(dir, "claims.lib", claims);
    // A valid library padded to 65536 bytes: judged by its first 64000.
    std::vector<uint8_t> padded = lib_test::compact({{K40, 1, 1, {{1460, 1}}}}, false);
    padded.resize(65536, 0xAB);
    const QString paddedPath = writeFile(dir, "padded.lib", padded);
    // Its single entry's lines run past 64000 bytes.
    std::vector<uint8_t> longer = lib_test::compact({{K40, 1, 1, {{1460, 1}}}}, false);
    // The header is 20 bytes, and an entry's line count sits 20 bytes into the entry, at byte 40.
    // With 8000 lines of 8 bytes each, starting at byte 44, the lines end at byte 64044, past the
    // 64000 read limit.
    lib_test::set32(longer, 20 + 20, 8000);
    longer.resize(65536, 0);
    const QString longerPath = writeFile(dir, "longer.lib", longer);

    // Each case gives the flag and path, the expected user choice, the library size (14420 in
    // every fallback to the built-in library), the ids a full job finds, and the expected not-used
    // message.
    const struct {
        const char *what;
        int flag;
        QString path;
        bool user;
        int size;
        std::vector<uint32_t> found;
        QString notUsed;
    } cases[] = {
        {"flag clear", 0, threePath, false, 14420, {CS137, CO60, K40}, ""},
        {"no file chosen", 1, QString(), false, 14420, {CS137, CO60, K40},
         "no user identify library file is chosen"},
        {"missing file", 1, dir.filePath("none.lib"), false, 14420, {CS137, CO60, K40},
         "the user identify library " + dir.filePath("none.lib") + " cannot be opened (No such file or directory)"},
        {"three entries", 1, threePath, true, int(three.size()),
         {CS137, CO60}, ""},
        {"claims more than it holds", 1, claimsPath, false, 14420, {CS137, CO60, K40},
         "the user identify library " + claimsPath + " is not a valid library within its first 64000 bytes"},
        {"longer than the read limit", 1, paddedPath, true, 64000, {NUCLIDE_UNIDENTIFIED, K40}, ""},
        {"lines past the read limit", 1, longerPath, false, 14420, {CS137, CO60, K40},
         "the user identify library " + longerPath + " is not a valid library within its first 64000 bytes"},
    };
    for (const auto &c : cases) {
        // The outputs start opposite to what is expected (user inverted, notUsed set to "before"),
        // so each case proves chooseLibrary writes both, including clearing the message.
        bool user = !c.user;
        QString notUsed = "before";
        const QByteArray lib = IdentifyModule::chooseLibrary(c.flag, c.path, &user, &notUsed);
        EXPECT_EQ(user, c.user) << c.what;
        EXPECT_EQ(notUsed, c.notUsed) << c.what;
        EXPECT_EQ(lib.size(), c.size) << c.what;
        // The job must reach the same choice. For example, the padded library holds only K-40, so
        // the other peaks come back as one NUCLIDE_UNIDENTIFIED entry ahead of K40.
        EXPECT_EQ(ids(runJob(csCoK(), c.flag, c.path)), c.found) << c.what;
    }
}
