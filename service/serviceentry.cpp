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
    // The manager waits for this function, and meanwhile delivers no other control: every
    // control is acknowledged here and done in the main thread, whatever that thread is busy
    // with. Only a stop waits for the main thread, and briefly (see stopAcknowledgeWaitMs).
    if (code == advapi::ControlStop || code == advapi::ControlShutdown) {
        // Releases what would hold the main thread up before the stop reaches it.
        if (ServiceBase *service = ServiceBase::instance())
            service->announceStop();
    }
    {
        QMutexLocker lock(&state->mutex);
        // Once the event loop has ended the service has stopped; a late control neither
        // reaches the main thread nor changes the state reported.
        if (!state->isAcceptingControls())
            return;
        switch (code) {
        case advapi::ControlStop:
        case advapi::ControlShutdown:
            if (!state->postStop(ServiceControllerHandler::StopEvent))
                break; // a stop under way already: only the report below
            state->beginPending(advapi::StateStopPending, ServiceRunState::defaultStopStepMs);
            state->waitForStopToRun(ServiceRunState::stopAcknowledgeWaitMs);
            return;
        case advapi::ControlPause:
            state->beginPending(advapi::StatePausePending, ServiceRunState::defaultPauseStepMs);
            state->post(ServiceControllerHandler::PauseEvent);
            return;
        case advapi::ControlContinue:
            state->beginPending(advapi::StateContinuePending, ServiceRunState::defaultPauseStepMs);
            state->post(ServiceControllerHandler::ResumeEvent);
            return;
        case StartupEvent:
            state->beginPending(advapi::StateStartPending, ServiceRunState::defaultStartStepMs);
            state->post(ServiceControllerHandler::StartEvent);
            return;
        default:
            if (code >= 128 && code <= 255)
                state->post(int(1000 + code));
            // Interrogate and unknown controls: only the report below.
            break;
        }
    }
    // The state as it stands, so that the manager's copy is current after any control.
    state->reportUnlessStopped();
}

} // namespace serviceentry
