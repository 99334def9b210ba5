#pragma once
// Calling any generated command function of a handheld table with made-up
// arguments, and an identified connection to the emulator playing a model.

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/protocols/model_link.h"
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
using Link = velox_test::ModelLink;

} // namespace handheld_test
