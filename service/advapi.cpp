/*
 * Holds the one table of service functions that the process calls through, and answers whether it
 * can be used. Callers ask advapiReady() first, since the entries of table() start out null and
 * calling one would crash. Off Windows it also keeps an error code per thread and turns codes into
 * fixed English texts.
 */
#include "advapi.h"

namespace advapi {

#ifdef Q_OS_WIN
bool loadAdvapi(Table &table); // advapiloader_win.cpp
#else
namespace {
// Starts as ErrorSuccess in each thread, so a failure must be read on the thread that set it.
// Reading does not clear it.
thread_local Dword threadLastError = ErrorSuccess;
}
#endif

Table &table()
{
    // Built on the first call, which C++11 makes thread-safe; later changes to the entries are not
    // locked.
    static Table functions;
    return functions;
}

bool advapiReady()
{
    Table &functions = table();
    // A table already filled, by a test's fake too, is kept and not loaded over.
    if (functions.openSCManager)
        return true;
#ifdef Q_OS_WIN
    return loadAdvapi(functions);
#else
    return false;
#endif
}

#ifndef Q_OS_WIN
Dword lastError()
{
    return threadLastError;
}

void setLastError(Dword code)
{
    threadLastError = code;
}

QString errorText(Dword code)
{
    // The few codes the service manager gives; anything else by number.
    switch (code) {
    case ErrorSuccess:
        return QStringLiteral("The operation completed successfully.");
    case ErrorAccessDenied:
        return QStringLiteral("Access is denied.");
    case ErrorInvalidHandle:
        return QStringLiteral("The handle is invalid.");
    case ErrorInvalidParameter:
        return QStringLiteral("The parameter is incorrect.");
    case ErrorInsufficientBuffer:
        return QStringLiteral("The data area passed to a system call is too small.");
    case ErrorInvalidServiceControl:
        return QStringLiteral("The requested control is not valid for this service.");
    case ErrorServiceRequestTimeout:
        return QStringLiteral(
            "The service did not respond to the start or control request in a timely fashion.");
    case ErrorServiceAlreadyRunning:
        return QStringLiteral("An instance of the service is already running.");
    case ErrorServiceDoesNotExist:
        return QStringLiteral("The specified service does not exist as an installed service.");
    case ErrorServiceCannotAcceptCtrl:
        return QStringLiteral("The service cannot accept control messages at this time.");
    case ErrorServiceNotActive:
        return QStringLiteral("The service has not been started.");
    case ErrorFailedServiceControllerConnect:
        return QStringLiteral("The service process could not connect to the service controller.");
    case ErrorServiceExists:
        return QStringLiteral("The specified service already exists.");
    default:
        // ErrorFileNotFound, for one, has no case above and gives "System error 2."
        return QStringLiteral("System error %1.").arg(code);
    }
}
#endif

} // namespace advapi
