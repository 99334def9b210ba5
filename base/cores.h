#pragma once
// The number of cores this process may run on (its CPU affinity, so a run
// pinned to some cores does not start more threads than it has), at least 1.
#include <sched.h>

#include <thread>

inline int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}
