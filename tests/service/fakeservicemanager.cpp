/*
 * Stands in for the Windows service control manager, event log, registry and a few security calls
 * by filling the advapi function table with static functions that work on one live object's
 * in-memory maps. Callers receive pointers to tracked Handle records, and most calls check these
 * for kind, some also for access rights. A dispatched service runs its main function on its own
 * thread while the dispatching thread delivers queued controls. One mutex guards the shared state
 * and one condition variable announces its changes, which the waiting methods rely on. Injected
 * errors and recorded calls let tests steer and inspect each step.
 */
#include "fakeservicemanager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

using namespace advapi;

namespace {
// The table holds plain function pointers that carry no object, so the static functions find their
// object here. That allows for one fake at a time: a second constructor call would take over the
// pointer.
FakeServiceManager *current = nullptr;
// Bounds the waits of the waitFor methods, endDispatcher and the destructor, so that a condition
// that never comes true gives false or moves on after 20 seconds. The wait in controlInProcess has
// no such bound.
constexpr auto waitLimit = std::chrono::seconds(20);

// Stored in each Handle so that a pointer of one sort passed where another is expected is refused,
// although all sorts share one struct and one set.
enum HandleKind {
    ManagerHandle,
    ServiceHandle,
    StatusHandleKind,
    EventSourceHandle,
    RegistryKeyHandle
};

constexpr Dword serviceChangeConfig = 0x2;
constexpr Dword serviceInterrogate = 0x80;
constexpr Dword ErrorServiceMarkedForDelete = 1072;

// Returns false in every case, so that functions with a Bool result can set the error and leave in
// one statement. Those that return a handle call it first and then return nullptr.
bool fail(Dword error)
{
    setLastError(error);
    return false;
}

// Copies text with its terminator to the end of the free area and returns where it went.
WChar *placeText(const QString &text, Byte *&cursor)
{
    auto *target = reinterpret_cast<WChar *>(cursor);
    std::memcpy(cursor, text.utf16(), size_t(text.size()) * sizeof(WChar));
    // The copy above leaves the terminator out, so it is written separately. An empty text
    // therefore still takes up one character.
    target[text.size()] = 0;
    // The cursor is the caller's own variable, so consecutive calls pack texts one after another.
    // Placing "abc" moves it on by four characters. Nothing here checks the space left; callers
    // compare the buffer with the sum of textSize first.
    cursor += (size_t(text.size()) + 1) * sizeof(WChar);
    return target;
}

// Size in bytes, not characters, terminator included, matching what placeText consumes. With a
// 16-bit WChar "abc" gives (3 + 1) * 2 = 8.
Dword textSize(const QString &text)
{
    return Dword((text.size() + 1) * sizeof(WChar));
}

// The right a service handle needs before controlService sends the control. Zero means that the
// control cannot be sent through a handle at all. ControlShutdown ends up there, so a test
// delivers it with sendControl instead.
Dword requiredAccess(Dword control)
{
    switch (control) {
    case ControlStop:
        return ServiceStop;
    case ControlPause:
    case ControlContinue:
        return ServicePauseContinue;
    case ControlInterrogate:
        return serviceInterrogate;
    default:
        // 128 to 255 is the range for controls a service defines itself: 128 and 255 ask for
        // ServiceUserDefinedControl, while 127 and 256 give 0.
        return control >= 128 && control <= 255 ? ServiceUserDefinedControl : 0;
    }
}

// Whether a service that accepts these controls takes this one.
bool accepts(Dword accepted, Dword control)
{
    switch (control) {
    case ControlStop:
        return accepted & AcceptStop;
    case ControlPause:
    case ControlContinue:
        return accepted & AcceptPauseContinue;
    case ControlShutdown:
        return accepted & AcceptShutdown;
    case ControlInterrogate:
        // Needs no accept bit, so a service that has not reported any status yet can still be
        // interrogated.
        return true;
    default:
        return control >= 128 && control <= 255;
    }
}
} // namespace

// What every handle given out points to, whichever API it belongs to. The name is the service,
// event source or registry path the handle was opened for, and is empty for the manager. Later
// calls look the service or key up by this name again, so a handle keeps no pointer into the maps.
struct FakeServiceManager::Handle
{
    int kind;
    Dword access;
    QString name;
};

// Makes this object the current one before redirecting the table, because the functions entered
// there reach their state through instance().
FakeServiceManager::FakeServiceManager()
{
    current = this;
    Table &t = table();
    t.openSCManager = &FakeServiceManager::openSCManager;
    t.createService = &FakeServiceManager::createService;
    t.openService = &FakeServiceManager::openService;
    t.deleteService = &FakeServiceManager::deleteService;
    t.closeServiceHandle = &FakeServiceManager::closeServiceHandle;
    t.startService = &FakeServiceManager::startService;
    t.controlService = &FakeServiceManager::controlService;
    t.queryServiceStatus = &FakeServiceManager::queryServiceStatus;
    t.queryServiceConfig = &FakeServiceManager::queryServiceConfig;
    t.queryServiceConfig2 = &FakeServiceManager::queryServiceConfig2;
    t.changeServiceConfig2 = &FakeServiceManager::changeServiceConfig2;
    t.startServiceCtrlDispatcher = &FakeServiceManager::startServiceCtrlDispatcher;
    t.registerServiceCtrlHandler = &FakeServiceManager::registerServiceCtrlHandler;
    t.setServiceStatus = &FakeServiceManager::setServiceStatus;
    t.registerEventSource = &FakeServiceManager::registerEventSource;
    t.reportEvent = &FakeServiceManager::reportEvent;
    t.deregisterEventSource = &FakeServiceManager::deregisterEventSource;
    t.regCreateKeyEx = &FakeServiceManager::regCreateKeyEx;
    t.regOpenKeyEx = &FakeServiceManager::regOpenKeyEx;
    t.regEnumValue = &FakeServiceManager::regEnumValue;
    t.regSetValueEx = &FakeServiceManager::regSetValueEx;
    t.regDeleteKey = &FakeServiceManager::regDeleteKey;
    t.regCloseKey = &FakeServiceManager::regCloseKey;
    t.lookupAccountName = &FakeServiceManager::lookupAccountName;
    t.convertSidToStringSid = &FakeServiceManager::convertSidToStringSid;
    t.convertStringSecurityDescriptor = &FakeServiceManager::convertStringSecurityDescriptor;
    t.setFileSecurity = &FakeServiceManager::setFileSecurity;
    t.localFree = &FakeServiceManager::localFree;
}

// Ends a running dispatcher before any state is freed, since its threads still use the mutex, the
// handles and the table.
FakeServiceManager::~FakeServiceManager()
{
    {
        // A dispatcher still blocked (a service that never reported stopped) lets go.
        std::unique_lock<std::mutex> lock(m_mutex);
        // Set under the lock and then announced, so that runDispatcher cannot miss it between
        // testing its condition and going to sleep. The wait releases the mutex, which the
        // dispatcher needs in order to finish.
        m_shuttingDown = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, waitLimit, [this] { return !m_dispatching; });
    }
    // Cleared only after the wait above, because a service that is winding down may still call
    // through the table.
    table() = Table();
    current = nullptr;
    // What is left in the set are handles that callers did not close. Closing takes a handle out
    // of the set before deleting it, so none is deleted twice.
    for (Handle *handle : m_handles)
        delete handle;
    for (std::vector<WChar> *allocation : m_allocations)
        delete allocation;
}

FakeServiceManager *FakeServiceManager::instance()
{
    return current;
}

// Replaces a whole entry of the same name, including its recorded controls, start arguments and
// counters.
void FakeServiceManager::addService(const Service &service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_services[service.name] = service;
}

bool FakeServiceManager::hasService(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_services.count(name) != 0;
}

// Returns a copy taken under the lock, which later calls do not change. An unknown name gives a
// default Service, so hasService is the way to tell the two apart.
FakeServiceManager::Service FakeServiceManager::service(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_services.find(name);
    return it == m_services.end() ? Service() : it->second;
}

// Arms the next dispatcher call to succeed. The arming is used up by that call, so a second
// dispatch needs another call here. The arguments are those after the service name, which
// runDispatcher puts in front.
void FakeServiceManager::setStartedByManager(const QStringList &startArguments)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startedByManager = true;
    m_startArguments = startArguments;
}

// Also disarms setStartedByManager, since the error is returned only when the process does not
// count as started by the manager.
void FakeServiceManager::setDispatcherError(Dword error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startedByManager = false;
    m_dispatcherError = error;
}

void FakeServiceManager::setHandlerRegistrationFails(bool fails)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrationFails = fails;
}

// The error stays in force for every later creation until it is set to 0.
void FakeServiceManager::setCreateServiceError(Dword error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_createError = error;
}

// Refuses one level of changeServiceConfig2 and leaves the others working; 0 lifts the refusal.
void FakeServiceManager::setConfigError(Dword level, Dword error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configErrors[level] = error;
}

// Consulted when a key is created, not when one is opened. An error stored under an empty key
// refuses the creation of every key; a status of 0 lifts it for the key it was stored under.
void FakeServiceManager::setRegistryError(Status status, const QString &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registryErrors[key] = status;
}

// Writes straight into the map, creating the key if needed, so neither a handle nor an injected
// registry error plays a part.
void FakeServiceManager::setRegistryValue(const QString &key, const QString &name, Dword type,
                                          const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registry[key][name] = RegistryValue{type, data};
}

FakeServiceManager::Registry FakeServiceManager::registry() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registry;
}

void FakeServiceManager::addAccount(const QString &name, const QString &sid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accounts[name] = sid;
}

std::map<QString, std::pair<QString, Dword>> FakeServiceManager::fileSecurity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileSecurity;
}

void FakeServiceManager::setFileSecurityError(Dword error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileSecurityError = error;
}

// Counts texts handed out by the two conversion functions and not yet given back to localFree, so
// a test can expect 0 once the code under test is done.
int FakeServiceManager::unreleasedAllocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_allocations.size());
}

// Wakes on the attempt itself, whether or not the registration succeeded, so it also serves tests
// that make registration fail. False means that the time ran out.
bool FakeServiceManager::waitForRegistrationAttempt()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, waitLimit, [this] { return m_registrationAttempted; });
}

// Lets a dispatcher return although its service never reported stopped. Controls already queued
// are still delivered first, and the service's main function has to return as well, because
// runDispatcher joins its thread.
void FakeServiceManager::endDispatcher()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_shuttingDown = true;
    m_changed.notify_all();
    m_changed.wait_for(lock, waitLimit, [this] { return !m_dispatching; });
    // Lowered again so that a later dispatcher does not leave its loop at once.
    m_shuttingDown = false;
}

// Searches the whole history, so a state the service passed through quickly is not missed. After
// reports of running and then stop pending, waiting for running succeeds immediately. Use
// waitForLastReport when the present status matters.
bool FakeServiceManager::waitForState(Dword state)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, waitLimit, [&] {
        for (const ServiceStatus &report : m_reports) {
            if (report.dwCurrentState == state)
                return true;
        }
        return false;
    });
}

// Tests the newest report only, again after each change that is announced. The condition runs with
// the mutex held, so it must not call methods of this object that lock it.
bool FakeServiceManager::waitForLastReport(
    const std::function<bool(const ServiceStatus &)> &condition)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, waitLimit,
                              [&] { return !m_reports.empty() && condition(m_reports.back()); });
}

// Delivers a control as the system would, without a handle: no access right is checked and the
// control is not added to the service's record. Returns once the handler has finished or the
// dispatcher has ended.
bool FakeServiceManager::sendControl(Dword control)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ServiceStatus status{};
    return controlInProcess(lock, control, &status);
}

// Queues a control for the dispatching thread and blocks until it has been handled. Takes the
// caller's unique_lock, because the wait must release the mutex for the dispatcher to get on. It
// must not be called from within the service's control handler: that runs on the very thread that
// would have to finish the control.
bool FakeServiceManager::controlInProcess(std::unique_lock<std::mutex> &lock, Dword control,
                                          ServiceStatus *status)
{
    if (!m_dispatching || !m_handler || m_stopped)
        return fail(ErrorServiceNotActive);
    // The latest report decides which controls are taken. Before the first one nothing is accepted
    // except interrogation and the user-defined range.
    const Dword accepted = m_reports.empty() ? 0 : m_reports.back().dwControlsAccepted;
    if (!accepts(accepted, control))
        return fail(ErrorInvalidServiceControl);
    // Controls are handled in the order they were queued, so comparing counters is enough to
    // recognise this one. If three were queued before, the ticket is 4 and the wait ends when
    // m_controlsDone reaches 4.
    const int ticket = ++m_controlsQueued;
    m_controlQueue.push_back(control);
    m_changed.notify_all();
    // The second condition frees the sender if the dispatcher ends in the meantime; the result is
    // true in that case too.
    m_changed.wait(lock, [&] { return m_controlsDone >= ticket || !m_dispatching; });
    // Read after the wait, so the caller sees what the handler reported in response. Without any
    // report the status is left as the caller passed it.
    if (!m_reports.empty())
        *status = m_reports.back();
    return true;
}

std::vector<ServiceStatus> FakeServiceManager::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::vector<Dword> FakeServiceManager::reportedStates() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Dword> states;
    for (const ServiceStatus &report : m_reports)
        states.push_back(report.dwCurrentState);
    return states;
}

std::vector<FakeServiceManager::EventEntry> FakeServiceManager::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<FakeServiceManager::OpenCall> FakeServiceManager::opens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

// Leaves out the status handle, which runDispatcher releases itself, and registry keys. The number
// therefore covers what callers must close through closeServiceHandle and deregisterEventSource.
int FakeServiceManager::openHandles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const Handle *handle : m_handles) {
        if (handle->kind == ManagerHandle || handle->kind == ServiceHandle ||
            handle->kind == EventSourceHandle)
            ++count;
    }
    return count;
}

bool FakeServiceManager::dispatcherReturned() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dispatcherReturned;
}

// Expects the mutex to be held. The set owns the handle until the matching close function, or the
// destructor, deletes it.
FakeServiceManager::Handle *FakeServiceManager::newHandle(int kind, Dword access,
                                                          const QString &name)
{
    auto *handle = new Handle{kind, access, name};
    m_handles.insert(handle);
    return handle;
}

FakeServiceManager::Handle *FakeServiceManager::validHandle(void *handle, int kind)
{
    auto *candidate = static_cast<Handle *>(handle);
    // Membership is tested first, so a closed or foreign pointer is only compared and never
    // dereferenced. On failure the last error is already set, and callers simply return.
    if (!m_handles.count(candidate) || candidate->kind != kind) {
        setLastError(ErrorInvalidHandle);
        return nullptr;
    }
    return candidate;
}

// Expects the mutex to be held. A service being dispatched answers with its own latest report;
// otherwise, or before its first report, the status is put together from the stored fields.
ServiceStatus FakeServiceManager::statusOf(const Service &service) const
{
    if (m_dispatching && service.name == m_dispatchedName && !m_reports.empty())
        return m_reports.back();
    ServiceStatus status{};
    status.dwServiceType = service.serviceType;
    status.dwCurrentState = service.state;
    // A stopped service takes no controls, whatever it accepts while running.
    status.dwControlsAccepted = service.state == StateStopped ? 0 : service.controlsAccepted;
    if (service.state == StateStopPending) {
        status.dwWaitHint = service.stopWaitHint;
        // queryServiceStatus counts the query before asking, so with progress the checkpoint rises
        // each time: the first query gives 2, the third 4. Without progress it stays at 1, which
        // lets a test play a service that hangs while stopping.
        status.dwCheckPoint = service.stopProgresses ? Dword(service.statusQueries) + 1 : 1;
    }
    return status;
}

// --- the table's functions ---

ScHandle FakeServiceManager::openSCManager(const WChar *machine, const WChar *database,
                                           Dword access)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Recorded before any check, so that opens() also shows refused attempts. The empty name marks
    // an open of the manager itself.
    self->m_opens.push_back({QString(), access});
    if (machine || database) {
        fail(ErrorInvalidParameter);
        return nullptr;
    }
    return reinterpret_cast<ScHandle>(self->newHandle(ManagerHandle, access, QString()));
}

// The checks run from handle to access right to injected error to duplicate name, so an injected
// error wins over an existing service. The load order group, tag and dependencies are ignored, and
// the handle returned has full access whatever was asked for.
ScHandle FakeServiceManager::createService(ScHandle managerHandle, const WChar *name,
                                           const WChar *displayName, Dword access,
                                           Dword serviceType, Dword startType, Dword errorControl,
                                           const WChar *binaryPath, const WChar *, Dword *,
                                           const WChar *, const WChar *account,
                                           const WChar *password)
{
    Q_UNUSED(access)
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *manager = self->validHandle(managerHandle, ManagerHandle);
    if (!manager)
        return nullptr;
    if (!(manager->access & ManagerCreateService)) {
        fail(ErrorAccessDenied);
        return nullptr;
    }
    if (self->m_createError) {
        fail(self->m_createError);
        return nullptr;
    }
    const QString serviceName = fromWide(name);
    if (self->m_services.count(serviceName)) {
        fail(ErrorServiceExists);
        return nullptr;
    }
    Service service;
    service.name = serviceName;
    service.displayName = fromWide(displayName);
    service.binaryPath = fromWide(binaryPath);
    service.account = fromWide(account);
    service.password = fromWide(password);
    service.serviceType = serviceType;
    service.startType = startType;
    service.errorControl = errorControl;
    self->m_services[serviceName] = service;
    return reinterpret_cast<ScHandle>(
        self->newHandle(ServiceHandle, ServiceAllAccess, serviceName));
}

ScHandle FakeServiceManager::openService(ScHandle managerHandle, const WChar *name, Dword access)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    const QString serviceName = fromWide(name);
    // Noted before validation, so a test can check which rights were requested even when the open
    // fails.
    self->m_opens.push_back({serviceName, access});
    if (!self->validHandle(managerHandle, ManagerHandle))
        return nullptr;
    if (!self->m_services.count(serviceName)) {
        fail(ErrorServiceDoesNotExist);
        return nullptr;
    }
    return reinterpret_cast<ScHandle>(self->newHandle(ServiceHandle, access, serviceName));
}

// Removes the entry at once, whatever state the service is in. An entry added with markedForDelete
// set stays and gives the matching error instead.
Bool FakeServiceManager::deleteService(ScHandle handle)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *service = self->validHandle(handle, ServiceHandle);
    if (!service)
        return false;
    if (!(service->access & DeleteAccess))
        return fail(ErrorAccessDenied);
    if (self->m_services[service->name].markedForDelete)
        return fail(ErrorServiceMarkedForDelete);
    self->m_services.erase(service->name);
    return true;
}

// Does not use validHandle, since that accepts a single kind and this call closes both manager and
// service handles. Event sources and registry keys are refused here.
Bool FakeServiceManager::closeServiceHandle(ScHandle handle)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    auto *candidate = reinterpret_cast<Handle *>(handle);
    if (!self->m_handles.count(candidate) ||
        (candidate->kind != ManagerHandle && candidate->kind != ServiceHandle))
        return fail(ErrorInvalidHandle);
    self->m_handles.erase(candidate);
    delete candidate;
    return true;
}

// Only marks the service as running, with no pending state in between and no main function called;
// running one is the dispatcher's part. The arguments replace those of an earlier start, and argv
// is not read when argc is 0.
Bool FakeServiceManager::startService(ScHandle handle, Dword argc, const WChar **argv)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    if (!(serviceHandle->access & ServiceStart))
        return fail(ErrorAccessDenied);
    Service &service = self->m_services[serviceHandle->name];
    if (service.state != StateStopped)
        return fail(ErrorServiceAlreadyRunning);
    service.startArguments.clear();
    for (Dword i = 0; i < argc; ++i)
        service.startArguments.append(fromWide(argv[i]));
    ++service.startCount;
    service.state = StateRunning;
    return true;
}

Bool FakeServiceManager::controlService(ScHandle handle, Dword control, ServiceStatus *status)
{
    FakeServiceManager *self = instance();
    std::unique_lock<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    // The order of the checks decides the error: an unknown control is an invalid parameter even
    // on a handle without rights.
    const Dword needed = requiredAccess(control);
    if (needed == 0)
        return fail(ErrorInvalidParameter);
    if ((serviceHandle->access & needed) != needed)
        return fail(ErrorAccessDenied);
    Service &service = self->m_services[serviceHandle->name];
    // Recorded before the service's state and accepted controls are looked at, so refused controls
    // appear in the list as well.
    service.controls.push_back(control);
    // A service running in this process gets the control through its real handler. The code below
    // acts out the response for services that exist only as entries in the map.
    if (self->m_dispatching && service.name == self->m_dispatchedName)
        return self->controlInProcess(lock, control, status);

    if (service.state == StateStopped)
        return fail(ErrorServiceNotActive);
    if (!accepts(service.controlsAccepted, control))
        return fail(ErrorInvalidServiceControl);
    switch (control) {
    case ControlStop:
        // With stopAfterQueries at 0 the stop is immediate. Otherwise the service stays pending
        // until queryServiceStatus has counted it down.
        service.state = service.stopAfterQueries == 0 ? StateStopped : StateStopPending;
        break;
    case ControlPause:
        service.state = StatePaused;
        break;
    case ControlContinue:
        service.state = StateRunning;
        break;
    default:
        break;
    }
    *status = self->statusOf(service);
    return true;
}

// Drives the acted-out stop, since time here passes by queries rather than by the clock.
Bool FakeServiceManager::queryServiceStatus(ScHandle handle, ServiceStatus *status)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    if (!(serviceHandle->access & ServiceQueryStatus))
        return fail(ErrorAccessDenied);
    Service &service = self->m_services[serviceHandle->name];
    ++service.statusQueries;
    // With stopAfterQueries at 2, the first query after the stop lowers it to 1 and still reports
    // pending; the second lowers it to 0 and reports stopped.
    if (service.state == StateStopPending && service.stopAfterQueries > 0 &&
        --service.stopAfterQueries == 0)
        service.state = StateStopped;
    *status = self->statusOf(service);
    return true;
}

// Writes the struct followed by its texts into one buffer, so the pointers in it are valid only as
// long as the caller's buffer. The size needed is passed back whether or not the buffer is large
// enough, and a buffer that is too small is left untouched.
void FakeServiceManager::fillConfig(const Service &service, ServiceConfig *config, Dword size,
                                    Dword *needed, bool &fits)
{
    const QString account =
        service.account.isEmpty() ? QStringLiteral("LocalSystem") : service.account;
    // Must add up to what the placeText calls below write. A 10-character path, LocalSystem and a
    // 4-character display name take 11 + 1 + 1 + 1 + 12 + 5 = 31 characters after the struct. A
    // text added below has to be added here too.
    const Dword required = Dword(sizeof(ServiceConfig)) + textSize(service.binaryPath) +
                           textSize(QString()) + textSize(QString()) + sizeof(WChar) +
                           textSize(account) + textSize(service.displayName);
    if (needed)
        *needed = required;
    fits = config && size >= required;
    if (!fits)
        return;
    Byte *cursor = reinterpret_cast<Byte *>(config) + sizeof(ServiceConfig);
    config->dwServiceType = service.serviceType;
    config->dwStartType = service.startType;
    config->dwErrorControl = service.errorControl;
    config->dwTagId = 0;
    config->lpBinaryPathName = placeText(service.binaryPath, cursor);
    config->lpLoadOrderGroup = placeText(QString(), cursor);
    // An empty list of dependencies: two terminators.
    config->lpDependencies = placeText(QString(), cursor);
    // Writes the second terminator, which the lone sizeof(WChar) in the sum accounts for.
    placeText(QString(), cursor);
    config->lpServiceStartName = placeText(account, cursor);
    config->lpDisplayName = placeText(service.displayName, cursor);
}

Bool FakeServiceManager::queryServiceConfig(ScHandle handle, ServiceConfig *config, Dword size,
                                            Dword *needed)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    if (!(serviceHandle->access & ServiceQueryConfig))
        return fail(ErrorAccessDenied);
    bool fits = false;
    fillConfig(self->m_services[serviceHandle->name], config, size, needed, fits);
    // A first call with a null buffer ends here as well: it fails with ErrorInsufficientBuffer but
    // has set the size for the second call.
    return fits ? true : fail(ErrorInsufficientBuffer);
}

Bool FakeServiceManager::queryServiceConfig2(ScHandle handle, Dword level, Byte *buffer, Dword size,
                                             Dword *needed)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    if (!(serviceHandle->access & ServiceQueryConfig))
        return fail(ErrorAccessDenied);
    // The description is the one level that can be read back; the other settings made through
    // changeServiceConfig2 are inspected through service().
    if (level != ConfigDescription)
        return fail(ErrorInvalidParameter);
    const QString description = self->m_services[serviceHandle->name].description;
    // An empty description takes no text at all, only the struct with a null pointer.
    const Dword required =
        Dword(sizeof(ServiceDescription)) + (description.isEmpty() ? 0 : textSize(description));
    if (needed)
        *needed = required;
    if (!buffer || size < required)
        return fail(ErrorInsufficientBuffer);
    auto *info = reinterpret_cast<ServiceDescription *>(buffer);
    Byte *cursor = buffer + sizeof(ServiceDescription);
    info->lpDescription = description.isEmpty() ? nullptr : placeText(description, cursor);
    return true;
}

Bool FakeServiceManager::changeServiceConfig2(ScHandle handle, Dword level, void *info)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *serviceHandle = self->validHandle(handle, ServiceHandle);
    if (!serviceHandle)
        return false;
    if (!(serviceHandle->access & serviceChangeConfig))
        return fail(ErrorAccessDenied);
    if (!info)
        return fail(ErrorInvalidParameter);
    // Looked up before anything is changed, so a refused level leaves the service as it was.
    const auto refused = self->m_configErrors.find(level);
    if (refused != self->m_configErrors.end() && refused->second != 0)
        return fail(refused->second);
    Service &service = self->m_services[serviceHandle->name];
    switch (level) {
    case ConfigDescription:
        service.description = fromWide(static_cast<ServiceDescription *>(info)->lpDescription);
        return true;
    case ConfigFailureActions: {
        const auto *actions = static_cast<ServiceFailureActions *>(info);
        service.failureResetPeriod = actions->dwResetPeriod;
        // The new list replaces the old one. With cActions at 0 the array is not read, and the
        // service ends up without actions.
        service.failureActions.clear();
        for (Dword i = 0; i < actions->cActions; ++i)
            service.failureActions.emplace_back(actions->lpsaActions[i].Type,
                                                actions->lpsaActions[i].Delay);
        return true;
    }
    case ConfigFailureActionsFlag:
        service.actionsOnNonCrashFailures =
            static_cast<ServiceFailureActionsFlag *>(info)->fFailureActionsOnNonCrashFailures != 0;
        return true;
    case ConfigServiceSidInfo:
        service.serviceSidType = static_cast<ServiceSidInfo *>(info)->dwServiceSidType;
        return true;
    case ConfigRequiredPrivilegesInfo: {
        // Names up to the empty one.
        service.requiredPrivileges.clear();
        // The list is texts back to back, ended by an empty one. For "A", "BC" and the end, the
        // step is 1 + 1 = 2 characters to "BC", then 2 + 1 = 3 to the lone terminator, where the
        // loop stops. A null list leaves the service with no privileges. The step uses the name
        // just appended, so the append has to come first.
        for (const WChar *name =
                 static_cast<ServiceRequiredPrivilegesInfo *>(info)->pmszRequiredPrivileges;
             name && *name; name += service.requiredPrivileges.last().size() + 1)
            service.requiredPrivileges.append(fromWide(name));
        return true;
    }
    default:
        return fail(ErrorInvalidParameter);
    }
}

// Blocks the calling thread until the service is over, as the system's dispatcher does. Fails at
// once with the injected error when setStartedByManager has not armed it.
Bool FakeServiceManager::startServiceCtrlDispatcher(const ServiceTableEntry *entries)
{
    FakeServiceManager *self = instance();
    QString name;
    ServiceMainFunction entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (!self->m_startedByManager)
            return fail(self->m_dispatcherError);
        // Takes a table of exactly one service: a filled entry followed by one with both members
        // null.
        if (!entries || !entries[0].lpServiceName || !entries[0].lpServiceProc ||
            entries[1].lpServiceName || entries[1].lpServiceProc)
            return fail(ErrorInvalidParameter);
        name = fromWide(entries[0].lpServiceName);
        entry = entries[0].lpServiceProc;
        // The state for the run is set here, before the service thread exists, because
        // registerServiceCtrlHandler refuses a service while m_dispatching is false or the name
        // differs.
        self->m_startedByManager = false;
        self->m_dispatchedName = name;
        self->m_dispatching = true;
        self->m_stopped = false;
        self->m_dispatcherReturned = false;
    }
    // Called after the block has released the mutex, which runDispatcher locks again itself.
    self->runDispatcher(name, entry);
    return true;
}

// Runs the service's main function on a new thread and uses the calling thread as the control
// dispatcher, so handler and main function can overlap as they do under the system.
void FakeServiceManager::runDispatcher(const QString &name, ServiceMainFunction entry)
{
    QStringList arguments;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The service name comes first, in the place of a program name: start arguments "a" and
        // "b" give an argc of 3.
        arguments = QStringList{name} + m_startArguments;
    }
    std::thread serviceThread([arguments, entry] {
        // Owns the characters, including each terminator, that argv points to. Both live on the
        // service thread's stack until its main function returns.
        std::vector<std::vector<WChar>> storage;
        std::vector<WChar *> argv;
        for (const QString &argument : arguments)
            storage.emplace_back(wide(argument), wide(argument) + argument.size() + 1);
        for (auto &argument : storage)
            argv.push_back(argument.data());
        entry(Dword(argv.size()), argv.data());
    });

    // Controls are delivered on this thread, one at a time, until the service reports stopped.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock,
                       [this] { return !m_controlQueue.empty() || m_stopped || m_shuttingDown; });
        // The queue is tested rather than the flags, so controls still waiting are delivered after
        // a stop or shutdown and their senders are not left hanging.
        if (m_controlQueue.empty())
            break;
        const Dword control = m_controlQueue.front();
        m_controlQueue.pop_front();
        const HandlerFunction handler = m_handler;
        // The handler is called without the mutex because it normally calls setServiceStatus,
        // which locks it; holding it here would deadlock.
        lock.unlock();
        if (handler)
            handler(control);
        lock.lock();
        // Counted even if no handler was registered, and only after the handler has returned,
        // since controlInProcess takes this as the sign that the latest report is the response.
        ++m_controlsDone;
        m_changed.notify_all();
    }
    // The main function may still be making calls that need the mutex, so it is released while
    // joining.
    lock.unlock();
    serviceThread.join();
    lock.lock();
    m_dispatching = false;
    m_dispatcherReturned = true;
    m_handler = nullptr;
    // The status handle belongs to this run. Once it is out of the set, a late setServiceStatus is
    // refused as an invalid handle.
    if (m_statusHandle) {
        m_handles.erase(m_statusHandle);
        delete m_statusHandle;
        m_statusHandle = nullptr;
    }
    // Wakes the destructor, endDispatcher and senders in controlInProcess, which wait for
    // m_dispatching to become false.
    m_changed.notify_all();
}

StatusHandle FakeServiceManager::registerServiceCtrlHandler(const WChar *name,
                                                            HandlerFunction handler)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Set before the checks, so that waitForRegistrationAttempt returns for failed registrations
    // as well.
    self->m_registrationAttempted = true;
    self->m_changed.notify_all();
    if (self->m_registrationFails || !self->m_dispatching || !handler ||
        fromWide(name) != self->m_dispatchedName) {
        fail(ErrorServiceDoesNotExist);
        return nullptr;
    }
    self->m_handler = handler;
    // Registering again during the same run replaces the handler but keeps the status handle, so
    // one already stored by the service stays valid.
    if (!self->m_statusHandle)
        self->m_statusHandle = self->newHandle(StatusHandleKind, 0, self->m_dispatchedName);
    return reinterpret_cast<StatusHandle>(self->m_statusHandle);
}

// Every report is appended to the history, which the waiting methods and statusOf read.
Bool FakeServiceManager::setServiceStatus(StatusHandle handle, ServiceStatus *status)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!self->validHandle(handle, StatusHandleKind) || !status)
        return fail(ErrorInvalidHandle);
    self->m_reports.push_back(*status);
    // The dispatched service need not have been added to the map; without an entry only the report
    // is kept. With one, its state outlasts the run, after which statusOf no longer uses the
    // reports.
    auto it = self->m_services.find(self->m_dispatchedName);
    if (it != self->m_services.end())
        it->second.state = status->dwCurrentState;
    // Ends the loop in runDispatcher, and from here on new controls are refused as for an inactive
    // service.
    if (status->dwCurrentState == StateStopped)
        self->m_stopped = true;
    self->m_changed.notify_all();
    return true;
}

// The source name is kept in the handle, where reportEvent picks it up. Only the local machine is
// supported, so a server name is refused.
advapi::Handle FakeServiceManager::registerEventSource(const WChar *server, const WChar *source)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (server || !source) {
        fail(ErrorInvalidParameter);
        return nullptr;
    }
    return self->newHandle(EventSourceHandle, 0, fromWide(source));
}

Bool FakeServiceManager::reportEvent(advapi::Handle handle, Word type, Word category, Dword id,
                                     Sid user, Word numStrings, Dword dataSize,
                                     const WChar **strings, void *data)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *source = self->validHandle(handle, EventSourceHandle);
    if (!source)
        return false;
    // Events here carry no user, and a data size without data is refused before anything is read
    // from the pointer.
    if (user || (dataSize && !data))
        return fail(ErrorInvalidParameter);
    EventEntry entry;
    entry.source = source->name;
    entry.type = type;
    entry.category = category;
    entry.id = id;
    for (Word i = 0; i < numStrings; ++i)
        entry.strings.append(fromWide(strings[i]));
    // The bytes are copied, so the entry does not depend on the caller's buffer after the call.
    if (dataSize)
        entry.data = QByteArray(static_cast<const char *>(data), int(dataSize));
    self->m_events.push_back(entry);
    return true;
}

Bool FakeServiceManager::deregisterEventSource(advapi::Handle handle)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *source = self->validHandle(handle, EventSourceHandle);
    if (!source)
        return false;
    self->m_handles.erase(source);
    delete source;
    return true;
}

// Registry functions return their error as the result, unlike the service functions, whose callers
// read the last error.
Status FakeServiceManager::regCreateKeyEx(Key root, const WChar *subKey, Dword, WChar *, Dword,
                                          Dword, const SecurityAttributes *, Key *result,
                                          Dword *disposition)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (root != localMachine() || !subKey || !result)
        return Status(ErrorInvalidParameter);
    const QString path = fromWide(subKey);
    // The general error under the empty key is looked at before the one for this path, so it wins
    // when both are set.
    for (const QString &refused : {QString(), path}) {
        const auto error = self->m_registryErrors.find(refused);
        if (error != self->m_registryErrors.end() && error->second != 0)
            return error->second;
    }
    constexpr Dword createdNewKey = 1;
    constexpr Dword openedExistingKey = 2;
    // Has to be decided before the next statement, which creates the key and would make each one
    // look as if it had existed.
    if (disposition)
        *disposition = self->m_registry.count(path) ? openedExistingKey : createdNewKey;
    // Adds an empty key, or leaves an existing one with its values. Paths are plain map keys
    // without a hierarchy, so creating a subkey does not create its parent.
    self->m_registry[path];
    *result = reinterpret_cast<Key>(self->newHandle(RegistryKeyHandle, 0, path));
    return 0;
}

Status FakeServiceManager::regSetValueEx(Key key, const WChar *name, Dword, Dword type,
                                         const Byte *data, Dword size)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *handle = self->validHandle(key, RegistryKeyHandle);
    if (!handle || !name)
        return Status(ErrorInvalidHandle);
    // Adds the value or overwrites the one of that name, type and data together.
    RegistryValue &value = self->m_registry[handle->name][fromWide(name)];
    value.type = type;
    value.data = QByteArray(reinterpret_cast<const char *>(data), int(size));
    return 0;
}

Status FakeServiceManager::regDeleteKey(Key root, const WChar *subKey)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (root != localMachine() || !subKey)
        return Status(ErrorInvalidParameter);
    constexpr Status fileNotFound = 2;
    // Removes the key with all its values in one step. Keys whose path merely begins with this one
    // are separate entries and stay.
    return self->m_registry.erase(fromWide(subKey)) ? 0 : fileNotFound;
}

// Unlike regCreateKeyEx this never adds a key: a missing one is an error.
Status FakeServiceManager::regOpenKeyEx(Key root, const WChar *subKey, Dword, Dword, Key *result)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (root != localMachine() || !subKey || !result)
        return Status(ErrorInvalidParameter);
    const QString path = fromWide(subKey);
    if (!self->m_registry.count(path))
        return Status(ErrorFileNotFound);
    *result = reinterpret_cast<Key>(self->newHandle(RegistryKeyHandle, 0, path));
    return 0;
}

// Lists values by position in the map's name order, not in the order they were set. Adding or
// removing values between calls shifts the positions. A key with two values answers index 0 and 1,
// and index 2 ends the enumeration.
Status FakeServiceManager::regEnumValue(Key key, Dword index, WChar *name, Dword *nameSize, Dword *,
                                        Dword *type, Byte *data, Dword *dataSize)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *handle = self->validHandle(key, RegistryKeyHandle);
    if (!handle || !name || !nameSize)
        return Status(ErrorInvalidHandle);
    const std::map<QString, RegistryValue> &values = self->m_registry[handle->name];
    if (index >= values.size())
        return Status(ErrorNoMoreItems);
    auto value = values.begin();
    std::advance(value, index);
    // As the system counts them: the name in characters without its terminator, the data in
    // bytes; a buffer too small for either is ERROR_MORE_DATA, without data only the size.
    if (*nameSize < Dword(value->first.size() + 1))
        return Status(ErrorMoreData);
    // The size goes in as the capacity and comes out as the length: a name of 4 characters needs
    // at least 5 and returns 4. A caller therefore has to restore the size before each further
    // call, including a retry after the data did not fit, because the name is written before the
    // data is checked.
    std::copy(wide(value->first), wide(value->first) + value->first.size() + 1, name);
    *nameSize = Dword(value->first.size());
    if (type)
        *type = value->second.type;
    const Dword size = Dword(value->second.data.size());
    if (data) {
        if (!dataSize || *dataSize < size) {
            if (dataSize)
                *dataSize = size;
            return Status(ErrorMoreData);
        }
        std::memcpy(data, value->second.data.constData(), size);
    }
    // Reached with or without a data buffer, so a call that passes only dataSize learns how many
    // bytes to provide.
    if (dataSize)
        *dataSize = size;
    return 0;
}

Status FakeServiceManager::regCloseKey(Key key)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    Handle *handle = self->validHandle(key, RegistryKeyHandle);
    if (!handle)
        return Status(ErrorInvalidHandle);
    self->m_handles.erase(handle);
    delete handle;
    return 0;
}

// A copy of the text that only LocalFree releases, as the conversions' results are.
WChar *FakeServiceManager::allocateText(const QString &text)
{
    // The vector always holds at least the terminator, so data() points to real storage and
    // differs between live allocations. localFree depends on that to find the right one.
    auto *copy = new std::vector<WChar>(wide(text), wide(text) + text.size() + 1);
    m_allocations.insert(copy);
    return copy->data();
}

// A SID here is its text, in UTF-16 with its terminator, in the caller's buffer.
Bool FakeServiceManager::lookupAccountName(const WChar *system, const WChar *name, Sid sid,
                                           Dword *sidSize, WChar *domain, Dword *domainSize,
                                           Dword *use)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    constexpr Dword errorNoneMapped = 1332;
    if (system || !name || !sidSize || !domainSize || !use)
        return fail(ErrorInvalidParameter);
    const auto account = self->m_accounts.find(fromWide(name));
    if (account == self->m_accounts.end())
        return fail(errorNoneMapped);
    // The size is in bytes for the SID but in characters for the domain, as the two are compared
    // below.
    const Dword needed = textSize(account->second);
    // Meant for two calls: the first, with null or small buffers, gets both sizes and
    // ErrorInsufficientBuffer, the second gets the data. The domain is always empty and needs one
    // character for its terminator.
    if (!sid || *sidSize < needed || !domain || *domainSize < 1) {
        *sidSize = needed;
        *domainSize = 1;
        return fail(ErrorInsufficientBuffer);
    }
    // A named variable is needed because placeText advances the cursor it is given by reference.
    auto *cursor = static_cast<Byte *>(sid);
    placeText(account->second, cursor);
    domain[0] = 0;
    *use = 1;
    return true;
}

// Since the SID is already text, the conversion is a copy. It reads up to a terminator, so the SID
// must be one that lookupAccountName filled in.
Bool FakeServiceManager::convertSidToStringSid(Sid sid, WChar **text)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!sid || !text)
        return fail(ErrorInvalidParameter);
    *text = self->allocateText(fromWide(static_cast<const WChar *>(sid)));
    return true;
}

// Keeps the descriptor as its text and does not parse it, so a malformed one is accepted. The
// caller owns the copy until it passes it to localFree.
Bool FakeServiceManager::convertStringSecurityDescriptor(const WChar *text, Dword revision,
                                                         void **descriptor, Dword *)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!text || revision != SddlRevision1 || !descriptor)
        return fail(ErrorInvalidParameter);
    *descriptor = self->allocateText(fromWide(text));
    return true;
}

// Reads the descriptor as text, so it has to come from convertStringSecurityDescriptor. The record
// is a copy that outlives the descriptor, and a second call for the same file replaces the first.
Bool FakeServiceManager::setFileSecurity(const WChar *file, Dword information, void *descriptor)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!file || !descriptor)
        return fail(ErrorInvalidParameter);
    if (self->m_fileSecurityError != 0)
        return fail(self->m_fileSecurityError);
    self->m_fileSecurity[fromWide(file)] = {fromWide(static_cast<const WChar *>(descriptor)),
                                            information};
    return true;
}

// Compares against each allocation's characters, because callers hold that pointer and not the
// vector in the set. A null pointer matches nothing and comes back as null, which counts as
// success.
advapi::Handle FakeServiceManager::localFree(advapi::Handle memory)
{
    FakeServiceManager *self = instance();
    std::lock_guard<std::mutex> lock(self->m_mutex);
    for (auto it = self->m_allocations.begin(); it != self->m_allocations.end(); ++it) {
        if ((*it)->data() == memory) {
            delete *it;
            self->m_allocations.erase(it);
            return nullptr;
        }
    }
    return memory; // not ours: LocalFree fails by handing the memory back
}
