#pragma once
// A device object connected to the instrument emulator over TCP or over a
// pseudo-terminal, with the service set and the unit's or modem's protocol
// registered once the device is identified.

#include "comm/comm.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace mxx_test {

enum class Transport { Tcp, Pty };

inline std::string transportName(Transport t) { return t == Transport::Tcp ? "Tcp" : "Pty"; }

struct UnitLink {
    UnitLink(Transport transport, std::vector<std::string> args)
    {
        comm_init();
        const std::vector<std::string> where = transport == Transport::Tcp ? std::vector<std::string>{"--tcp", "0"}
                                                                           : std::vector<std::string>{"--pty"};
        args.insert(args.begin(), where.begin(), where.end());
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        char conn[COMM_CONN_STRING_SIZE] = {};
        if (emu->port() > 0)
            comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        else if (!emu->ptyPath().empty())
            comm_make_conn_string_serial_path(conn, emu->ptyPath().c_str(), 115200, 8, 0, 0, 0);
        device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
        if (!conn[0] || !device->connect(QString::fromLatin1(conn)))
            return;
        if (!velox_test::waitFor([&] { return device->type() != 0; }))
            return;
        device->registerProtocol(m17);
        if (device->type() == MXX_TYPE_M40)
            device->registerProtocol(m40);
        else if (device->type() == MXX_TYPE_M41)
            device->registerProtocol(m41);
        ok = true;
    }
    ~UnitLink()
    {
        device.reset(); // ends the connection first
        emu.reset();
    }

    // The data bytes (hex) of every frame the emulator received with this id
    // since the mark, and the words they carried.
    // The emulator prints a frame before it answers, but its lines reach us on
    // their own path: wait (briefly) for at least `expected` of them.
    std::vector<std::string> received(unsigned id, size_t expected = 1) const
    {
        velox_test::waitFor([&] { return emu->received(id, mark).size() >= expected; },
                            std::chrono::milliseconds(2000));
        return emu->received(id, mark);
    }
    std::vector<unsigned> words(unsigned id) const { return emu->words(id, mark); }
    void setMark() { mark = emu->lineCount(); }

    std::unique_ptr<velox_test::EmulatorProcess> emu;
    std::unique_ptr<MXXDevice> device;
    std::shared_ptr<M17Protocol> m17 = std::make_shared<M17Protocol>();
    std::shared_ptr<M40Protocol> m40 = std::make_shared<M40Protocol>();
    std::shared_ptr<M41Protocol> m41 = std::make_shared<M41Protocol>();
    int handle() const { return device->connId(); }
    bool ok = false;
    size_t mark = 0;
};

} // namespace mxx_test
