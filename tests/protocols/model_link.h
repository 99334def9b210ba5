#pragma once
// An identified connection to the emulator playing one model (--model NAME),
// and what the emulator printed of the frames it received.

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace velox_test {

struct ModelLink {
    // ok once the emulator identified as device_type through probe and test.
    // Not measuring: the emulator starts stopped (no events).
    ModelLink(const char *model, MXX_probe_fn probe, MXX_test_fn test, int device_type, std::vector<std::string> args,
              bool measuring = false)
    {
        comm_init();
        args.insert(args.begin(), {"--tcp", "0", "--model", model});
        if (!measuring)
            args.push_back("--stopped");
        emu = std::make_unique<EmulatorProcess>(args);
        char conn[COMM_CONN_STRING_SIZE] = {};
        if (emu->port() <= 0)
            return;
        comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        if (MXX_connect(conn, &id, onConnected, nullptr, nullptr, probe, test, this) != 0)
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
    // The "rx" lines of an id since the mark (data in hex), once `expected` came.
    std::vector<std::string> received(unsigned cmd, size_t expected = 1) const
    {
        waitFor([&] { return emu->received(cmd, mark).size() >= expected; }, std::chrono::milliseconds(2000));
        return emu->received(cmd, mark);
    }
    std::vector<unsigned> words(unsigned cmd) const { return emu->words(cmd, mark); }
    void setMark() { mark = emu->lineCount(); }

    std::unique_ptr<EmulatorProcess> emu;
    int id = 0;
    std::atomic<int> type{0};
    bool ok = false;
    size_t mark = 0;
};

} // namespace velox_test
