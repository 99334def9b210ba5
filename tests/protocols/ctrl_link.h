#pragma once
// Links to the emulator playing a unit-addressed controller: a frame-layer
// connection identified by the model's own test, or a device object with a
// protocol registered; and arguments for calling any generated command
// function.

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_device_event.h"
#include "tests/emulator/emulator_process.h"
#include "tests/protocols/unit_golden.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace ctrl_test {

// The emulator with --model and args; its connection string in conn.
struct Emulator {
    Emulator(const std::string &model, std::vector<std::string> args)
    {
        comm_init();
        args.insert(args.begin(), {"--tcp", "0", "--model", model});
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        if (emu->port() > 0)
            comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
    }

    // The "rx" lines of an id since the mark: data (hex) and words.
    std::vector<std::string> received(unsigned cmd, size_t expected = 1) const
    {
        velox_test::waitFor([&] { return emu->received(cmd, mark).size() >= expected; },
                            std::chrono::milliseconds(3000));
        return emu->received(cmd, mark);
    }
    std::vector<unsigned> words(unsigned cmd) const { return emu->words(cmd, mark); }
    // The data (hex) and word of an id's request since the mark. A command
    // whose short time-out ran out on a loaded machine is sent again as it
    // was, so the copies count as one; "<differing>" / ~0u when two differ,
    // "<none>" / ~0u when none came.
    std::string request(unsigned cmd) const { return same<std::string>(received(cmd), "<none>", "<differing>"); }
    unsigned requestWord(unsigned cmd) const { return same(words(cmd), ~0u, ~0u); }
    void setMark() { mark = emu->lineCount(); }

    std::unique_ptr<velox_test::EmulatorProcess> emu;
    char conn[COMM_CONN_STRING_SIZE] = {};
    size_t mark = 0;

private:
    template <typename T> static T same(const std::vector<T> &all, T none, T differing)
    {
        if (all.empty())
            return none;
        for (const T &v : all)
            if (v != all.front())
                return differing;
        return all.front();
    }
};

// A frame-layer connection identified by the model's test function.
struct Link : Emulator {
    Link(const std::string &model, MXX_probe_fn probe, MXX_test_fn test, int type,
         std::vector<std::string> args = {"--stopped"})
        : Emulator(model, std::move(args))
    {
        if (!conn[0] || MXX_connect(conn, &id, onConnected, nullptr, nullptr, probe, test, this) != 0)
            return;
        ok = MXX_wait_connected(id, 10000) == 0 && identified == type;
    }
    ~Link()
    {
        if (id > 0)
            MXX_disconnect(id);
    }
    static void onConnected(int, MXX_connection *, int device_type, void *user)
    {
        static_cast<Link *>(user)->identified = device_type;
    }

    int id = 0;
    std::atomic<int> identified{0};
    bool ok = false;
};

// A device object connected through the application's identification, with
// a protocol registered.
template <typename P> struct DeviceLink : Emulator {
    explicit DeviceLink(const std::string &model, std::vector<std::string> args = {"--stopped"})
        : Emulator(model, std::move(args))
    {
        device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
        if (!conn[0] || !device->connect(QString::fromLatin1(conn)))
            return;
        if (!velox_test::waitFor([&] { return device->type() != 0; }))
            return;
        ok = device->registerProtocol(protocol);
    }
    ~DeviceLink()
    {
        device.reset(); // ends the connection first
        emu.reset();
    }

    std::unique_ptr<MXXDevice> device;
    std::shared_ptr<P> protocol = std::make_shared<P>();
    bool ok = false;
};

// Arguments for any generated command function: ints (the unit, the wait
// flag and plain values) are kInt, floats 1.5; requests point at bytes 1, 2,
// 3 ...; replies at zeroed room.
struct Args {
    static constexpr int kInt = 7;
    std::vector<std::unique_ptr<std::vector<unsigned char>>> room;
    int value = 0;
    unsigned char *bytes(size_t n, bool counting)
    {
        room.push_back(std::make_unique<std::vector<unsigned char>>(n, 0));
        auto &b = *room.back();
        if (counting)
            for (size_t i = 0; i < n; ++i)
                b[i] = uint8_t(i + 1);
        return b.data();
    }

    template <typename T> T make()
    {
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) {
            return T(kInt);
        } else if constexpr (std::is_same_v<T, float>) {
            return 1.5f;
        } else if constexpr (std::is_same_v<T, int *>) {
            return &value;
        } else if constexpr (std::is_same_v<T, const void *> || std::is_same_v<T, const char *>) {
            return reinterpret_cast<T>(bytes(256, true));
        } else if constexpr (std::is_same_v<T, void *> || std::is_same_v<T, char *>) {
            return reinterpret_cast<T>(bytes(256, false));
        } else {
            using R = std::remove_cv_t<std::remove_pointer_t<T>>;
            return reinterpret_cast<T>(bytes(sizeof(R), std::is_const_v<std::remove_pointer_t<T>>));
        }
    }
};

// What a decoder posts for a frame with this id and data: the payload, and
// the device type in *type (0 when nothing was posted).
inline QVariant decode(MXX_decoder decoder, unsigned id, const std::vector<unsigned char> &data, int *type)
{
    struct Catch : QObject {
        QVariant payload;
        int type = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() != QEvent::Type(MXXDeviceEvent::Type))
                return false;
            type = static_cast<MXXDeviceEvent *>(e)->protocolType();
            payload = static_cast<MXXDeviceEvent *>(e)->data();
            return true;
        }
    } take;
    MXXDevice device(MDD_probe, MDD_test_probe);
    device.installEventFilter(&take);
    auto frame = std::make_unique<MXX_frame>();
    MXX_frame_build(frame->raw, int(sizeof frame->raw), id, 0, 0, data.data(), int(data.size()));
    decoder(1, nullptr, frame.get(), &device);
    QCoreApplication::sendPostedEvents(&device, MXXDeviceEvent::Type);
    device.removeEventFilter(&take);
    *type = take.type;
    return take.payload;
}

template <typename... A> int callWith(int (*fn)(int, A...), int conn, Args &args)
{
    return fn(conn, args.make<A>()...);
}

// A generated command function called with Args; a table file's rows make
// the list: #define MXX_CMD CTRL_COMMAND.
struct Command {
    const char *name;
    std::function<int(int, Args &)> call;
};
#define CTRL_COMMAND(NAME, ...) {#NAME, [](int h, ctrl_test::Args &a) { return ctrl_test::callWith(&NAME, h, a); }},

// Calls every command of the list on the link: each sends one frame of its
// golden row's id and request size (a variable part carries Args::kInt
// bytes) with the word expected of the row, and is answered (result 0).
// include picks the rows to call (all by default).
template <int N, int M>
void expectEveryCommand(Link &link, const Command (&commands)[N], const unit_test::UnitRow (&golden)[M],
                        const std::function<unsigned(const unit_test::UnitRow &)> &word,
                        const std::function<bool(const unit_test::UnitRow &)> &include = nullptr)
{
    for (const Command &c : commands) {
        SCOPED_TRACE(c.name);
        const unit_test::UnitRow *g = unit_test::rowNamed(golden, c.name);
        ASSERT_NE(g, nullptr);
        if (include && !include(*g))
            continue;
        link.setMark();
        Args args;
        EXPECT_EQ(c.call(link.id, args), 0);
        EXPECT_EQ(link.request(g->id).size(), size_t(g->request + (g->variable ? Args::kInt : 0)) * 2);
        EXPECT_EQ(link.requestWord(g->id), word(*g));
    }
}

} // namespace ctrl_test
