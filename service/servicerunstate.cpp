/*
 * Keeps the status record that goes to the service manager and passes control events to the main
 * thread. State changes edit the record under m_statusMutex and send it through report(), while a
 * progress thread raises the check point of a pending state until its step's deadline. Control
 * posting uses a separate lock, mutex, with one condition shared by those waiting for the stop to
 * run and those waiting for handlers to leave. At the run's end, stopAcceptingControls comes
 * before waitForHandlers.
 */
#include "servicerunstate.h"

#include "servicecontrollerhandler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>

namespace {
// Atomic because several threads may read it; the pointer is not owned, and nothing here deletes
// the object.
std::atomic<ServiceRunState *> processRunState{nullptr};

// The manager's code for "the service ended with a code of its own", which it then shows
// beside that code.
constexpr advapi::Dword errorServiceSpecificError = 1066;
} // namespace

ServiceRunState::ServiceRunState(advapi::Dword acceptedControls)
{
    m_status.dwServiceType = advapi::Win32OwnProcess | advapi::InteractiveProcess;
    m_status.dwCurrentState = advapi::StateStopped;
    m_status.dwControlsAccepted = acceptedControls;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
}

ServiceRunState::~ServiceRunState()
{
    // Destroying a std::thread that is still joinable ends the process, so the loop is joined
    // first.
    stopProgress();
}

ServiceRunState *ServiceRunState::current()
{
    return processRunState.load();
}

void ServiceRunState::setCurrent(ServiceRunState *state)
{
    processRunState.store(state);
}

bool ServiceRunState::isPending(advapi::Dword state)
{
    return state == advapi::StateStartPending || state == advapi::StateStopPending ||
           state == advapi::StatePausePending || state == advapi::StateContinuePending;
}

void ServiceRunState::setState(advapi::Dword state)
{
    if (!advapi::advapiReady())
        return;
    QMutexLocker lock(&m_statusMutex);
    storeSettled(state);
}

void ServiceRunState::storeSettled(advapi::Dword state)
{
    m_status.dwCurrentState = state;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    report();
}

// Called with m_statusMutex held; changes the record but leaves the report to the caller. A step
// of 200 ms is raised to 1000, so the hint is never shorter than the progress interval.
void ServiceRunState::startStep(int stepMs)
{
    stepMs = std::max(stepMs, progressIntervalMs);
    m_stepDeadline = Clock::now() + std::chrono::milliseconds(stepMs);
    ++m_status.dwCheckPoint;
    m_status.dwWaitHint = advapi::Dword(stepMs);
}

void ServiceRunState::beginPending(advapi::Dword state, int stepMs)
{
    if (!advapi::advapiReady())
        return;
    QMutexLocker lock(&m_statusMutex);
    m_status.dwCurrentState = state;
    // startStep raises this to 1, so every pending state begins its count afresh.
    m_status.dwCheckPoint = 0;
    startStep(stepMs);
    report();
}

void ServiceRunState::reportProgress(int stepMs)
{
    if (!advapi::advapiReady())
        return;
    QMutexLocker lock(&m_statusMutex);
    if (!isPending(m_status.dwCurrentState))
        return;
    startStep(stepMs);
    report();
}

bool ServiceRunState::settle(advapi::Dword pending, advapi::Dword settled)
{
    if (!advapi::advapiReady())
        return false;
    QMutexLocker lock(&m_statusMutex);
    // Comparison and change happen under one lock, so no other state can slip in between.
    if (m_status.dwCurrentState != pending)
        return false;
    storeSettled(settled);
    return true;
}

void ServiceRunState::reportUnlessStopped()
{
    if (!advapi::advapiReady())
        return;
    QMutexLocker lock(&m_statusMutex);
    if (m_status.dwCurrentState != advapi::StateStopped)
        report();
}

void ServiceRunState::setAcceptedControls(advapi::Dword controls)
{
    QMutexLocker lock(&m_statusMutex);
    m_status.dwControlsAccepted = controls;
    if (advapi::advapiReady())
        report();
}

// Only stores the result; it goes out with the next report, so it must be set before the stopped
// state is. An exit code of 3 is stored as 1066 with 3 beside it.
void ServiceRunState::setExitCode(int exitCode)
{
    QMutexLocker lock(&m_statusMutex);
    m_status.dwWin32ExitCode = exitCode == 0 ? 0 : errorServiceSpecificError;
    m_status.dwServiceSpecificExitCode = advapi::Dword(exitCode);
}

void ServiceRunState::setStatusHandle(advapi::StatusHandle handle)
{
    QMutexLocker lock(&m_statusMutex);
    m_statusHandle = handle;
}

advapi::Dword ServiceRunState::currentState() const
{
    QMutexLocker lock(&m_statusMutex);
    return m_status.dwCurrentState;
}

advapi::ServiceStatus ServiceRunState::status() const
{
    QMutexLocker lock(&m_statusMutex);
    return m_status;
}

// Called with m_statusMutex held, which keeps reports in the order of the changes.
void ServiceRunState::report()
{
    // Nothing goes out before the handler is registered: the manager knows no status then.
    if (!m_statusHandle)
        return;
    // A copy, so that the manager never sees the record while this thread changes it.
    advapi::ServiceStatus status = m_status;
    // While the start is under way no control is taken: the manager holds them back until the
    // service runs, as a service that takes a stop during its start may crash.
    if (status.dwCurrentState == advapi::StateStartPending)
        status.dwControlsAccepted = 0;
    // Only the copy had its controls cleared, so the first report after the start carries the
    // accepted controls again.
    advapi::table().setServiceStatus(m_statusHandle, &status);
}

void ServiceRunState::startProgress()
{
    std::lock_guard<std::mutex> lock(m_progressMutex);
    if (m_progressThread.joinable())
        return;
    m_progressEnds = false;
    m_progressThread = std::thread([this] { progressLoop(); });
}

void ServiceRunState::stopProgress()
{
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        m_progressEnds = true;
    }
    // The lock is released before the join: the loop needs m_progressMutex to wake and see the
    // flag.
    m_progressWake.notify_all();
    if (m_progressThread.joinable())
        m_progressThread.join();
}

// Takes m_progressMutex first and m_statusMutex inside it; code holding m_statusMutex must not
// take m_progressMutex, or the two could deadlock.
void ServiceRunState::progressLoop()
{
    std::unique_lock<std::mutex> lock(m_progressMutex);
    for (;;) {
        // The wait gives up the lock while it sleeps; the predicate ends it early at a stop and
        // ignores spurious wakes.
        m_progressWake.wait_for(lock, std::chrono::milliseconds(progressIntervalMs),
                                [this] { return m_progressEnds; });
        if (m_progressEnds)
            return;
        QMutexLocker statusLock(&m_statusMutex);
        if (!isPending(m_status.dwCurrentState))
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_stepDeadline - Clock::now());
        // Past its bound the step has overrun: no more progress, so that the manager sees a
        // service that hangs for what it is once the last wait hint has passed.
        if (left.count() <= 0)
            continue;
        ++m_status.dwCheckPoint;
        // With a 30000 ms step, about 29000 is left after the first second and becomes the hint;
        // with 400 left the hint stays at 1000.
        m_status.dwWaitHint = advapi::Dword(std::max<long long>(left.count(), progressIntervalMs));
        report();
    }
}

bool ServiceRunState::post(int eventType)
{
    if (!m_accepting || !m_handler)
        return false;
    // The event queue owns the event from here on and deletes it after delivery.
    QCoreApplication::postEvent(m_handler, new QEvent(QEvent::Type(eventType)));
    return true;
}

bool ServiceRunState::postStop(int eventType)
{
    if (m_stopPosted)
        return false;
    // Remembered only if the post succeeded, so a stop refused before controls are accepted can be
    // posted later.
    m_stopPosted = post(eventType);
    return m_stopPosted;
}

bool ServiceRunState::waitForStopToRun(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The wait releases mutex, which stopRan needs. The condition is also woken for other reasons,
    // so the flags are checked each time against the one deadline.
    while (!m_stopRan && m_accepting) {
        if (!condition.wait(&mutex, deadline))
            break;
    }
    return m_stopRan;
}

void ServiceRunState::stopRan()
{
    QMutexLocker lock(&mutex);
    m_stopRan = true;
    condition.wakeAll();
}

void ServiceRunState::startAcceptingControls(ServiceControllerHandler *handler)
{
    QMutexLocker lock(&mutex);
    m_handler = handler;
    m_accepting = true;
}

void ServiceRunState::stopAcceptingControls()
{
    QMutexLocker lock(&mutex);
    m_accepting = false;
    // Wakes a handler waiting for the stop, which would otherwise sit out its whole timeout.
    condition.wakeAll();
}

// Hands the pointer over once: later calls get null, and post refuses from then on.
ServiceControllerHandler *ServiceRunState::takeHandler()
{
    QMutexLocker lock(&mutex);
    ServiceControllerHandler *handler = m_handler;
    m_handler = nullptr;
    return handler;
}

void ServiceRunState::enterHandler()
{
    QMutexLocker lock(&mutex);
    ++m_handlersRunning;
}

void ServiceRunState::leaveHandler()
{
    QMutexLocker lock(&mutex);
    --m_handlersRunning;
    condition.wakeAll();
}

bool ServiceRunState::waitForHandlers(int timeoutMs)
{
    QMutexLocker lock(&mutex);
    QDeadlineTimer deadline(timeoutMs);
    while (m_handlersRunning > 0) {
        // On a timeout the count is read once more, as the last handler may have left just then.
        if (!condition.wait(&mutex, deadline))
            return m_handlersRunning == 0;
    }
    return true;
}
