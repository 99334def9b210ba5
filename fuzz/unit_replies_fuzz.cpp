// The unit's replies as the command layer hands them over, each a record of
// its fixed size (a short reply zero-filled): a stabilisation log entry
// with its log summary, read into the table row texts and the exported
// spectrum, and the parameter block, shown on the parameter page and read
// back from it. The first input byte picks the reply. A block read back
// from an unchanged page must read back the same a second time.
#include "mxx/m40_records.h"
#include "params/device_params.h"
#include "params/params_dialog.h"
#include "params/stabilization_dialog.h"

#include "fuzz_files.h"

#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct World {
    World()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The dialog's saved state goes to the private folder.
        qputenv("XDG_CONFIG_HOME", fuzz_files::folder().path().toLocal8Bit());
        static int argc = 1;
        static char name[] = "fuzz_unit_replies";
        static char *argv[] = {name, nullptr};
        app.reset(new QApplication(argc, argv));
    }
    std::unique_ptr<QApplication> app;
};

template <typename Record>
std::unique_ptr<Record> record(const uint8_t *data, size_t size)
{
    auto r = std::make_unique<Record>();
    std::memset(static_cast<void *>(r.get()), 0, sizeof(Record));
    std::memcpy(static_cast<void *>(r.get()), data, std::min(size, sizeof(Record)));
    return r;
}

void stabilisation(const uint8_t *data, size_t size)
{
    const auto info = record<M40_log_info>(data, size);
    for (int log = 0; log < 2; ++log) {
        const int n = StabilizationDialog::entryCount(*info, log);
        if (n < 0 || n > StabilizationDialog::kLogCapacity)
            std::abort();
    }
    const size_t skip = std::min(size, sizeof(M40_log_info));
    const auto entry = record<M40_log_stab_entry>(data + skip, size - skip);
    if (StabilizationDialog::rowTexts(*entry).size() != 9)
        std::abort();
    unsigned int counts[StabilizationDialog::kChannels];
    for (int c = 0; c < StabilizationDialog::kChannels; ++c)
        counts[c] = entry->counts[c].get();
    StabilizationDialog::saveSpect(fuzz_files::folder().filePath("stab.spc"), counts,
                                   int(entry->live_time_ms.get()), int(entry->real_time_ms.get()),
                                   entry->fwhm.get());
}

void parameters(const uint8_t *data, size_t size)
{
    auto readBack = [](const M40_params &from) {
        ParamsDialog dialog("M40 params", "m40_params.txt", 0, nullptr);
        DeviceParams::buildPage(dialog, from);
        M40_params to = from;
        DeviceParams::readPage(dialog, to);
        return to;
    };
    const auto block = record<M40_params>(data, size);
    const M40_params once = readBack(*block);
    const M40_params twice = readBack(once);
    // Numbers compare as numbers (-0 is 0); every other byte as it is.
    M40_params a = once, b = twice;
    for (auto field : {&M40_params::dr_calib_k, &M40_params::dr_calib_a, &M40_params::dr_calib_b,
                       &M40_params::dr_calib_c, &M40_params::dr_overload_dr})
        if ((a.*field).get() == (b.*field).get())
            b.*field = a.*field;
    if (std::memcmp(&a, &b, sizeof a) != 0)
        std::abort();
}

} // namespace

// The offscreen platform's screen objects outlive the application object.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt5Gui\nleak:libqoffscreen\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    if (size == 0)
        return 0;
    if (data[0] & 1)
        parameters(data + 1, size - 1);
    else
        stabilisation(data + 1, size - 1);
    return 0;
}
