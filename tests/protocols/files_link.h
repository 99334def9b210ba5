#pragma once
// A connection to the emulator playing an instrument with device files
// (--model m26, m32 or m48), identified by the model's own test.

#include "comm/comm.h"
#include "mxx/m17_comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "protocols/files/m23_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace files_test {

struct FilesLink {
    // Over TCP, or over a pseudo-terminal (the serial transport) with pty.
    FilesLink(const std::string &model, MXX_test_fn test, std::vector<std::string> args, bool ticking = false,
              bool pty = false)
    {
        comm_init();
        args.insert(args.begin(), {"--model", model});
        if (pty)
            args.insert(args.begin(), "--pty");
        else
            args.insert(args.begin(), {"--tcp", "0"});
        if (!ticking)
            args.push_back("--stopped");
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        char conn[COMM_CONN_STRING_SIZE] = {};
        if (emu->port() > 0)
            comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        else if (!emu->ptyPath().empty())
            comm_make_conn_string_serial_path(conn, emu->ptyPath().c_str(), 115200, 8, 0, 0, 0);
        else
            return;
        if (MXX_connect(conn, &id, onConnected, nullptr, nullptr, probe, test, this) != 0)
            return;
        ok = MXX_wait_connected(id, 10000) == 0 && type != 0;
    }
    ~FilesLink()
    {
        if (id > 0)
            MXX_disconnect(id);
    }
    static int probe(int id, int) { return M17_get_serial(id, nullptr, 0); }
    static void onConnected(int, MXX_connection *, int device_type, void *user)
    {
        static_cast<FilesLink *>(user)->type = device_type;
    }
    // The "rx" lines of an id since the mark: data (hex).
    std::vector<std::string> received(unsigned cmd) const { return emu->received(cmd, mark); }
    // The same once at least n of them have come (the emulator's lines reach
    // the test on their own path, a little after its answers).
    std::vector<std::string> receivedAtLeast(unsigned cmd, size_t n) const
    {
        velox_test::waitFor([&] { return emu->received(cmd, mark).size() >= n; });
        return emu->received(cmd, mark);
    }
    std::vector<std::string> lines(const std::string &prefix) const { return emu->linesWith(prefix, mark); }
    void setMark() { mark = emu->lineCount(); }

    std::unique_ptr<velox_test::EmulatorProcess> emu;
    int id = 0;
    std::atomic<int> type{0};
    bool ok = false;
    size_t mark = 0;
};

// A device object connected to the emulator and identified; null when not.
inline std::unique_ptr<MXXDevice> connectDevice(const velox_test::EmulatorProcess &emu)
{
    comm_init();
    char conn[COMM_CONN_STRING_SIZE] = {};
    if (emu.port() <= 0)
        return nullptr;
    comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu.port()), 3000);
    auto device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
    if (!device->connect(QString::fromLatin1(conn)) || !velox_test::waitFor([&] { return device->type() != 0; }))
        return nullptr;
    return device;
}

// The two u32 at hex character `at` of every frame of an id since the
// link's mark: (offset, length) of chunk and piece requests.
using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;
inline Pieces pieces(const FilesLink &link, unsigned id, size_t at = 0)
{
    Pieces out;
    for (const std::string &hex : link.received(id)) {
        const std::string b = velox_test::unhexOf(hex.substr(at, 16));
        if (b.size() < 8)
            continue;
        auto u32 = [&b](size_t i) {
            return uint32_t(uint8_t(b[i])) | uint32_t(uint8_t(b[i + 1])) << 8 | uint32_t(uint8_t(b[i + 2])) << 16 |
                   uint32_t(uint8_t(b[i + 3])) << 24;
        };
        out.emplace_back(u32(0), u32(4));
    }
    return out;
}

// Bytes 0, 1, 2 ... of length n, shifted by seed.
inline std::vector<unsigned char> pattern(size_t n, int seed = 0)
{
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 5 + size_t(seed) + (i >> 8));
    return b;
}

// A model's device-file row as written by hand from its file list.
struct FileRow {
    const char *function, *file; // file nullptr: the caller names it
    bool write;
    uint32_t bytes;              // 0: the caller's
    int timeout_ms;
    uint32_t max_chunk;
};

template <size_t N, size_t M> void expectFiles(const M23_file_def (&table)[N], const FileRow (&golden)[M])
{
    ASSERT_EQ(N, M);
    for (size_t i = 0; i < M; ++i) {
        const FileRow &g = golden[i];
        const M23_file_def &d = table[i];
        SCOPED_TRACE(g.function);
        EXPECT_STREQ(d.function, g.function);
        EXPECT_EQ(std::string(d.file ? d.file : ""), std::string(g.file ? g.file : ""));
        EXPECT_EQ(d.write, g.write);
        EXPECT_EQ(d.bytes, g.bytes);
        EXPECT_EQ(d.timeout_ms, g.timeout_ms);
        EXPECT_EQ(d.max_chunk, g.max_chunk);
    }
}

} // namespace files_test
