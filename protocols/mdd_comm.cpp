/*
 * Identifies an unknown device on a link. MDD_probe picks one model's identification request from
 * the attempt number, and MDD_test_probe offers each received frame to the model tests in turn
 * until one claims it. The two functions share no state; the attempt number is passed to both.
 */
#include "protocols/mdd_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/m41_comm.h"
#include "protocols/handheld/m28_comm.h"
#include "protocols/handheld/m30_comm.h"
#include "protocols/handheld/m34_comm.h"
#include "protocols/handheld/m36_comm.h"
#include "protocols/handheld/m52_comm.h"
#include "protocols/handheld/m56_comm.h"
#include "protocols/meters/m15_comm.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m18_comm.h"
#include "protocols/files/m20_comm.h"
#include "protocols/files/m21_comm.h"
#include "protocols/files/m22_comm.h"
#include "protocols/files/m24_comm.h"
#include "protocols/files/m26_comm.h"
#include "protocols/files/m32_comm.h"
#include "protocols/meters/m38_comm.h"
#include "protocols/files/m48_comm.h"
#include "protocols/controllers/m50_comm.h"
#include "protocols/controllers/m51_comm.h"
#include "protocols/controllers/m55_comm.h"
#include "protocols/meters/m58_comm.h"
#include "protocols/controllers/m60_comm.h"

namespace {

// The common signature of every model's test_probe: connection id, the received frame, the
// device-type output and the attempt number. A nonzero result means the frame was recognised.
typedef int (*Test)(int, const MXX_frame *, int *, int);

// The array order is the trial order, so when two tests would accept one frame, the earlier entry
// sets the device type.
const Test kTests[] = {
    M51_test_probe, M60_test_probe, M58_test_probe, M56_test_probe, M52_test_probe,
    M55_test_probe, M50_test_probe, M48_test_probe, M41_test_probe, M40_test_probe,
    M38_test_probe, M36_test_probe, M34_test_probe, M32_test_probe, M30_test_probe,
    M28_test_probe, M26_test_probe, M24_test_probe, M22_test_probe, M21_test_probe,
    M20_test_probe, M18_test_probe, M17_test_probe, M16_test_probe, M15_test_probe,
};

} // namespace

int MDD_probe(int id, int attempt)
{
    // Attempt 7 gives remainder 1 and sends M17's request, while 4, 5, 10 and 11 send nothing. A
    // negative attempt leaves a negative remainder and also falls to the default.
    switch (attempt % 6) {
    case 0:
        return M50_probe(id);
    case 1:
        return M17_probe(id);
    case 2:
        return M15_probe(id);
    case 3:
        return M16_probe(id);
    default:
        return 0;
    }
}

int MDD_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt)
{
    // The first test that returns nonzero ends the search with its device type in place. Only when
    // none does is *device_type set to MXX_TYPE_NONE and 0 returned.
    for (Test test : kTests)
        if (test(id, frame, device_type, attempt))
            return 1;
    *device_type = MXX_TYPE_NONE;
    return 0;
}
