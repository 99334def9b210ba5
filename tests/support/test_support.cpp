/*
 * Test helpers: polling a condition until a deadline while pumping Qt events, finding fixture
 * files under VELOX_FIXTURES or a default folder, binding a loopback socket to a system-chosen
 * port, and converting bytes to and from lower-case hex.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velox_test {

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

std::string fixturePath(const std::string &relative)
{
    const char *root = std::getenv("VELOX_FIXTURES");
    std::string base = root ? root : "tests/fixtures";
    return base + "/" + relative;
}

int bindLoopback(int type, int *port)
{
    *port = 0;
    // The zero port in the zeroed address makes bind pick a free port; getsockname then reads back
    // which one.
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

} // namespace velox_test

namespace velox_test {

std::string hexOf(const void *data, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i)
        s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

std::string unhexOf(const std::string &hex)
{
    std::string b;
    // A trailing odd character is ignored, so "a5f" gives one byte; a non-hex pair makes
    // std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(char(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

} // namespace velox_test
