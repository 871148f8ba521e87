/*
 * Fills the caller's table of function pointers from advapi32 and kernel32, and wraps the Windows
 * last-error calls. An entry whose name is not found becomes null without stopping the rest. The
 * return value speaks for openSCManager alone, so a caller that needs another entry, as the folder
 * access code does, has to test that pointer itself.
 */
#include "advapi.h"

#ifdef Q_OS_WIN

#include <QLibrary>

namespace advapi {

namespace {
// Function is deduced from the table's field, so the cast gives the address exactly the type
// declared there; a wrong name yields null, but a wrong declaration goes unnoticed until the call.
template<typename Function>
void resolve(QLibrary &library, const char *name, Function &target)
{
    target = reinterpret_cast<Function>(library.resolve(name));
}
} // namespace

// Looks the service functions up by name, so that the program still starts where advapi32
// lacks them; the functions count as there exactly when OpenSCManagerW is.
bool loadAdvapi(Table &table)
{
    QLibrary library(QStringLiteral("advapi32"));
    resolve(library, "RegisterServiceCtrlHandlerW", table.registerServiceCtrlHandler);
    resolve(library, "SetServiceStatus", table.setServiceStatus);
    resolve(library, "ChangeServiceConfig2W", table.changeServiceConfig2);
    resolve(library, "CloseServiceHandle", table.closeServiceHandle);
    resolve(library, "CreateServiceW", table.createService);
    resolve(library, "OpenSCManagerW", table.openSCManager);
    resolve(library, "DeleteService", table.deleteService);
    resolve(library, "OpenServiceW", table.openService);
    resolve(library, "QueryServiceStatus", table.queryServiceStatus);
    resolve(library, "StartServiceCtrlDispatcherW", table.startServiceCtrlDispatcher);
    resolve(library, "StartServiceW", table.startService);
    resolve(library, "ControlService", table.controlService);
    resolve(library, "DeregisterEventSource", table.deregisterEventSource);
    resolve(library, "ReportEventW", table.reportEvent);
    resolve(library, "RegisterEventSourceW", table.registerEventSource);
    resolve(library, "QueryServiceConfigW", table.queryServiceConfig);
    resolve(library, "QueryServiceConfig2W", table.queryServiceConfig2);
    resolve(library, "RegCreateKeyExW", table.regCreateKeyEx);
    resolve(library, "RegSetValueExW", table.regSetValueEx);
    resolve(library, "RegDeleteKeyW", table.regDeleteKey);
    resolve(library, "RegCloseKey", table.regCloseKey);
    resolve(library, "RegOpenKeyExW", table.regOpenKeyEx);
    resolve(library, "RegEnumValueW", table.regEnumValue);
    resolve(library, "LookupAccountNameW", table.lookupAccountName);
    resolve(library, "ConvertSidToStringSidW", table.convertSidToStringSid);
    resolve(library, "ConvertStringSecurityDescriptorToSecurityDescriptorW",
            table.convertStringSecurityDescriptor);
    resolve(library, "SetFileSecurityW", table.setFileSecurity);
    // LocalFree is exported by kernel32, so it needs a library object of its own.
    QLibrary kernel(QStringLiteral("kernel32"));
    resolve(kernel, "LocalFree", table.localFree);
    // The library stays loaded: QLibrary keeps it until the process ends unless unloaded.
    return table.openSCManager != nullptr;
}

// The code is kept per thread and later system calls may overwrite it, so read it directly after
// the failing call and before any clean-up.
Dword lastError()
{
    return ::GetLastError();
}

void setLastError(Dword code)
{
    ::SetLastError(code);
}

QString errorText(Dword code)
{
    return qt_error_string(int(code));
}

} // namespace advapi

#endif // Q_OS_WIN
