#include "app/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Made once and kept for the life of the process, as the handlers are: a
// signal during the last teardown never writes into a closed (or reused)
// descriptor.
int pipeEnds[2] = {-1, -1};
bool caught[3] = {false, false, false};

void onSignal(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a request to quit.
    ssize_t written = ::write(pipeEnds[1], &byte, 1);
    (void)written;
    errno = saved;
}

} // namespace

bool QuitSignals::catchFromStart()
{
    if (pipeEnds[0] >= 0)
        return true;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeEnds[0] = pipeEnds[1] = -1;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        sigaddset(&action.sa_mask, s);
    // Calls that a signal interrupts go on where they can.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        // Whoever started the program chose to ignore it.
        struct sigaction atStart = {};
        if (sigaction(kSignals[i], nullptr, &atStart) == 0 && atStart.sa_handler == SIG_IGN)
            continue;
        caught[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
    return true;
}

bool QuitSignals::catches(int signalNumber)
{
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == signalNumber)
            return caught[i];
    return false;
}

QuitSignals::QuitSignals(QObject *parent) : QObject(parent)
{
    if (!catchFromStart())
        return;
    // What came before this object (from the start of the program on) is
    // this object's to take.
    m_notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readPipe);
}

// The handlers stay: a signal from here on waits in the pipe, unread.
QuitSignals::~QuitSignals() = default;

void QuitSignals::readPipe()
{
    unsigned char bytes[64];
    int first = 0;
    ssize_t n;
    while ((n = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && first == 0)
            first = bytes[0];
    if (first != 0)
        emit received(first);
}
