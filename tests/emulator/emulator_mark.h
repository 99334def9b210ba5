#pragma once
// What the emulator received since a mark: the data bytes (hex) and words of
// the frames of one id. The emulator prints a frame before it answers, but
// its lines reach the test on their own path, so received() waits (briefly)
// for at least `expected` of them.

#include "comm/comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace velox_test {

struct EmulatorMark {
    std::unique_ptr<EmulatorProcess> emu;
    size_t mark = 0;

    // Starts the emulator on a free TCP port of 127.0.0.1 playing `model`
    // (stopped unless measuring); the connection string to it, or "".
    std::string startTcp(const std::string &model, std::vector<std::string> args, bool measuring)
    {
        comm_init();
        args.insert(args.begin(), {"--tcp", "0", "--model", model});
        if (!measuring)
            args.push_back("--stopped");
        emu = std::make_unique<EmulatorProcess>(args);
        char conn[COMM_CONN_STRING_SIZE] = {};
        if (emu->port() > 0)
            comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        return conn;
    }

    std::vector<std::string> received(unsigned id, size_t expected = 1) const
    {
        waitFor([&] { return emu->received(id, mark).size() >= expected; }, std::chrono::milliseconds(2000));
        return emu->received(id, mark);
    }
    std::vector<unsigned> words(unsigned id) const { return emu->words(id, mark); }
    void setMark() { mark = emu->lineCount(); }
};

} // namespace velox_test
