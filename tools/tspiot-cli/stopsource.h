#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tspiotcli {

class StopCallback;

// A request to stop (Ctrl+C, or a test), delivered to whatever is waiting at that moment.
class StopSource
{
public:
    StopSource() = default;
    StopSource(const StopSource &) = delete;
    StopSource &operator=(const StopSource &) = delete;

    // Thread-safe; only the first call runs the callbacks.
    void requestStop();
    bool stopRequested() const;

private:
    friend class StopCallback;

    mutable std::mutex m_mutex;
    bool m_stopped = false;
    std::vector<StopCallback *> m_callbacks;
};

// Runs a callback when its source is asked to stop, at once when that has already happened.
// The callback runs under the source's lock and must not call back into the source; once the
// destructor has returned it no longer runs.
class StopCallback
{
public:
    StopCallback(StopSource *source, std::function<void()> callback);
    ~StopCallback();

    StopCallback(const StopCallback &) = delete;
    StopCallback &operator=(const StopCallback &) = delete;

private:
    friend class StopSource;

    StopSource *m_source;
    std::function<void()> m_callback;
};

} // namespace tspiotcli
