#include "servicerunstate.h"

#include "servicecontrollerhandler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace {
std::atomic<ServiceRunState *> processRunState{nullptr};
}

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

ServiceRunState *ServiceRunState::current()
{
    return processRunState.load();
}

void ServiceRunState::setCurrent(ServiceRunState *state)
{
    processRunState.store(state);
}

void ServiceRunState::setState(advapi::Dword state)
{
    if (!advapi::advapiReady())
        return;
    QMutexLocker lock(&m_statusMutex);
    m_status.dwCurrentState = state;
    report();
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

void ServiceRunState::setExitCode(advapi::Dword exitCode)
{
    QMutexLocker lock(&m_statusMutex);
    m_status.dwWin32ExitCode = exitCode;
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

void ServiceRunState::report()
{
    // A copy, so that the manager never sees the record while this thread changes it.
    advapi::ServiceStatus status = m_status;
    advapi::table().setServiceStatus(m_statusHandle, &status);
}

bool ServiceRunState::handOver(int eventType)
{
    if (!m_accepting || !m_handler)
        return false;
    const quint64 token = ++m_lastToken;
    m_pending.insert(token);
    QCoreApplication::postEvent(m_handler, new HandOverEvent(eventType, token));
    while (m_pending.contains(token) && m_accepting)
        condition.wait(&mutex);
    // Released by the end of the loop, the control may never be handled; its token must not
    // stay behind.
    return !m_pending.remove(token);
}

void ServiceRunState::controlHandled(quint64 token)
{
    QMutexLocker lock(&mutex);
    m_pending.remove(token);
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
    condition.wakeAll();
}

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
        if (!condition.wait(&mutex, deadline))
            return m_handlersRunning == 0;
    }
    return true;
}
