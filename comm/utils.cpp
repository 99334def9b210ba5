/*
 * An empty buffering hook and a monotonic clock in milliseconds.
 */
#include "comm/utils.h"

#include <ctime>

void utils_unbuff(void)
{
}

long long utils_now_ms(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
