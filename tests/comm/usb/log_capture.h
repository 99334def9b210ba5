/*
 * Redirects the library's trace output into a process-wide list of lines while a LogCapture lives,
 * so tests can search what was logged. The list and its mutex are function-local statics shared by
 * every instance: the constructor clears the list and installs collect, and the destructor removes
 * the redirect but keeps the lines. Each entry is stored as "level: text", and a null level leaves
 * just ": text".
 */
#pragma once
// Collects what the communication library traces while a test runs.
#include "comm/log.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(lock());
        lines().clear();
        log_redirect(&LogCapture::collect);
    }
    ~LogCapture() { log_redirect(nullptr); }

    // True when one traced text contains part.
    bool has(const std::string &part) const {
        std::lock_guard<std::mutex> guard(lock());
        for (const std::string &l : lines())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(lock());
        std::string out;
        for (const std::string &l : lines())
            out += l;
        return out;
    }

private:
    static int collect(const char *level, int, const char *text) {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(std::string(level ? level : "") + ": " + text);
        return 1;
    }
    static std::mutex &lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
};
