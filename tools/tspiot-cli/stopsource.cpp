/*
 * Keeps a one-way stop flag and the registered callbacks under one mutex, so a callback cannot be
 * missed between registering and stopping.
 */
#include "stopsource.h"

#include <algorithm>

namespace tspiotcli {

void StopSource::requestStop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    m_stopped = true;
    for (StopCallback *callback : m_callbacks)
        callback->m_callback();
}

bool StopSource::stopRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

StopCallback::StopCallback(StopSource *source, std::function<void()> callback)
    : m_source(source)
    , m_callback(std::move(callback))
{
    if (!m_source)
        return;
    std::lock_guard<std::mutex> lock(m_source->m_mutex);
    if (m_source->m_stopped)
        m_callback();
    else
        m_source->m_callbacks.push_back(this);
}

StopCallback::~StopCallback()
{
    if (!m_source)
        return;
    // Waits here while requestStop() is running callbacks, so whatever the callback refers to must
    // outlive this object.
    std::lock_guard<std::mutex> lock(m_source->m_mutex);
    auto &callbacks = m_source->m_callbacks;
    callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), this), callbacks.end());
}

} // namespace tspiotcli
