#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

#ifdef Q_OS_WIN
#include <windows.h>
#include <winsvc.h>
#endif

// The service control manager and the event log, reached only through one table of function
// pointers with the signatures of the advapi32 functions. On Windows the table is filled from
// advapi32 on first use; elsewhere it stays empty unless a test puts a fake service manager
// into it, so the framework behaves as on a Windows machine without the service functions.
namespace advapi {

#ifdef Q_OS_WIN
#define MERO_ADVAPI_CALL WINAPI
using Dword = DWORD;
using Word = WORD;
using Bool = BOOL;
using Byte = BYTE;
using WChar = wchar_t;
using ScHandle = SC_HANDLE;
using StatusHandle = SERVICE_STATUS_HANDLE;
using Handle = HANDLE;
using Sid = PSID;
using ServiceStatus = SERVICE_STATUS;
using ServiceTableEntry = SERVICE_TABLE_ENTRYW;
using ServiceConfig = QUERY_SERVICE_CONFIGW;
using ServiceDescription = SERVICE_DESCRIPTIONW;
using ServiceMainFunction = LPSERVICE_MAIN_FUNCTIONW;
using HandlerFunction = LPHANDLER_FUNCTION;
using ScAction = SC_ACTION;
using ServiceFailureActions = SERVICE_FAILURE_ACTIONSW;
using ServiceFailureActionsFlag = SERVICE_FAILURE_ACTIONS_FLAG;
using ServiceSidInfo = SERVICE_SID_INFO;
using ServiceRequiredPrivilegesInfo = SERVICE_REQUIRED_PRIVILEGES_INFOW;
using Status = LSTATUS;
using Key = HKEY;
using SecurityAttributes = SECURITY_ATTRIBUTES;
#else
// Only what the framework uses, laid out as the service manager's documented records are.
#define MERO_ADVAPI_CALL
using Dword = std::uint32_t;
using Word = std::uint16_t;
using Bool = int;
using Byte = std::uint8_t;
using WChar = char16_t;
struct ScHandleOpaque;
using ScHandle = ScHandleOpaque *;
struct StatusHandleOpaque;
using StatusHandle = StatusHandleOpaque *;
using Handle = void *;
using Sid = void *;

struct ServiceStatus
{
    Dword dwServiceType;
    Dword dwCurrentState;
    Dword dwControlsAccepted;
    Dword dwWin32ExitCode;
    Dword dwServiceSpecificExitCode;
    Dword dwCheckPoint;
    Dword dwWaitHint;
};

using ServiceMainFunction = void (*)(Dword argc, WChar **argv);
using HandlerFunction = void (*)(Dword control);

struct ServiceTableEntry
{
    WChar *lpServiceName;
    ServiceMainFunction lpServiceProc;
};

struct ServiceConfig
{
    Dword dwServiceType;
    Dword dwStartType;
    Dword dwErrorControl;
    WChar *lpBinaryPathName;
    WChar *lpLoadOrderGroup;
    Dword dwTagId;
    WChar *lpDependencies;
    WChar *lpServiceStartName;
    WChar *lpDisplayName;
};

struct ServiceDescription
{
    WChar *lpDescription;
};

struct ScAction
{
    Dword Type;
    Dword Delay;
};

struct ServiceFailureActions
{
    Dword dwResetPeriod;
    WChar *lpRebootMsg;
    WChar *lpCommand;
    Dword cActions;
    ScAction *lpsaActions;
};

struct ServiceFailureActionsFlag
{
    Bool fFailureActionsOnNonCrashFailures;
};

struct ServiceSidInfo
{
    Dword dwServiceSidType;
};

struct ServiceRequiredPrivilegesInfo
{
    // Names, each ended by a null, and an empty one after the last.
    WChar *pmszRequiredPrivileges;
};

using Status = std::int32_t;
struct KeyOpaque;
using Key = KeyOpaque *;
struct SecurityAttributes;
#endif

// Access rights.
constexpr Dword ManagerConnect = 0x1;
constexpr Dword ManagerCreateService = 0x2;
constexpr Dword ManagerAllAccess = 0xF003F;
constexpr Dword ServiceQueryConfig = 0x1;
constexpr Dword ServiceQueryStatus = 0x4;
constexpr Dword ServiceStart = 0x10;
constexpr Dword ServiceStop = 0x20;
constexpr Dword ServicePauseContinue = 0x40;
constexpr Dword ServiceUserDefinedControl = 0x100;
constexpr Dword ServiceAllAccess = 0xF01FF;
constexpr Dword DeleteAccess = 0x10000;

// Service types, start types and error control.
constexpr Dword Win32OwnProcess = 0x10;
constexpr Dword InteractiveProcess = 0x100;
constexpr Dword AutoStartType = 2;
constexpr Dword DemandStartType = 3;
constexpr Dword ErrorNormal = 1;
constexpr Dword ConfigDescription = 1;
constexpr Dword ConfigFailureActions = 2;
constexpr Dword ConfigFailureActionsFlag = 4;
constexpr Dword ConfigServiceSidInfo = 5;
constexpr Dword ConfigRequiredPrivilegesInfo = 6;
// The service's own SID in its token, as any other group's.
constexpr Dword ServiceSidTypeUnrestricted = 1;
// A failure action: restart the service.
#ifdef Q_OS_WIN
constexpr SC_ACTION_TYPE ActionRestart = SC_ACTION_RESTART;
#else
constexpr Dword ActionRestart = 1;
#endif

// Service states.
constexpr Dword StateStopped = 1;
constexpr Dword StateStartPending = 2;
constexpr Dword StateStopPending = 3;
constexpr Dword StateRunning = 4;
constexpr Dword StateContinuePending = 5;
constexpr Dword StatePausePending = 6;
constexpr Dword StatePaused = 7;

// Controls, and the controls a service accepts.
constexpr Dword ControlStop = 1;
constexpr Dword ControlPause = 2;
constexpr Dword ControlContinue = 3;
constexpr Dword ControlInterrogate = 4;
constexpr Dword ControlShutdown = 5;
constexpr Dword AcceptStop = 0x1;
constexpr Dword AcceptPauseContinue = 0x2;
constexpr Dword AcceptShutdown = 0x4;

// Event-log entry types.
constexpr Word EventSuccess = 0;
constexpr Word EventError = 1;
constexpr Word EventWarning = 2;
constexpr Word EventInformation = 4;

// System error codes the framework and its fake manager use.
constexpr Dword ErrorSuccess = 0;
constexpr Dword ErrorAccessDenied = 5;
constexpr Dword ErrorInvalidHandle = 6;
constexpr Dword ErrorFileNotFound = 2;
constexpr Dword ErrorInvalidParameter = 87;
constexpr Dword ErrorMoreData = 234;
constexpr Dword ErrorNoMoreItems = 259;
constexpr Dword ErrorInsufficientBuffer = 122;
constexpr Dword ErrorInvalidServiceControl = 1052;
constexpr Dword ErrorServiceRequestTimeout = 1053;
constexpr Dword ErrorServiceAlreadyRunning = 1056;
constexpr Dword ErrorServiceDoesNotExist = 1060;
constexpr Dword ErrorServiceCannotAcceptCtrl = 1061;
constexpr Dword ErrorServiceNotActive = 1062;
constexpr Dword ErrorFailedServiceControllerConnect = 1063;
constexpr Dword ErrorServiceExists = 1073;

// The registry: value types and access.
constexpr Dword RegExpandSz = 2;
constexpr Dword RegDword = 4;
constexpr Dword RegMultiSz = 7;
constexpr Dword KeyQueryValue = 0x1;
constexpr Dword KeySetValue = 0x2;
constexpr Dword KeyAllAccess = 0xF003F;

// What SetFileSecurityW sets: the access list, kept from inheriting its parent's.
constexpr Dword DaclSecurityInformation = 0x4;
constexpr Dword ProtectedDaclSecurityInformation = 0x80000000;
constexpr Dword SddlRevision1 = 1;

// HKEY_LOCAL_MACHINE.
inline Key localMachine()
{
    return reinterpret_cast<Key>(static_cast<std::intptr_t>(std::int32_t(0x80000002)));
}

struct Table
{
    ScHandle(MERO_ADVAPI_CALL *openSCManager)(const WChar *machineName, const WChar *databaseName,
                                              Dword desiredAccess) = nullptr;
    ScHandle(MERO_ADVAPI_CALL *createService)(
        ScHandle manager, const WChar *serviceName, const WChar *displayName, Dword desiredAccess,
        Dword serviceType, Dword startType, Dword errorControl, const WChar *binaryPathName,
        const WChar *loadOrderGroup, Dword *tagId, const WChar *dependencies,
        const WChar *serviceStartName, const WChar *password) = nullptr;
    ScHandle(MERO_ADVAPI_CALL *openService)(ScHandle manager, const WChar *serviceName,
                                            Dword desiredAccess) = nullptr;
    Bool(MERO_ADVAPI_CALL *deleteService)(ScHandle service) = nullptr;
    Bool(MERO_ADVAPI_CALL *closeServiceHandle)(ScHandle handle) = nullptr;
    Bool(MERO_ADVAPI_CALL *startService)(ScHandle service, Dword argc,
                                         const WChar **argv) = nullptr;
    Bool(MERO_ADVAPI_CALL *controlService)(ScHandle service, Dword control,
                                           ServiceStatus *status) = nullptr;
    Bool(MERO_ADVAPI_CALL *queryServiceStatus)(ScHandle service, ServiceStatus *status) = nullptr;
    Bool(MERO_ADVAPI_CALL *queryServiceConfig)(ScHandle service, ServiceConfig *config,
                                               Dword bufferSize, Dword *bytesNeeded) = nullptr;
    Bool(MERO_ADVAPI_CALL *queryServiceConfig2)(ScHandle service, Dword infoLevel, Byte *buffer,
                                                Dword bufferSize, Dword *bytesNeeded) = nullptr;
    Bool(MERO_ADVAPI_CALL *changeServiceConfig2)(ScHandle service, Dword infoLevel,
                                                 void *info) = nullptr;
    Bool(MERO_ADVAPI_CALL *startServiceCtrlDispatcher)(const ServiceTableEntry *table) = nullptr;
    StatusHandle(MERO_ADVAPI_CALL *registerServiceCtrlHandler)(const WChar *serviceName,
                                                               HandlerFunction handler) = nullptr;
    Bool(MERO_ADVAPI_CALL *setServiceStatus)(StatusHandle handle, ServiceStatus *status) = nullptr;
    Handle(MERO_ADVAPI_CALL *registerEventSource)(const WChar *serverName,
                                                  const WChar *sourceName) = nullptr;
    Bool(MERO_ADVAPI_CALL *reportEvent)(Handle eventLog, Word type, Word category, Dword eventId,
                                        Sid userSid, Word numStrings, Dword dataSize,
                                        const WChar **strings, void *rawData) = nullptr;
    Bool(MERO_ADVAPI_CALL *deregisterEventSource)(Handle eventLog) = nullptr;
    // The registry, for the event log's record of the service as an event source and for
    // Windows Error Reporting's settings of the service's crash dumps.
    Status(MERO_ADVAPI_CALL *regCreateKeyEx)(Key key, const WChar *subKey, Dword reserved,
                                             WChar *keyClass, Dword options, Dword desiredAccess,
                                             const SecurityAttributes *security, Key *result,
                                             Dword *disposition) = nullptr;
    Status(MERO_ADVAPI_CALL *regSetValueEx)(Key key, const WChar *valueName, Dword reserved,
                                            Dword type, const Byte *data, Dword dataSize) = nullptr;
    Status(MERO_ADVAPI_CALL *regDeleteKey)(Key key, const WChar *subKey) = nullptr;
    // The registry, for the service's settings under its key's Parameters.
    Status(MERO_ADVAPI_CALL *regOpenKeyEx)(Key key, const WChar *subKey, Dword options,
                                           Dword desiredAccess, Key *result) = nullptr;
    Status(MERO_ADVAPI_CALL *regEnumValue)(Key key, Dword index, WChar *valueName,
                                           Dword *valueNameSize, Dword *reserved, Dword *type,
                                           Byte *data, Dword *dataSize) = nullptr;
    Status(MERO_ADVAPI_CALL *regCloseKey)(Key key) = nullptr;
    // Security, for the access list of what the service keeps (its logs).
    Bool(MERO_ADVAPI_CALL *lookupAccountName)(const WChar *systemName, const WChar *accountName,
                                              Sid sid, Dword *sidSize, WChar *domainName,
                                              Dword *domainSize, Dword *use) = nullptr;
    Bool(MERO_ADVAPI_CALL *convertSidToStringSid)(Sid sid, WChar **text) = nullptr;
    Bool(MERO_ADVAPI_CALL *convertStringSecurityDescriptor)(const WChar *text, Dword revision,
                                                            void **descriptor,
                                                            Dword *size) = nullptr;
    Bool(MERO_ADVAPI_CALL *setFileSecurity)(const WChar *fileName, Dword information,
                                            void *descriptor) = nullptr;
    // kernel32's, for what the two conversions allocate.
    Handle(MERO_ADVAPI_CALL *localFree)(Handle memory) = nullptr;
};

// The process-wide table. Tests may replace its contents while no service code runs.
Table &table();

// Whether the service functions are available: the first call fills the table from advapi32 on
// Windows; the functions count as available exactly when OpenSCManagerW is there.
bool advapiReady();

// The calling thread's last system error. Off Windows a thread-local value that a fake manager
// sets, so the framework reads failures the same way on every system.
Dword lastError();
void setLastError(Dword code);

// The system's text for an error code.
QString errorText(Dword code);

inline const WChar *wide(const QString &text)
{
    return reinterpret_cast<const WChar *>(text.utf16());
}

inline QString fromWide(const WChar *text)
{
    return text ? QString::fromUtf16(reinterpret_cast<const ushort *>(text)) : QString();
}

} // namespace advapi
