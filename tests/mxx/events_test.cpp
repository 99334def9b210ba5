// Event hooks and the parser's handling of pauses, over TCP loopback.
#include "link_fixture.h"
#include "tests/support/test_support.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace mxx_test;

namespace {

std::mutex g_seen_lock;
std::vector<std::pair<char, unsigned>> g_seen; // (decoder, frame id)

int decoderA(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen.push_back({'A', MXX_frame_id(f)});
    return 0;
}
int decoderB(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen.push_back({'B', MXX_frame_id(f)});
    return 0;
}
int catchAll(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen.push_back({'*', MXX_frame_id(f)});
    return 0;
}

std::vector<std::pair<char, unsigned>> seen()
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    return g_seen;
}

std::vector<int> g_values; // first data byte of each frame valueDecoder took
int valueDecoder(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_values.push_back(MXX_frame_data_size(f) > 0 ? MXX_frame_data(f)[0] : -1);
    return 0;
}

std::vector<int> values()
{
    std::lock_guard<std::mutex> lock(g_seen_lock);
    return g_values;
}

class Events : public LinkFixture
{
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        std::lock_guard<std::mutex> lock(g_seen_lock);
        g_seen.clear();
        g_values.clear();
    }
    // A connection whose peer has accepted it and sent nothing yet.
    void openUnidentified()
    {
        peer = std::make_unique<ScriptedPeer>(nullptr);
        ASSERT_EQ(MXX_connect(peer->connString().c_str(), &id, onConnected, onError, onEnded, nullptr, helloTest,
                              &events),
                  0);
        ASSERT_TRUE(peer->waitClient());
    }
    // A frame every decoder sees last, so that waiting for it orders the checks.
    void sync()
    {
        const size_t before = seen().size();
        peer->send(frame(9999, 0));
        ASSERT_TRUE(velox_test::waitFor([&] { return seen().size() > before && seen().back().second == 9999; }));
    }
};

TEST_F(Events, HooksFirstMatchCatchAllAndDuplicates)
{
    ASSERT_TRUE(open(nullptr));
    EXPECT_EQ(MXX_hook_async_event(id, 9000, decoderA), 0);
    EXPECT_EQ(MXX_hook_async_event(id, 9000, decoderA), 0); // kept once
    EXPECT_EQ(MXX_hook_async_event(id, 9000, decoderB), 0); // never reached: A matches first
    EXPECT_EQ(MXX_hook_async_event(id, 0x10000 + 9001, decoderB), 0); // low 16 bits
    EXPECT_EQ(MXX_hook_async_event(id, 9999, catchAll), 0);
    EXPECT_EQ(MXX_hook_async_event(id + 1000, 9000, decoderA), 0) << "no such connection";

    peer->send(frame(9000, 0, {1}));
    peer->send(frame(9001, 0));
    peer->send(frame(9002, 0)); // no hook, no catch-all yet: only offered to a waiting command
    sync();
    EXPECT_EQ(seen(), (std::vector<std::pair<char, unsigned>>{{'A', 9000}, {'B', 9001}, {'*', 9999}}));

    EXPECT_EQ(MXX_hook_async_event(id, -1, catchAll), 0);
    peer->send(frame(9002, 0));
    peer->send(frame(9000, 0));
    sync();
    const auto s = seen();
    ASSERT_GE(s.size(), 6u);
    EXPECT_EQ(s[3], (std::pair<char, unsigned>{'*', 9002}));
    EXPECT_EQ(s[4], (std::pair<char, unsigned>{'A', 9000})) << "a matching hook wins over the catch-all";
}

TEST_F(Events, HookTableHasRoomFor255)
{
    ASSERT_TRUE(open(nullptr));
    for (int i = 0; i < 254; ++i)
        ASSERT_EQ(MXX_hook_async_event(id, 100 + i, decoderA), 0) << i;
    EXPECT_EQ(MXX_hook_async_event(id, -1, catchAll), 0);
    EXPECT_EQ(MXX_hook_async_event(id, 5000, decoderA), -1);
    EXPECT_EQ(MXX_hook_async_event(id, -1, decoderB), 0) << "the catch-all may be replaced";
}

TEST_F(Events, PauseDropsAPartialFrameOnlyAfterIdentification)
{
    // Before identification: the hello arrives in two parts with a pause of
    // more than one idle period between them, and still identifies.
    openUnidentified();
    if (HasFatalFailure())
        return;
    const Bytes hello = frame(HELLO_ID, 0, {1, 2, 3});
    peer->send(Bytes(hello.begin(), hello.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * MXX_WAIT_PERIOD_MS));
    peer->send(Bytes(hello.begin() + 7, hello.end()));
    ASSERT_EQ(MXX_wait_connected(id, 5000), 0);
    EXPECT_EQ(events.connected, 1);

    // After identification the same pause drops the partial frame.
    ASSERT_EQ(MXX_hook_async_event(id, 9000, decoderA), 0);
    ASSERT_EQ(MXX_hook_async_event(id, 9999, catchAll), 0);
    const Bytes event = frame(9000, 0, {4, 5, 6});
    peer->send(Bytes(event.begin(), event.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * MXX_WAIT_PERIOD_MS));
    peer->send(Bytes(event.begin() + 7, event.end()));
    sync();
    EXPECT_EQ(seen(), (std::vector<std::pair<char, unsigned>>{{'*', 9999}}));
}

TEST_F(Events, FramesBeforeTheirHookGoToItOnceHookedInTheirOrder)
{
    // A device that streams from the moment the link opens: one record
    // before the frame that identifies it, one after, both before any
    // decoder is hooked.
    openUnidentified();
    if (HasFatalFailure())
        return;
    peer->send(frame(9000, 0, {1}));
    peer->send(frame(9001, 0, {50}));
    peer->send(frame(HELLO_ID, 0));
    ASSERT_EQ(MXX_wait_connected(id, 5000), 0);
    peer->send(frame(9000, 0, {2}));
    ASSERT_EQ(MXX_hook_async_event(id, 9999, catchAll), 0);
    sync();
    EXPECT_TRUE(values().empty());

    // Handed over while the link is quiet, then the next record follows them.
    ASSERT_EQ(MXX_hook_async_event(id, 9000, valueDecoder), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return values().size() == 2; }));
    peer->send(frame(9000, 0, {3}));
    sync();
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 3}));
    // A frame of another id waits for its own decoder.
    ASSERT_EQ(MXX_hook_async_event(id, 9001, valueDecoder), 0);
    sync();
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 3, 50}));

    // Only the newest wait: the hello (never claimed) and the first eight go.
    for (int i = 0; i < MXX_UNCLAIMED_FRAMES + 8; ++i)
        peer->send(frame(9002, 0, {uint8_t(i)}));
    sync();
    ASSERT_EQ(MXX_hook_async_event(id, 9002, valueDecoder), 0);
    sync();
    std::vector<int> expected = {1, 2, 3, 50};
    for (int i = 8; i < MXX_UNCLAIMED_FRAMES + 8; ++i)
        expected.push_back(i);
    EXPECT_EQ(values(), expected);
}

TEST_F(Events, ConnectionErrorForAClosedPort)
{
    int port;
    {
        ScriptedPeer gone(nullptr);
        port = gone.port();
    }
    char conn[COMM_CONN_STRING_SIZE] = {};
    comm_make_conn_string_net(conn, "127.0.0.1", static_cast<unsigned short>(port), 1000);
    ASSERT_EQ(MXX_connect(conn, &id, onConnected, onError, onEnded, nullptr, helloTest, &events), 0);
    EXPECT_TRUE(velox_test::waitFor([&] { return events.errors == 1; }));
    EXPECT_EQ(events.connected + events.ended, 0);
    EXPECT_EQ(MXX_connect("", &id, onConnected, onError, onEnded, nullptr, helloTest, &events), -1);
    id = 0;
}

} // namespace
