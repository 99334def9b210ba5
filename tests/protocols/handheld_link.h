#pragma once
// A device object connected over TCP to the emulator playing a handheld
// model, with that model's protocol class registered once identified; and
// a way to call any command method with stand-in arguments.

#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "tests/emulator/emulator_mark.h"
#include "tests/support/test_support.h"

#include <QString>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace handheld_test {

template <typename P> struct HandheldLink : velox_test::EmulatorMark {
    HandheldLink(const std::string &model, int type, std::vector<std::string> args, bool measuring = false)
    {
        const std::string conn = startTcp(model, args, measuring);
        if (conn.empty())
            return;
        device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
        if (!device->connect(QString::fromStdString(conn)))
            return;
        if (!velox_test::waitFor([&] { return device->type() != 0; }))
            return;
        ok = device->type() == type && device->registerProtocol(protocol);
    }
    ~HandheldLink()
    {
        device.reset(); // ends the connection first
        emu.reset();
    }
    std::unique_ptr<MXXDevice> device;
    std::shared_ptr<P> protocol = std::make_shared<P>();
    bool ok = false;
};

// Stand-in arguments: ints 1, floats 1.5, texts "x", records and outputs
// zeroed room, int outputs -7.
struct StandIns {
    std::vector<std::shared_ptr<void>> room;
    int status = -7;

    template <typename T> T make()
    {
        using U = std::remove_cv_t<std::remove_reference_t<T>>;
        if constexpr (std::is_same_v<U, int> && !std::is_reference_v<T>) {
            return 1;
        } else if constexpr (std::is_same_v<U, unsigned>) {
            return 1;
        } else if constexpr (std::is_same_v<U, float>) {
            return 1.5f;
        } else if constexpr (std::is_same_v<U, QString>) {
            return QString("x");
        } else if constexpr (std::is_same_v<U, int> || std::is_same_v<U, int *>) {
            if constexpr (std::is_pointer_v<U>)
                return &status;
            else
                return status;
        } else if constexpr (std::is_same_v<U, char *>) {
            return const_cast<char *>("00:11:22:33:44:55");
        } else if constexpr (std::is_pointer_v<U>) {
            using R = std::remove_pointer_t<U>;
            return &zeroed<R>();
        } else if constexpr (std::is_reference_v<T>) {
            return zeroed<U>();
        } else {
            return zeroed<U>();
        }
    }
    template <typename R> R &zeroed()
    {
        auto p = std::make_shared<R>();
        std::memset(static_cast<void *>(p.get()), 0, sizeof(R));
        room.push_back(p);
        return *p;
    }
};

// One command method: the suffix of its command function's name and the
// call with stand-in arguments.
template <typename P> struct Method {
    const char *name;
    const char *function; // without the model prefix
    std::function<bool(const P &, StandIns &)> call;
};

template <typename P, typename... A> std::function<bool(const P &, StandIns &)> standIn(bool (P::*fn)(A...) const)
{
    return [fn](const P &p, StandIns &s) { return (p.*fn)(s.make<A>()...); };
}

} // namespace handheld_test
