/*
 * Registers a console control handler that turns the first Ctrl+C, Ctrl+Break or console close
 * into a stop request.
 */
#include "interruptwatcher.h"

#include "stopsource.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

namespace tspiotcli {

namespace {

std::atomic<StopSource *> watchedStop{nullptr};

BOOL WINAPI onConsoleControl(DWORD control)
{
    switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        StopSource *stop = watchedStop.load();
        if (!stop || stop->stopRequested())
            return FALSE; // the default handler ends the process
        stop->requestStop();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

InterruptWatcher::InterruptWatcher(StopSource &stop)
    : m_stop(stop)
{
    // The handler takes no argument of ours, so it finds the source through this global, which
    // must be set before registration.
    watchedStop = &m_stop;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptWatcher::~InterruptWatcher()
{
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    watchedStop = nullptr;
}
} // namespace tspiotcli
#endif
