#pragma once

#include "advapi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// An in-process stand-in for the service control manager and the event log. While it exists
// it fills the framework's function table; it keeps installed services, answers queries and
// controls, and, for a process "started by the manager", runs the service entry on a thread of
// its own and calls the registered control handler on the dispatcher's thread, as the real one
// does. Every status report and event-log entry is recorded. One at a time.
class FakeServiceManager
{
public:
    struct Service
    {
        QString name;
        QString displayName;
        QString binaryPath;
        QString account;
        QString password;
        QString description;
        advapi::Dword serviceType = advapi::Win32OwnProcess;
        advapi::Dword startType = advapi::DemandStartType;
        advapi::Dword errorControl = advapi::ErrorNormal;
        advapi::Dword state = advapi::StateStopped;
        advapi::Dword controlsAccepted = advapi::AcceptStop;
        // For a service that does not run in this process: after a stop control, how many
        // status queries it takes to reach stopped (0: at once; -1: never).
        int stopAfterQueries = 0;
        // What it reports while stop pending: its wait hint, and whether the check point
        // rises with every query (it stays at 1 otherwise).
        advapi::Dword stopWaitHint = 0;
        bool stopProgresses = false;
        // Deleted already, waiting for its last handle: a second deletion fails.
        bool markedForDelete = false;
        // Failure actions as (type, delay in ms), set through ChangeServiceConfig2.
        std::vector<std::pair<advapi::Dword, advapi::Dword>> failureActions;
        advapi::Dword failureResetPeriod = 0;
        bool actionsOnNonCrashFailures = false;
        // The privileges its token keeps, and its SID type, set through ChangeServiceConfig2.
        QStringList requiredPrivileges;
        advapi::Dword serviceSidType = 0;
        // What the controller side did to it.
        std::vector<advapi::Dword> controls;
        QStringList startArguments;
        int startCount = 0;
        int statusQueries = 0;
    };

    struct EventEntry
    {
        QString source;
        advapi::Word type = 0;
        advapi::Word category = 0;
        advapi::Dword id = 0;
        QStringList strings;
        QByteArray data;
    };

    struct RegistryValue
    {
        advapi::Dword type = 0;
        QByteArray data;
    };
    // Keys under HKEY_LOCAL_MACHINE by path, each with its values by name.
    using Registry = std::map<QString, std::map<QString, RegistryValue>>;

    struct OpenCall
    {
        QString service; // empty for the manager itself
        advapi::Dword access = 0;
    };

    FakeServiceManager();
    ~FakeServiceManager();

    FakeServiceManager(const FakeServiceManager &) = delete;
    FakeServiceManager &operator=(const FakeServiceManager &) = delete;

    void addService(const Service &service);
    bool hasService(const QString &name) const;
    Service service(const QString &name) const;

    // The next dispatcher call acts as in a process the manager started with these start
    // arguments (the service name is put first). Otherwise the dispatcher fails with 1063, as
    // in a process started from a console, or with the error set here.
    void setStartedByManager(const QStringList &startArguments = QStringList());
    void setDispatcherError(advapi::Dword error);
    void setHandlerRegistrationFails(bool fails);
    // Every service creation fails with this error (0: creations succeed).
    void setCreateServiceError(advapi::Dword error);
    // ChangeServiceConfig2 at this level fails with this error, as Wine's refuses the failure
    // actions' flag (0: it succeeds).
    void setConfigError(advapi::Dword level, advapi::Dword error);
    // Creating registry keys fails with this status (0: it succeeds): the key at this path, or
    // every key.
    void setRegistryError(advapi::Status status, const QString &key = QString());
    Registry registry() const;
    // Puts a value into the registry, creating its key.
    void setRegistryValue(const QString &key, const QString &name, advapi::Dword type,
                          const QByteArray &data);
    // Accounts the account database knows, by name (as given to LookupAccountNameW), with the
    // text of their SIDs.
    void addAccount(const QString &name, const QString &sid);
    // The access lists set on files and folders, in the security descriptor language, by the
    // path given, with the information flags each was set with.
    std::map<QString, std::pair<QString, advapi::Dword>> fileSecurity() const;
    // Setting a file's security fails with this error (0: it succeeds).
    void setFileSecurityError(advapi::Dword error);
    // What LocalFree has yet to release of what the conversions allocated.
    int unreleasedAllocations() const;

    // Waits (bounded, generously) until the service entry has tried to register its control
    // handler.
    bool waitForRegistrationAttempt();
    // Lets the dispatcher return although the service never reported stopped.
    void endDispatcher();
    // Waits (bounded, generously) until a status report with this state has been recorded.
    bool waitForState(advapi::Dword state);
    // Waits (bounded, generously) until the newest status report satisfies the condition.
    bool waitForLastReport(const std::function<bool(const advapi::ServiceStatus &)> &condition);
    // Sends a control to the service running in this process, as the manager does: on the
    // dispatcher's thread, returning once the control handler has returned. Controls the
    // service does not accept are refused as the manager refuses them.
    bool sendControl(advapi::Dword control);

    std::vector<advapi::ServiceStatus> reports() const;
    std::vector<advapi::Dword> reportedStates() const;
    std::vector<EventEntry> events() const;
    std::vector<OpenCall> opens() const;
    int openHandles() const;
    bool dispatcherReturned() const;

private:
    struct Handle;

    static FakeServiceManager *instance();
    Handle *newHandle(int kind, advapi::Dword access, const QString &name);
    Handle *validHandle(void *handle, int kind);
    void runDispatcher(const QString &name, advapi::ServiceMainFunction entry);
    bool controlInProcess(std::unique_lock<std::mutex> &lock, advapi::Dword control,
                          advapi::ServiceStatus *status);
    advapi::ServiceStatus statusOf(const Service &service) const;
    // Called with the mutex held.
    advapi::WChar *allocateText(const QString &text);
    static void fillConfig(const Service &service, advapi::ServiceConfig *config,
                           advapi::Dword size, advapi::Dword *needed, bool &fits);

    // The table's functions.
    static advapi::ScHandle MERO_ADVAPI_CALL openSCManager(const advapi::WChar *,
                                                           const advapi::WChar *, advapi::Dword);
    static advapi::ScHandle MERO_ADVAPI_CALL createService(
        advapi::ScHandle, const advapi::WChar *, const advapi::WChar *, advapi::Dword,
        advapi::Dword, advapi::Dword, advapi::Dword, const advapi::WChar *, const advapi::WChar *,
        advapi::Dword *, const advapi::WChar *, const advapi::WChar *, const advapi::WChar *);
    static advapi::ScHandle MERO_ADVAPI_CALL openService(advapi::ScHandle, const advapi::WChar *,
                                                         advapi::Dword);
    static advapi::Bool MERO_ADVAPI_CALL deleteService(advapi::ScHandle);
    static advapi::Bool MERO_ADVAPI_CALL closeServiceHandle(advapi::ScHandle);
    static advapi::Bool MERO_ADVAPI_CALL startService(advapi::ScHandle, advapi::Dword,
                                                      const advapi::WChar **);
    static advapi::Bool MERO_ADVAPI_CALL controlService(advapi::ScHandle, advapi::Dword,
                                                        advapi::ServiceStatus *);
    static advapi::Bool MERO_ADVAPI_CALL queryServiceStatus(advapi::ScHandle,
                                                            advapi::ServiceStatus *);
    static advapi::Bool MERO_ADVAPI_CALL queryServiceConfig(advapi::ScHandle,
                                                            advapi::ServiceConfig *, advapi::Dword,
                                                            advapi::Dword *);
    static advapi::Bool MERO_ADVAPI_CALL queryServiceConfig2(advapi::ScHandle, advapi::Dword,
                                                             advapi::Byte *, advapi::Dword,
                                                             advapi::Dword *);
    static advapi::Bool MERO_ADVAPI_CALL changeServiceConfig2(advapi::ScHandle, advapi::Dword,
                                                              void *);
    static advapi::Bool MERO_ADVAPI_CALL
    startServiceCtrlDispatcher(const advapi::ServiceTableEntry *);
    static advapi::StatusHandle MERO_ADVAPI_CALL
    registerServiceCtrlHandler(const advapi::WChar *, advapi::HandlerFunction);
    static advapi::Bool MERO_ADVAPI_CALL setServiceStatus(advapi::StatusHandle,
                                                          advapi::ServiceStatus *);
    static advapi::Handle MERO_ADVAPI_CALL registerEventSource(const advapi::WChar *,
                                                               const advapi::WChar *);
    static advapi::Bool MERO_ADVAPI_CALL reportEvent(advapi::Handle, advapi::Word, advapi::Word,
                                                     advapi::Dword, advapi::Sid, advapi::Word,
                                                     advapi::Dword, const advapi::WChar **, void *);
    static advapi::Bool MERO_ADVAPI_CALL deregisterEventSource(advapi::Handle);
    static advapi::Status MERO_ADVAPI_CALL regCreateKeyEx(advapi::Key, const advapi::WChar *,
                                                          advapi::Dword, advapi::WChar *,
                                                          advapi::Dword, advapi::Dword,
                                                          const advapi::SecurityAttributes *,
                                                          advapi::Key *, advapi::Dword *);
    static advapi::Status MERO_ADVAPI_CALL regSetValueEx(advapi::Key, const advapi::WChar *,
                                                         advapi::Dword, advapi::Dword,
                                                         const advapi::Byte *, advapi::Dword);
    static advapi::Status MERO_ADVAPI_CALL regDeleteKey(advapi::Key, const advapi::WChar *);
    static advapi::Status MERO_ADVAPI_CALL regCloseKey(advapi::Key);
    static advapi::Status MERO_ADVAPI_CALL regOpenKeyEx(advapi::Key, const advapi::WChar *,
                                                        advapi::Dword, advapi::Dword,
                                                        advapi::Key *);
    static advapi::Status MERO_ADVAPI_CALL regEnumValue(advapi::Key, advapi::Dword, advapi::WChar *,
                                                        advapi::Dword *, advapi::Dword *,
                                                        advapi::Dword *, advapi::Byte *,
                                                        advapi::Dword *);
    static advapi::Bool MERO_ADVAPI_CALL lookupAccountName(const advapi::WChar *,
                                                           const advapi::WChar *, advapi::Sid,
                                                           advapi::Dword *, advapi::WChar *,
                                                           advapi::Dword *, advapi::Dword *);
    static advapi::Bool MERO_ADVAPI_CALL convertSidToStringSid(advapi::Sid, advapi::WChar **);
    static advapi::Bool MERO_ADVAPI_CALL convertStringSecurityDescriptor(const advapi::WChar *,
                                                                         advapi::Dword, void **,
                                                                         advapi::Dword *);
    static advapi::Bool MERO_ADVAPI_CALL setFileSecurity(const advapi::WChar *, advapi::Dword,
                                                         void *);
    static advapi::Handle MERO_ADVAPI_CALL localFree(advapi::Handle);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<QString, Service> m_services;
    std::set<Handle *> m_handles;
    std::vector<advapi::ServiceStatus> m_reports;
    std::vector<EventEntry> m_events;
    std::vector<OpenCall> m_opens;

    bool m_startedByManager = false;
    QStringList m_startArguments;
    advapi::Dword m_dispatcherError = advapi::ErrorFailedServiceControllerConnect;
    bool m_registrationFails = false;
    advapi::Dword m_createError = 0;
    std::map<advapi::Dword, advapi::Dword> m_configErrors;
    // By key path; the empty path for every key.
    std::map<QString, advapi::Status> m_registryErrors;
    Registry m_registry;
    std::map<QString, QString> m_accounts;
    std::map<QString, std::pair<QString, advapi::Dword>> m_fileSecurity;
    advapi::Dword m_fileSecurityError = 0;
    std::set<std::vector<advapi::WChar> *> m_allocations;
    bool m_registrationAttempted = false;

    // The service running in this process.
    QString m_dispatchedName;
    bool m_dispatching = false;
    bool m_dispatcherReturned = false;
    bool m_stopped = false;
    bool m_shuttingDown = false;
    advapi::HandlerFunction m_handler = nullptr;
    Handle *m_statusHandle = nullptr;
    std::deque<advapi::Dword> m_controlQueue;
    int m_controlsDone = 0;
    int m_controlsQueued = 0;
};
