#pragma once
// Small helpers shared by the test executables.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace velox_test {

// Polls cond (processing Qt events when a QCoreApplication exists) until it
// holds or timeout passes. Returns the final value of cond. The timeout only
// catches hangs; tests never rely on timing.
bool waitFor(const std::function<bool()> &cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Folder of the small input files in tests/fixtures.
std::string fixturePath(const std::string &relative);

// Lower-case hex of n bytes, and the bytes of such a text.
std::string hexOf(const void *data, size_t n);
std::string unhexOf(const std::string &hex);

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port
// the system chooses, stored in *port; the descriptor, or -1.
int bindLoopback(int type, int *port);

} // namespace velox_test
