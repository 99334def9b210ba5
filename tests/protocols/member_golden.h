/*
 * Builds the expected command tables of M28, M34, M36 and M56 from M30's table plus one
 * MemberDelta per model. memberList copies the M30 rows whose ids a delta keeps, then appends the
 * delta's changed, renamed and added rows. It rewrites every name onto the model's prefix and
 * stores the new names in a static deque that the rows point into. Each mNNList caches its result
 * in a function-local static, built on its first call, and M56 reuses M36's delta under its own
 * prefix. rowNamed finds one row in such a list by its full name.
 */
#pragma once
// The command lists of the handheld members M28, M34, M36 and M56, written by
// hand as differences from M30's list (m30_golden.h): the M30 ids a member
// keeps as they are, the rows it changes (same id, other sizes, time-out or
// name), the rows it adds and the M30 ids it does not have.

#include "tests/mxx/golden_table.h"
#include "tests/protocols/m30_golden.h"

#include <deque>
#include <string>
#include <vector>

namespace member_test {

using mxx_test::GoldenRow;

// One model's table as edits to M30's. The fields are in this order so that each delta below can
// be written as five braced lists: kept ids, changed rows, renamed rows, added rows, removed ids.
// An empty {} leaves that part empty.
struct MemberDelta {
    std::vector<unsigned> kept;      // M30 rows taken under the member's prefix
    std::vector<GoldenRow> changed;  // M30 ids with other values
    std::vector<GoldenRow> renamed;  // M30 ids and sizes under another name
    std::vector<GoldenRow> added;    // ids M30 does not have, or reuses for another command
    std::vector<unsigned> removed;   // M30 ids the member does not have
};

// The member's whole list: M30's kept rows, then the changed, renamed and
// added ones, every name under the prefix.
inline std::vector<GoldenRow> memberList(const MemberDelta &d, const char *prefix)
{
    // A deque, because push_back at its end never moves the strings already stored, so the c_str
    // pointers kept in earlier rows stay valid; a vector could reallocate and move them. Being
    // static, it outlives every call, and the names from all calls pile up in it.
    static std::deque<std::string> names; // the rows point into it
    auto named = [&](GoldenRow r) {
        // Drops the first three characters of the source name and puts the prefix in front, so a
        // delta row named M36_get_versions becomes M56_get_versions when m56List passes M56. A
        // name shorter than three characters would make substr throw.
        names.push_back(prefix + std::string(r.name).substr(3));
        r.name = names.back().c_str();
        return r;
    };
    std::vector<GoldenRow> rows;
    // The order follows the kept list, not M30's. Each id takes every M30 row with that id, and an
    // id M30 lacks adds nothing, with no error.
    for (unsigned id : d.kept)
        for (const GoldenRow &r : m30_test::kM30)
            if (r.id == id)
                rows.push_back(named(r));
    // Delta rows go after the kept ones: changed first, then renamed, then added. An M30 id stays
    // out of the list simply by not being in kept.
    for (const auto *part : {&d.changed, &d.renamed, &d.added})
        for (const GoldenRow &r : *part)
            rows.push_back(named(r));
    return rows;
}

// Each delta is a function-local static, built once on first use and then returned by reference.
inline const MemberDelta &m34Delta()
{
    // 8429, 8540 and 8550 appear both in added and in removed. As the added field's comment
    // allows, M34 drops M30's rows for those ids and uses the ids for its own commands.
    static const MemberDelta d = {
        {8041, 8301, 8302, 8400, 8021, 8306, 8307, 8308, 8304, 8305, 8325, 8326, 8314, 8310, 8313, 8031, 8011,
         8002, 8003, 8401, 8001, 8210, 8331, 8332, 8333, 8420, 8315, 8421, 8410, 8411, 8312, 8018, 8017, 8431,
         8425, 8426, 8424, 8427, 8428, 8432, 8435, 8436, 8437, 8438, 8334, 8320, 8321, 8319, 8220, 8221, 8345,
         8346, 8349, 8350, 8352, 8353, 8450, 8455, 8456, 8360, 8361, 8460, 8470, 8370, 8510, 8481, 8480, 8520},
        {
            {"M34_get_params", 8201, 0, 0, 708, 1000},
            {"M34_set_params", 8202, 0, 708, 0, 1000},
            {"M34_get_status", 8203, 0, 0, 364, 1000},
            {"M34_get_serial_number", 8007, 0, 0, 8, 1000},
            {"M34_get_gps_power", 8204, 0, 0, 8, 1000},
            {"M34_set_gps_power", 8205, 0, 8, 0, 1000},
            {"M34_record_survey", 8311, 0, 8, 0, 1000},
            {"M34_confirm_alarms", 8215, 0, 8, 0, 1000},
            {"M34_start_record_audio", 8330, 0, 0, 8, 1000},
            {"M34_get_event_filter", 8015, 0, 0, 4, 1000},
            {"M34_set_event_filter", 8016, 0, 4, 0, 1000},
            {"M34_start_assay_acc_spectrum", 8309, 0, 4, 0, 1000},
            {"M34_tx_buff_get", 8412, 0, 12, 8178, 3000},
        },
        {},
        {
            {"M34_set_passphrase", 8429, 0, 255, 0, 1000},
            {"M34_save_pallet", 8540, 0, 116, 4, 1000},
            {"M34_current_pallet_id", 8542, 0, 0, 4, 1000},
            {"M34_set_current_hole", 8545, 0, 40, 0, 1000},
            {"M34_set_assay_depth", 8546, 0, 4, 0, 1000},
            {"M34_get_hole_state", 8550, 0, 0, 1000, 1000},
            {"M34_get_last_unfinished_pallet", 8552, 0, 0, 116, 1000},
            {"M34_get_current_pallet_depth", 8553, 0, 0, 4, 1000},
            {"M34_get_current_pallet_hole", 8554, 0, 40, 40, 1000},
            {"M34_recreate_database", 8610, 0, 0, 0, 1000},
        },
        {8423, 8429, 8225, 8530, 8531, 8540, 8550, 8551, 8560, 8561, 8565, 8566, 8567, 8570, 8571, 8572, 8573,
         8211},
    };
    return d;
}

inline const MemberDelta &m28Delta()
{
    // M28 moves M30's 8002, 8003 and 8429 into renamed, keeping their ids and sizes. It reuses
    // 8309, 8310, 8326, 8350, 8450, 8460, 8470 and 8480 for its own commands, which is why those
    // ids are in both removed and added.
    static const MemberDelta d = {
        {8041, 8301, 8302, 8400, 8021, 8306, 8308, 8031, 8011, 8401, 8210, 8331, 8332, 8333, 8420, 8315, 8421,
         8410, 8312, 8018, 8017, 8431, 8425, 8426, 8424, 8427, 8428, 8432, 8435, 8436, 8437, 8438, 8334, 8320,
         8321, 8220, 8221},
        {
            {"M28_get_versions", 8001, 0, 0, 447, 1000},
            {"M28_get_serial_number", 8007, 0, 0, 8, 1000},
            {"M28_get_event_filter", 8015, 0, 0, 4, 1000},
            {"M28_set_event_filter", 8016, 0, 4, 0, 1000},
            {"M28_get_params", 8201, 0, 0, 1408, 1000},
            {"M28_set_params", 8202, 0, 1408, 0, 1000},
            {"M28_get_status", 8203, 0, 0, 356, 1000},
            {"M28_get_gps_power", 8204, 0, 0, 8, 1000},
            {"M28_set_gps_power", 8205, 0, 8, 0, 1000},
            {"M28_confirm_alarms", 8215, 0, 8, 0, 1000},
            {"M28_start_accumulated_spectrum", 8307, 0, 6, 0, 1000},
            {"M28_record_survey", 8311, 0, 8, 0, 1000},
            {"M28_get_memory_usage", 8319, 0, 0, 88, 1000},
            {"M28_start_record_audio", 8330, 0, 0, 8, 1000},
            {"M28_tx_buff_prepare", 8411, 0, 68, 68, 20000},
            {"M28_tx_buff_get", 8412, 0, 12, 8178, 3000},
        },
        {
            {"M28_get_time", 8002, 0, 0, 24, 1000},
            {"M28_set_time", 8003, 0, 24, 0, 1000},
            {"M28_set_passphrase", 8429, 0, 255, 0, 1000},
        },
        {
            {"M28_get_date", 8012, 0, 0, 24, 1000},
            {"M28_set_date", 8013, 0, 24, 0, 1000},
            {"M28_store_metadata", 8309, 0, 82, 0, 1000},
            {"M28_store_measurement", 8310, 0, 4, 0, 1000},
            {"M28_get_identify_results", 8326, 0, 0, 0, 1000},
            {"M28_start_cs_calibration", 8340, 0, 0, 0, 1000},
            {"M28_stop_cs_calibration", 8341, 0, 0, 0, 1000},
            {"M28_set_stabilization", 8350, 0, 4, 0, 1000},
            {"M28_export_data", 8450, 0, 4, 0, 1000},
            {"M28_modify_user", 8460, 0, 108, 0, 1000},
            {"M28_set_logged_user", 8465, 0, 4, 0, 1000},
            {"M28_get_logged_user", 8466, 0, 0, 4, 1000},
            {"M28_check_mass_storage", 8470, 0, 0, 0, 1000},
            {"M28_format_mass_storage", 8471, 0, 0, 0, 1000},
            {"M28_list_file", 8480, 0, 4, 1348, 1000},
            {"M28_upload_params_from_file", 8485, 0, 64, 4, 1000},
            {"M28_upload_nuclib_from_file", 8486, 0, 64, 4, 1000},
            {"M28_remove_db", 8490, 0, 0, 0, 1000},
        },
        {8304, 8305, 8325, 8326, 8314, 8309, 8310, 8313, 8423, 8225, 8345, 8346, 8349, 8350, 8352,
         8353, 8520, 8450, 8455, 8456, 8360, 8361, 8460, 8470, 8370, 8510, 8480, 8481, 8530, 8531,
         8540, 8550, 8551, 8560, 8561, 8565, 8566, 8567, 8570, 8571, 8572, 8573, 8211},
    };
    return d;
}

// M36's; M56's is the same under its own prefix.
inline const MemberDelta &m36Delta()
{
    // Shared by m36List and m56List. memberList replaces the first three characters of every name,
    // so the M36 written here becomes M56 in m56List. 8560 and 8570 are both removed and added, so
    // M30's rows for them are replaced.
    static const MemberDelta d = {
        {8400, 8021, 8306, 8307, 8308, 8304, 8305, 8325, 8326, 8314, 8310, 8313, 8031, 8011, 8002, 8003,
         8007, 8311, 8210, 8215, 8330, 8331, 8332, 8333, 8420, 8016, 8015, 8431, 8425, 8426, 8424, 8423,
         8427, 8428, 8432, 8435, 8436, 8437, 8438, 8334, 8321, 8220, 8221, 8345, 8350, 8352, 8353, 8450,
         8455, 8456, 8360, 8361, 8460, 8470, 8370, 8510, 8481, 8480, 8520, 8530, 8531, 8540, 8211},
        {
            {"M36_get_versions", 8001, 0, 0, 383, 1000},
            {"M36_get_params", 8201, 0, 0, 522, 1000},
            {"M36_set_params", 8202, 0, 522, 0, 1000},
            {"M36_get_status", 8203, 0, 0, 200, 1000},
            {"M36_start_assay_acc_spectrum", 8309, 0, 4, 0, 1000},
            {"M36_delete_record_id", 8312, 0, 12, 0, 60000},
            {"M36_get_memory_usage", 8319, 0, 0, 112, 1000},
            {"M36_save_calib_log", 8320, 0, 284, 0, 1000},
            {"M36_get_calibration_methods", 8346, 0, 16, 1598, 1000},
            {"M36_save_calibration_methods", 8349, 0, 1598, 0, 1000},
            {"M36_tx_buff_info", 8410, 0, 4, 8, 60000},
            {"M36_tx_buff_prepare", 8411, 0, 68, 68, 80000},
            {"M36_tx_buff_get", 8412, 0, 12, 8178, 50000},
            {"M36_set_passphrase", 8429, 0, 255, 0, 1000},
        },
        {},
        {
            {"M36_upload_effi_lookup_table", 8560, 0, 12004, 0, 1000},
            {"M36_store_1s_spect", 8570, 0, 66, 0, 1000},
        },
        {8041, 8301, 8302, 8401, 8204, 8205, 8315, 8421, 8018, 8017, 8225, 8550, 8551, 8560, 8561, 8565,
         8566, 8567, 8570, 8571, 8572, 8573},
    };
    return d;
}

inline const std::vector<GoldenRow> &m34List()
{
    // Each list is built on the first call and then shared. The names inside it point into
    // memberList's static deque, which is never cleared.
    static const std::vector<GoldenRow> rows = memberList(m34Delta(), "M34");
    return rows;
}
inline const std::vector<GoldenRow> &m28List()
{
    static const std::vector<GoldenRow> rows = memberList(m28Delta(), "M28");
    return rows;
}
inline const std::vector<GoldenRow> &m36List()
{
    static const std::vector<GoldenRow> rows = memberList(m36Delta(), "M36");
    return rows;
}
inline const std::vector<GoldenRow> &m56List()
{
    // M56 gets M36's delta, so its ids, sizes and time-outs are the same as M36's and only the
    // names differ.
    static const std::vector<GoldenRow> rows = memberList(m36Delta(), "M56");
    return rows;
}

// A linear search that returns the first row whose name equals name, or nullptr if there is none.
// The pointer refers into rows, so it stays valid only while that vector lives unchanged; the
// mNNList vectors are static and const.
inline const GoldenRow *rowNamed(const std::vector<GoldenRow> &rows, const std::string &name)
{
    for (const GoldenRow &r : rows)
        if (name == r.name)
            return &r;
    return nullptr;
}

} // namespace member_test
