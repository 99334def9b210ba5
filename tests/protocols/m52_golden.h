/*
 * Derives M52's expected command table from M30's. Each M30 row is copied in M30's order unless
 * its suffix is in kRemoved, a kChanged row with the same suffix replaces it whole, and the kAdded
 * rows are appended; every row is renamed with the M52_ prefix. kM52 is built once, at static
 * initialisation.
 */
#pragma once
// M52's command list, written by hand as M30's list under the M52 prefix with
// M52's changed, added and removed rows.

#include "tests/protocols/m30_golden.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace m52_test {

inline const mxx_test::GoldenRow kChanged[] = {
    {"get_params", 8201, 0, 0, 2146, 1000},
    {"set_params", 8202, 0, 2146, 0, 8000},
    {"get_calibration_methods", 8346, 0, 16, 1154, 1000},
    {"save_calibration_methods", 8349, 0, 1154, 0, 1000},
    {"update_cloud_assay_id", 8565, 0, 264, 0, 5000},
};
inline const mxx_test::GoldenRow kAdded[] = {
    {"set_screenshot", 8545, 0, 4, 0, 1000},
};
inline const char *const kRemoved[] = {"get_ethernet_list", "set_bg_stab"};

inline std::vector<mxx_test::GoldenRow> makeM52()
{
    // A deque, so later push_backs never move the strings that earlier rows point at; static, so
    // those pointers outlive the call.
    static std::deque<std::string> names; // the rows' name texts
    auto named = [](mxx_test::GoldenRow row, const char *suffix) {
        names.push_back(std::string("M52_") + suffix);
        row.name = names.back().c_str();
        return row;
    };
    std::vector<mxx_test::GoldenRow> rows;
    for (const mxx_test::GoldenRow &r : m30_test::kM30) {
        // Assumes each M30 name starts with a four-character prefix.
        const char *suffix = r.name + 4; // past "M30_"
        bool removed = false;
        for (const char *gone : kRemoved)
            removed = removed || std::strcmp(gone, suffix) == 0;
        if (removed)
            continue;
        mxx_test::GoldenRow row = r;
        for (const mxx_test::GoldenRow &c : kChanged)
            if (std::strcmp(c.name, suffix) == 0)
                row = c;
        rows.push_back(named(row, suffix));
    }
    for (const mxx_test::GoldenRow &a : kAdded)
        rows.push_back(named(a, a.name));
    return rows;
}

inline const std::vector<mxx_test::GoldenRow> kM52 = makeM52();

} // namespace m52_test
