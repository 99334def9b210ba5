#pragma once
// Calling any generated command function of a handheld table with made-up
// arguments, and an identified connection to the emulator playing a model.

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace handheld_test {

// Arguments for any command function: requests point at bytes 1, 2, 3 ...;
// replies at zeroed room; int pointers (status, word) at -7; plain ints (the
// wait flag among them) are 1.
struct Args {
    std::vector<std::unique_ptr<std::vector<unsigned char>>> room;
    int status = -7;
    unsigned char *reply = nullptr;
    size_t reply_size = 0;

    // Whether the command wrote anything into its reply room.
    bool replyFilled() const
    {
        for (size_t i = 0; i < reply_size; ++i)
            if (reply[i] != 0)
                return true;
        return false;
    }

    template <typename T> T make()
    {
        if constexpr (std::is_same_v<T, int>) {
            return 1;
        } else if constexpr (std::is_same_v<T, int *>) {
            return &status;
        } else {
            using R = std::remove_cv_t<std::remove_pointer_t<T>>;
            room.push_back(std::make_unique<std::vector<unsigned char>>(sizeof(R), 0));
            auto &b = *room.back();
            if constexpr (std::is_const_v<std::remove_pointer_t<T>>) {
                for (size_t i = 0; i < b.size(); ++i)
                    b[i] = uint8_t(i + 1);
            } else {
                reply = b.data();
                reply_size = b.size();
            }
            return reinterpret_cast<T>(b.data());
        }
    }
};

template <typename... A> int callWith(int (*fn)(int, A...), int conn, Args &args)
{
    return fn(conn, args.make<A>()...);
}

struct Command {
    const char *name;
    std::function<int(int, Args &)> call;
};

// Use as MXX_CMD over a table file to list its generated functions; through
// a second macro so that a name given by a macro is spelled expanded.
#define HANDHELD_TEST_COMMAND(...) HANDHELD_TEST_COMMAND_(__VA_ARGS__)
#define HANDHELD_TEST_COMMAND_(NAME, ...)                                                                        \
    {#NAME, [](int h, handheld_test::Args &a) { return handheld_test::callWith(&NAME, h, a); }},

// The n bytes 1, 2, 3 ... as hex.
inline std::string counting(int n)
{
    std::vector<unsigned char> b(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = uint8_t(i + 1);
    return velox_test::hexOf(b.data(), b.size());
}

// A model's probe in the shape identification calls it.
template <int (*P)(int)> int probeOf(int id, int) { return P(id); }

// An identified connection to the emulator started with --model model.
struct Link {
    using Test = int (*)(int, const MXX_frame *, int *, int);

    Link(const std::string &model, MXX_probe_fn probe, Test test, int expected_type, std::vector<std::string> args,
         bool measuring = false)
    {
        comm_init();
        args.insert(args.begin(), {"--tcp", "0", "--model", model});
        if (!measuring)
            args.push_back("--stopped");
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        char conn[COMM_CONN_STRING_SIZE] = {};
        if (emu->port() <= 0)
            return;
        comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        if (MXX_connect(conn, &id, onConnected, nullptr, nullptr, probe, test, this) != 0)
            return;
        ok = MXX_wait_connected(id, 10000) == 0 && type == expected_type;
    }
    ~Link()
    {
        if (id > 0)
            MXX_disconnect(id);
    }
    static void onConnected(int, MXX_connection *, int device_type, void *user)
    {
        static_cast<Link *>(user)->type = device_type;
    }
    // The "rx" lines of an id since the mark: data (hex).
    std::vector<std::string> received(unsigned cmd, size_t expected = 1) const
    {
        velox_test::waitFor([&] { return emu->received(cmd, mark).size() >= expected; },
                            std::chrono::milliseconds(2000));
        return emu->received(cmd, mark);
    }
    std::vector<unsigned> words(unsigned cmd) const { return emu->words(cmd, mark); }
    void setMark() { mark = emu->lineCount(); }

    std::unique_ptr<velox_test::EmulatorProcess> emu;
    int id = 0;
    std::atomic<int> type{0};
    bool ok = false;
    size_t mark = 0;
};

} // namespace handheld_test
