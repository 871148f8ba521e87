/*
 * Hands the thread to the service manager's dispatcher and, when that fails, records why in two
 * flags before waking whoever waits on argumentsReady. A successful dispatcher returns only after
 * the service has ended, and then nothing is released here.
 */
#include "handlerthread.h"

#include "advapi.h"
#include "servicebase.h"
#include "serviceentry.h"
#include "servicerunstate.h"

#include <vector>

// The state is borrowed, not owned, and must outlive the thread's run.
HandlerThread::HandlerThread(const QString &serviceName, ServiceRunState *state)
    : m_serviceName(serviceName)
    , m_state(state)
{}

void HandlerThread::run()
{
    // The dispatcher's table wants a writable name.
    std::vector<advapi::WChar> name(advapi::wide(m_serviceName),
                                    advapi::wide(m_serviceName) + m_serviceName.size() + 1);
    const advapi::ServiceTableEntry entries[] = {
        {name.data(), serviceentry::serviceMain},
        {nullptr, nullptr},
    };
    const bool ran = advapi::table().startServiceCtrlDispatcher(entries);
    if (ran)
        return;
    const advapi::Dword error = advapi::lastError();
    dispatcherRan = false;
    if (error == advapi::ErrorFailedServiceControllerConnect) {
        // Not started by the service manager: the main thread asks it to start the service.
        startedFromConsole = true;
    } else if (ServiceBase *service = ServiceBase::instance()) {
        service->logMessage(
            QStringLiteral("The Service failed to start [%1]").arg(advapi::errorText(error)),
            ServiceBase::Error);
    }
    // Released last, so that a thread woken by it finds both flags already set.
    m_state->argumentsReady.release();
}
