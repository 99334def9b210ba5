/*
 * Runs the emulator binary named by VELOX_EMULATOR as a child process with its standard output on
 * a pipe, and gathers that output as lines. A reader thread polls the pipe, splits each chunk at
 * newlines into m_lines under m_lock and wakes waiters on m_changed. waitLine blocks on that
 * condition, while linesWith and lineCount first call drain so that bytes already in the pipe are
 * split before they look. The constructor takes the port or pty path from the first line; stop
 * ends and reaps the child, after which the reader sees end of file and is joined.
 */
#include "tests/emulator/emulator_process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velox_test {

EmulatorProcess::EmulatorProcess(const std::vector<std::string> &args)
{
    const char *path = std::getenv("VELOX_EMULATOR");
    // Without the variable no child starts: m_port stays -1 and m_pty empty, so ok() is false.
    if (!path || !*path)
        return;
    int out[2];
    // O_CLOEXEC keeps the pipe's ends from being inherited across execv; dup2 below gives the
    // child a standard output without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    m_pid = ::fork();
    // In the child, standard output is pointed at the pipe; 127 becomes the exit status only if
    // execv fails.
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        ::execv(path, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end above, so the reader sees end of file once the child's copy
    // closes; on a failed fork the read end is closed too and the object stays not ok.
    if (m_pid < 0) {
        ::close(out[0]);
        return;
    }
    m_fd = out[0];
    m_reader = std::thread(&EmulatorProcess::readLoop, this, out[0]);
    // An empty prefix matches every line, so this takes the very first one, waiting up to the
    // default ten seconds; on time-out neither port nor pty is set.
    const std::string first = waitLine("", 0);
    // For "tcp 5000" the number is read from the text after the four-character prefix, giving port
    // 5000.
    if (first.rfind("tcp ", 0) == 0)
        m_port = std::atoi(first.c_str() + 4);
    else if (first.rfind("pty ", 0) == 0)
        m_pty = first.substr(4);
}

EmulatorProcess::~EmulatorProcess()
{
    stop();
}

void EmulatorProcess::stop()
{
    // Setting m_pid to -1 makes a second stop, such as the destructor's after an explicit call,
    // skip the kill and wait.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // The join relies on the reader leaving its loop on end of file or an error once the child is
    // gone.
    if (m_reader.joinable())
        m_reader.join();
}

void EmulatorProcess::readLoop(int fd)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Held across the read and the split, so drain cannot see zero pending bytes while data
        // has left the pipe but is not yet in m_lines.
        std::lock_guard<std::mutex> reading(m_read_lock);
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes is end of file: every copy of the write end is closed.
        if (n <= 0)
            break;
        partial.append(buf, size_t(n));
        size_t nl;
        // Bytes after the last newline stay in partial for the next chunk; text left without a
        // final newline is never added as a line.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            m_changed.notify_all();
        }
    }
    // m_fd becomes -1 under m_read_lock, so drain stops asking the descriptor once it is closed.
    std::lock_guard<std::mutex> reading(m_read_lock);
    ::close(fd);
    m_fd = -1;
}

std::string EmulatorProcess::waitLine(const std::string &prefix, size_t from, std::chrono::milliseconds timeout,
                                      size_t *index)
{
    std::unique_lock<std::mutex> g(m_lock);
    std::string found;
    // The predicate rescans from `from` on every wake-up; if no line matches before the time-out,
    // found stays empty.
    m_changed.wait_for(g, timeout, [&] {
        for (size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i].rfind(prefix, 0) == 0) {
                found = m_lines[i];
                if (index)
                    *index = i;
                return true;
            }
        return false;
    });
    return found;
}

void EmulatorProcess::drain() const
{
    // At most 2000 checks one millisecond apart, about two seconds; it returns early when nothing
    // is pending, the pipe is closed or ioctl fails.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> reading(m_read_lock);
            int pending = 0;
            if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &pending) != 0 || pending == 0)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> EmulatorProcess::linesWith(const std::string &prefix, size_t from) const
{
    drain();
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> r;
    for (size_t i = from; i < m_lines.size(); ++i)
        if (m_lines[i].rfind(prefix, 0) == 0)
            r.push_back(m_lines[i]);
    return r;
}

size_t EmulatorProcess::lineCount() const
{
    drain();
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines.size();
}

std::vector<std::string> EmulatorProcess::received(unsigned id, size_t from) const
{
    std::vector<std::string> r;
    // The trailing space keeps id 80 from matching lines of id 8001; a line without " data="
    // yields an empty string.
    for (const std::string &l : linesWith("rx " + std::to_string(id) + " ", from)) {
        const size_t at = l.find(" data=");
        r.push_back(at == std::string::npos ? std::string() : l.substr(at + 6));
    }
    return r;
}

std::vector<unsigned> EmulatorProcess::words(unsigned id, size_t from) const
{
    std::vector<unsigned> w;
    for (const std::string &l : linesWith("rx " + std::to_string(id) + " ", from))
        w.push_back(unsigned(std::stoul(l.substr(l.find("word=") + 5))));
    return w;
}

} // namespace velox_test
