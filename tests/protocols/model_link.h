#pragma once
// An identified connection to the emulator playing one model (--model NAME),
// and what the emulator printed of the frames it received.

#include "mxx/mxx_comm.h"
#include "tests/emulator/emulator_mark.h"

#include <atomic>
#include <string>
#include <vector>

namespace velox_test {

struct ModelLink : EmulatorMark {
    using Test = MXX_test_fn;
    // ok once the emulator identified as device_type through probe and test.
    // Not measuring: the emulator starts stopped (no events).
    ModelLink(const std::string &model, MXX_probe_fn probe, MXX_test_fn test, int device_type, std::vector<std::string> args,
              bool measuring = false)
    {
        const std::string conn = startTcp(model, std::move(args), measuring);
        if (conn.empty())
            return;
        if (MXX_connect(conn.c_str(), &id, onConnected, nullptr, nullptr, probe, test, this) != 0)
            return;
        ok = MXX_wait_connected(id, 10000) == 0 && type == device_type;
    }
    ~ModelLink()
    {
        if (id > 0)
            MXX_disconnect(id);
    }
    ModelLink(const ModelLink &) = delete;
    ModelLink &operator=(const ModelLink &) = delete;

    static void onConnected(int, MXX_connection *, int device_type, void *user)
    {
        static_cast<ModelLink *>(user)->type = device_type;
    }

    int id = 0;
    std::atomic<int> type{0};
    bool ok = false;
};

} // namespace velox_test
