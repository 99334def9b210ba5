#pragma once
// Nesting counter around a short event-processing wait on the GUI thread;
// the device object holds back deliveries while such a wait runs.

class MXXWait
{
public:
    // Processes pending GUI-thread events for at most 100 ms, user input
    // excluded. The arguments are ignored. Returns 0.
    static int wait(int, int, int);
    static bool idleLoopActive();

    static int m_nest_depth;
};
