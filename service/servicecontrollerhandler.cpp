/*
 * Does the main-thread half of each control: controlHandler has already reported a pending state
 * and posted an event, and here the matching operation runs before its outcome is recorded in the
 * run state. A stop also ends the event loop, after which runUnderServiceManager reports stopped.
 */
#include "servicecontrollerhandler.h"

#include "servicebase_p.h"
#include "servicerunstate.h"

#include <QCoreApplication>
#include <QEvent>

ServiceControllerHandler::ServiceControllerHandler(ServiceBasePrivate *service,
                                                   ServiceRunState *state)
    : m_service(service)
    , m_state(state)
{}

void ServiceControllerHandler::customEvent(QEvent *event)
{
    const int type = event->type();
    switch (type) {
    case StopEvent:
        m_service->callStop();
        m_state->stopRan();
        QCoreApplication::quit();
        break;
    case PauseEvent:
        m_service->callPause();
        m_state->settle(advapi::StatePausePending, advapi::StatePaused);
        break;
    case ResumeEvent:
        m_service->callResume();
        m_state->settle(advapi::StateContinuePending, advapi::StateRunning);
        break;
    case StartEvent:
        m_service->callStart();
        // Unless a stop came meanwhile, which goes on from here.
        m_state->settle(advapi::StateStartPending, advapi::StateRunning);
        break;
    default:
        // Control 133 arrives as event 1133 and becomes command 5. Events outside the range are
        // ignored.
        if (type >= FirstCommandEvent && type <= LastCommandEvent)
            m_service->callProcessCommand(type - FirstCommandEvent);
        break;
    }
}
