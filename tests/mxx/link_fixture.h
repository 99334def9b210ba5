#pragma once
// An identified frame-layer connection to a ScriptedPeer: the peer's first
// frame (id 0x7777) identifies it; no probes are sent.

#include "comm/comm.h"
#include "mxx/mxx_comm.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace mxx_test {

enum { HELLO_ID = 0x7777 };

inline int helloTest(int, const MXX_frame *frame, int *type, int)
{
    *type = 99;
    return MXX_frame_id(frame) == HELLO_ID;
}

struct LinkEvents {
    std::atomic<int> connected{0}, errors{0}, ended{0};
};

inline void onConnected(int, MXX_connection *, int, void *user) { ++static_cast<LinkEvents *>(user)->connected; }
inline void onError(int, MXX_connection *, void *user) { ++static_cast<LinkEvents *>(user)->errors; }
inline void onEnded(int, MXX_connection *, void *user) { ++static_cast<LinkEvents *>(user)->ended; }

class LinkFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(comm_init(), 0); }
    void TearDown() override
    {
        if (id > 0)
            MXX_disconnect(id);
        peer.reset();
    }

    // Opens and identifies the connection; returns false on failure.
    bool open(ScriptedPeer::Handler handler) { return start(std::make_unique<ScriptedPeer>(handler)); }
    // The same with a state the peer owns (see ScriptedPeer).
    template <class State> bool open(State state, ScriptedPeer::StateHandler<typename Same<State>::type> handler)
    {
        return start(std::make_unique<ScriptedPeer>(std::move(state), handler));
    }

    bool start(std::unique_ptr<ScriptedPeer> started)
    {
        peer = std::move(started);
        if (MXX_connect(peer->connString().c_str(), &id, onConnected, onError, onEnded, nullptr, helloTest,
                        &events) != 0)
            return false;
        if (!peer->waitClient())
            return false;
        peer->send(frame(HELLO_ID, 0));
        return MXX_wait_connected(id, 5000) == 0 && events.connected == 1;
    }

    std::unique_ptr<ScriptedPeer> peer;
    LinkEvents events;
    int id = 0;
};

} // namespace mxx_test
