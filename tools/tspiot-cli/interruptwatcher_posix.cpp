/*
 * Blocks SIGINT and SIGTERM and takes them one by one on a waiting thread, where the first becomes
 * a stop request and the next ends the process.
 */
#include "interruptwatcher.h"

#include "stopsource.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tspiotcli {

namespace {

sigset_t interruptSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

} // namespace

InterruptWatcher::InterruptWatcher(StopSource &stop)
    : m_stop(stop)
{
    const sigset_t signals = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_thread = std::thread([this, signals] {
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0 || m_leaving)
                return;
            if (m_stop.stopRequested())
                _exit(130);
            m_stop.requestStop();
        }
    });
}

InterruptWatcher::~InterruptWatcher()
{
    // Set before the signal is sent, so the woken thread returns instead of requesting a stop.
    m_leaving = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

} // namespace tspiotcli
