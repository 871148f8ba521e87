#include "stopsignals.h"

#ifdef Q_OS_WIN

#include "log.h"
#include "logger.h"

#include <QMetaObject>
#include <QSemaphore>

#include <atomic>
#include <mutex>

#include <windows.h>

namespace {

// Guards the watcher against its destruction while a handler posts to it.
std::mutex watcherMutex;
StopSignals *watcher = nullptr;
std::atomic<bool> requested{false};
// Released on the owner's thread once a request has been handled.
QSemaphore handled;

// The system ends the process as soon as the handler of a close event returns, and at the
// latest after about five seconds; the stop must have run before that.
constexpr int kCloseWaitMs = 4500;

// Runs on a thread the system creates for the event.
BOOL WINAPI onConsoleControl(DWORD control)
{
    switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        // Log-off and shutdown reach services too; those are the service manager's business.
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        if (!watcher || requested.exchange(true))
            return FALSE; // the system's own handler ends the process
        emit watcher->stopAnnounced();
        QMetaObject::invokeMethod(watcher, "deliver", Qt::QueuedConnection);
    }
    if (control == CTRL_CLOSE_EVENT)
        handled.tryAcquire(1, kCloseWaitMs);
    return TRUE;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        if (watcher) {
            LOG_WARNING(Log::kCore) << "Stop signals are watched already";
            return;
        }
        watcher = this;
    }
    watching = SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
    if (!watching) {
        LOG_ERROR(Log::kCore) << "Cannot watch console events, error" << GetLastError();
        std::lock_guard<std::mutex> lock(watcherMutex);
        watcher = nullptr;
    }
}

StopSignals::~StopSignals()
{
    if (!watching)
        return;
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    {
        std::lock_guard<std::mutex> lock(watcherMutex);
        watcher = nullptr;
    }
    // A close event waiting for us goes on at once.
    handled.release();
}

void StopSignals::deliver()
{
    LOG_INFO(Log::kCore) << "Stop requested by console event";
    emit stopRequested();
    handled.release();
}

#endif
