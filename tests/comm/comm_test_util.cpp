#include "comm_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace comm_test {

namespace {
std::mutex trace_lock;
std::vector<std::string> traces;

int collect(const char *level, int code, const char *text)
{
    std::lock_guard<std::mutex> g(trace_lock);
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

int bind_loopback(int type, int *port)
{
    *port = 0;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

} // namespace comm_test
