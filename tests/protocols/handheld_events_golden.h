#pragma once
// The event rows of a handheld model of M30's design, written by hand from
// the family's event table: ids in the order they are hooked, record sizes
// (4 for scalars, the 126-byte head for the spectrum) and kinds. The models
// differ in the assay-results and identification-results sizes.

#include "mxx/mxx_cmd.h"

#include <gtest/gtest.h>

#include <iterator>

namespace handheld_test {

template <int N>
void expectHandheldEvents(const MXX_event_def (&events)[N], int device_type, int assay_size, int identify_size)
{
    const struct {
        unsigned id;
        int size;
        int kind;
    } expected[] = {
        {10002, 126, MXX_EV_SPECTRUM},          {10003, 8, MXX_EV_RECORD},
        {10005, 50, MXX_EV_RECORD},             {10004, 4, MXX_EV_SCALAR},
        {10006, 8220, MXX_EV_RECORD},           {10007, 372, MXX_EV_RECORD},
        {10010, 4, MXX_EV_SCALAR},              {10011, 4, MXX_EV_SCALAR},
        {10012, 20, MXX_EV_RECORD},             {10013, 4, MXX_EV_SCALAR},
        {10014, assay_size, MXX_EV_RECORD},     {10017, assay_size, MXX_EV_RECORD},
        {10009, identify_size, MXX_EV_RECORD},  {10015, 4, MXX_EV_SCALAR},
        {10016, 259, MXX_EV_RECORD},            {10018, 4, MXX_EV_SCALAR},
    };
    ASSERT_EQ(size_t(N), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(events[i].name);
        EXPECT_EQ(events[i].id, expected[i].id);
        EXPECT_EQ(events[i].size, expected[i].size);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        EXPECT_EQ(events[i].device_type, device_type);
        // Records and scalars from frames at least that long.
        EXPECT_EQ(events[i].policy, int(MXX_EV_PREFIX));
    }
}

} // namespace handheld_test
