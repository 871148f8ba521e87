/*
 * Passes a slot call straight on to the service's callStart.
 */
#include "servicestarter.h"

#include "servicebase_p.h"

ServiceStarter::ServiceStarter(ServiceBasePrivate *service)
    : m_service(service)
{}

void ServiceStarter::slotStart()
{
    m_service->callStart();
}
