#pragma once
// Helpers of the communication-library tests: an event recorder used as the
// callback's user pointer, a trace collector and a started library.

#include "comm/comm.h"
#include "comm/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace comm_test {

// Records every event of one connection; an optional hook decides the
// callback's result. A recorder is the callback's user pointer, so it ends
// the connections it has heard from before it goes: a test that returns
// early (a failed ASSERT) leaves no reader thread writing into it.
struct Recorder {
    std::mutex m;
    std::vector<int> events; // low 8 bits of each code
    std::string data;
    std::vector<int> ids;    // connections that called back
    std::atomic<int> last{0};
    using Hook = std::function<int(int id, int event, const unsigned char *data, int length)>;
    Hook hook; // set before the connection starts, or through setHook

    Recorder() = default;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    ~Recorder()
    {
        std::vector<int> seen;
        {
            std::lock_guard<std::mutex> g(m);
            seen = ids;
        }
        for (int id : seen)
            comm_disconnect(id); // nothing to do for an ended one
    }

    static int callback(int id, int event, const unsigned char *data, int length, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        Hook h;
        {
            std::lock_guard<std::mutex> g(r->m);
            if (std::find(r->ids.begin(), r->ids.end(), id) == r->ids.end())
                r->ids.push_back(id);
            r->events.push_back(event & 0xff);
            if ((event & 0xff) == COMM_EVENT_DATA)
                r->data.append(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
            h = r->hook;
        }
        const int result = h ? h(id, event, data, length) : 0;
        // The last access: once a test sees the final event here it may
        // destroy the recorder.
        r->last = event & 0xff;
        return result;
    }
    // Replaces the hook while the connection runs.
    void setHook(Hook h)
    {
        std::lock_guard<std::mutex> g(m);
        hook = std::move(h);
    }
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    std::string bytes()
    {
        std::lock_guard<std::mutex> g(m);
        return data;
    }
    int count(int event)
    {
        int n = 0;
        for (int e : snapshot())
            n += e == event;
        return n;
    }
    bool ended() { return last == COMM_EVENT_ENDED || last == COMM_EVENT_OPEN_FAILED; }
};

// Collects the messages of the logging module while alive.
struct Traces {
    Traces();
    ~Traces();
    std::vector<std::string> all();
    bool has(const std::string &text);
    void clear();
};

// Starts the library for one test and shuts it afterwards.
class CommFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(comm_init(), 0); }
    void TearDown() override
    {
        comm_shut();
        log_reset();
    }
};

} // namespace comm_test
