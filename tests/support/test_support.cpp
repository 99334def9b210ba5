#include "test_support.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdlib>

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

} // namespace velox_test
