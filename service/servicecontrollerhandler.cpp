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
        QCoreApplication::quit();
        break;
    case PauseEvent:
        m_service->callPause();
        break;
    case ResumeEvent:
        m_service->callResume();
        break;
    case StartEvent:
        m_service->callStart();
        break;
    default:
        if (type >= FirstCommandEvent && type <= LastCommandEvent)
            m_service->callProcessCommand(type - FirstCommandEvent);
        break;
    }
    // Only now, after the service's own operation, may the control handler go on.
    if (auto *handOver = dynamic_cast<HandOverEvent *>(event))
        m_state->controlHandled(handOver->token());
}
