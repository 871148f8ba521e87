#include "serviceentry.h"

#include "servicebase.h"
#include "servicecontrollerhandler.h"
#include "servicerunstate.h"

namespace serviceentry {

void MERO_ADVAPI_CALL serviceMain(advapi::Dword argc, advapi::WChar **argv)
{
    ServiceRunState *state = ServiceRunState::current();
    ServiceBase *service = ServiceBase::instance();
    if (!state || !service)
        return;
    for (advapi::Dword i = 0; i < argc; ++i)
        state->serviceArgs.append(advapi::fromWide(argv[i]));
    state->argumentsReady.release();
    state->applicationReady.acquire();
    // Without an application object nothing could handle a control.
    if (!state->applicationCreated)
        return;
    const advapi::StatusHandle handle = advapi::table().registerServiceCtrlHandler(
        advapi::wide(service->serviceName()), controlHandler);
    if (!handle)
        return;
    state->setStatusHandle(handle);
    controlHandler(StartupEvent);
}

namespace {
// Marks the handler's run from its first step to its last report.
class HandlerScope
{
public:
    explicit HandlerScope(ServiceRunState *state)
        : m_state(state)
    {
        m_state->enterHandler();
    }
    ~HandlerScope() { m_state->leaveHandler(); }

    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    ServiceRunState *const m_state;
};
} // namespace

void MERO_ADVAPI_CALL controlHandler(advapi::Dword code)
{
    ServiceRunState *state = ServiceRunState::current();
    if (!state)
        return;
    const HandlerScope scope(state);
    // Before the wait for the main thread, which may be busy with work the stop releases.
    if (code == advapi::ControlStop || code == advapi::ControlShutdown) {
        if (ServiceBase *service = ServiceBase::instance())
            service->announceStop();
    }
    {
        QMutexLocker lock(&state->mutex);
        // Once the event loop has ended the service has stopped; a late control neither
        // waits for the main thread nor changes the state reported.
        if (!state->isAcceptingControls())
            return;
        switch (code) {
        case advapi::ControlStop:
            state->setState(advapi::StateStopPending);
            state->handOver(ServiceControllerHandler::StopEvent);
            break;
        case advapi::ControlPause:
            state->setState(advapi::StatePausePending);
            if (state->handOver(ServiceControllerHandler::PauseEvent))
                state->setState(advapi::StatePaused);
            break;
        case advapi::ControlContinue:
            state->setState(advapi::StateContinuePending);
            if (state->handOver(ServiceControllerHandler::ResumeEvent))
                state->setState(advapi::StateRunning);
            break;
        case advapi::ControlShutdown:
            state->handOver(ServiceControllerHandler::StopEvent);
            break;
        case StartupEvent:
            state->setState(advapi::StateStartPending);
            if (state->handOver(ServiceControllerHandler::StartEvent))
                state->setState(advapi::StateRunning);
            break;
        default:
            if (code >= 128 && code <= 255)
                state->handOver(int(1000 + code));
            // Interrogate and unknown controls: only the report below.
            break;
        }
    }
    state->reportUnlessStopped();
}

} // namespace serviceentry
