/*
 * Keeps a process-wide list of logging-module messages while a Traces object lives. The
 * constructor empties the list and installs collect as the redirect, and the destructor removes
 * the redirect. Every read or write of the list holds trace_lock.
 */
#include "comm_test_util.h"

namespace comm_test {

namespace {
std::mutex trace_lock;
std::vector<std::string> traces;

int collect(const char *level, int code, const char *text)
{
    std::lock_guard<std::mutex> g(trace_lock);
    // A null level is written as "-" and a zero code is left out. So level "BT", code 0 and text
    // "x" give "BT|x", while code 5 gives "BT|5|x".
    std::string line = std::string(level ? level : "-") + "|";
    if (code)
        line += std::to_string(code) + "|";
    traces.push_back(line + text);
    return 1;
}
} // namespace

Traces::Traces()
{
    clear();
    log_redirect(collect);
}

Traces::~Traces()
{
    log_redirect(nullptr);
}

std::vector<std::string> Traces::all()
{
    std::lock_guard<std::mutex> g(trace_lock);
    return traces;
}

bool Traces::has(const std::string &text)
{
    for (const std::string &t : all())
        if (t == text)
            return true;
    return false;
}

void Traces::clear()
{
    std::lock_guard<std::mutex> g(trace_lock);
    traces.clear();
}

} // namespace comm_test
