#pragma once

#include <atomic>
#include <thread>

namespace tspiotcli {

class StopSource;

// Turns Ctrl+C (and SIGTERM, or the console's close on Windows) into a stop request, so that a
// call in progress is cancelled and watch ends cleanly. A second one ends the process at once.
// Create it before anything else starts a thread: on POSIX it blocks those signals for every
// thread created afterwards and waits for them on a thread of its own.
class InterruptWatcher
{
public:
    explicit InterruptWatcher(StopSource &stop);
    ~InterruptWatcher();

    InterruptWatcher(const InterruptWatcher &) = delete;
    InterruptWatcher &operator=(const InterruptWatcher &) = delete;

private:
    StopSource &m_stop;
    std::atomic<bool> m_leaving{false};
    std::thread m_thread;
};

} // namespace tspiotcli
