#pragma once
// Small helpers of the communication library.

// Called when a log target is configured; output is flushed per message, so
// there is nothing to change.
void utils_unbuff(void);

// Milliseconds of a monotonic clock.
long long utils_now_ms(void);
