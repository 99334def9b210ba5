#pragma once
// Starts velox-unit-emulator (path in the environment variable
// VELOX_EMULATOR) as a child process and collects the lines it prints.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace velox_test {

class EmulatorProcess
{
public:
    // Starts the emulator with these arguments and waits for its first line
    // ("tcp PORT" or "pty PATH").
    explicit EmulatorProcess(const std::vector<std::string> &args);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess &) = delete;
    EmulatorProcess &operator=(const EmulatorProcess &) = delete;

    bool ok() const { return m_port > 0 || !m_pty.empty(); }
    int port() const { return m_port; }
    const std::string &ptyPath() const { return m_pty; }

    // The first line from index `from` on that starts with prefix; "" when
    // none came within the time-out. *index receives its index.
    std::string waitLine(const std::string &prefix, size_t from = 0,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t *index = nullptr);
    // Every line from index `from` on that starts with prefix.
    std::vector<std::string> linesWith(const std::string &prefix, size_t from = 0) const;
    size_t lineCount() const;
    // Data bytes (hex) of the "rx" lines of a command id, from index `from` on.
    std::vector<std::string> received(unsigned id, size_t from = 0) const;
    // The words of those frames.
    std::vector<unsigned> words(unsigned id, size_t from = 0) const;
    // Ends the emulator (SIGTERM) and waits for it.
    void stop();

private:
    void readLoop(int fd);

    pid_t m_pid = -1;
    int m_port = -1;
    std::string m_pty;
    // Waits (briefly) until every byte the emulator has written so far has
    // been read and split into lines. The emulator prints a frame's line
    // before it answers, so after a reply its line is already in the pipe.
    void drain() const;

    std::thread m_reader;
    mutable std::mutex m_lock;
    mutable std::mutex m_read_lock; // held while a chunk is read and split
    int m_fd = -1;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

} // namespace velox_test
