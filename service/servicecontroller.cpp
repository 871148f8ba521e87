/*
 * Carries out operations on one service by name, each in its own short session: open the manager,
 * open the service with the rights that one request needs, send it, let the scoped handles go.
 * Nothing is cached between calls but the name, so each answer reflects the moment it was asked.
 * The calls that look up a systemd backend do so first and, when there is one, take its answer as
 * final. Failure comes back as false, an empty string or a default value. Stopping is the one
 * request here that polls until the service reaches its final state.
 */
#include "servicecontroller.h"

#include "advapi.h"
#include "scopedschandle.h"
#include "systemdbackend.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <vector>

namespace {
// Both buffer sizes are in bytes; the vectors divide them by the pointer size, so 8192 becomes
// 1024 elements where a pointer has 8 bytes.
constexpr advapi::Dword configBufferSize = 8192;
constexpr advapi::Dword descriptionBufferSize = 8096;
constexpr unsigned long stopPollIntervalMs = 200;
// How long a stop may go without progress when the service gives no wait hint: the bound of
// the program's own stop, with a margin.
constexpr qint64 stopWaitWithoutHintMs = 35000;
// However much progress a stop reports, the wait ends here.
constexpr qint64 stopWaitLimitMs = 180000;
// Commands 0 to 127 travel as controls 128 to 255, the range controlHandler passes on as commands.
// Command 5 is sent as 133.
constexpr advapi::Dword userControlBase = 128;
} // namespace

// Holds the service name and the open-and-request sequences that several public methods share.
class ServiceControllerPrivate
{
public:
    ServiceControllerPrivate(ServiceController *owner, const QString &name)
        : q_ptr(owner)
        , serviceName(name)
    {}

    // Runs the configuration query into its buffer; false when the query fails.
    bool queryConfig(std::vector<void *> &buffer) const
    {
        if (!advapi::advapiReady())
            return false;
        // Declared before the service handle and therefore destroyed after it, so the service is
        // closed first. The other methods keep the same order.
        const ScopedScHandle manager = ScopedScHandle::openManager(0);
        const ScopedScHandle service =
            ScopedScHandle::openService(manager, serviceName, advapi::ServiceQueryConfig);
        if (!service)
            return false;
        // Kept in pointer-sized units so the record at its start is properly aligned.
        buffer.assign(configBufferSize / sizeof(void *), nullptr);
        // The call requires this output, but it is not used for a second try: a configuration
        // larger than the buffer counts as a failed query.
        advapi::Dword needed = 0;
        return advapi::table().queryServiceConfig(
            service.get(), reinterpret_cast<advapi::ServiceConfig *>(buffer.data()),
            advapi::Dword(buffer.size() * sizeof(void *)), &needed);
    }

    // Opens the manager and the service and sends one control.
    bool control(advapi::Dword serviceAccess, advapi::Dword code, advapi::ServiceStatus &status)
    {
        if (!advapi::advapiReady())
            return false;
        const ScopedScHandle manager = ScopedScHandle::openManager(advapi::ManagerConnect);
        const ScopedScHandle service =
            ScopedScHandle::openService(manager, serviceName, serviceAccess);
        if (!service)
            return false;
        return advapi::table().controlService(service.get(), code, &status);
    }

    // systemd in place of the service functions, where it is the platform's manager.
    std::optional<SystemdBackend> systemd() const
    {
        // Looked up afresh on each call; an empty result sends the caller on to the service
        // functions.
        return SystemdBackend::forService(serviceName);
    }

    ServiceController *q_ptr;
    QString serviceName;
};

ServiceController::ServiceController(const QString &name)
    : d_ptr(new ServiceControllerPrivate(this, name))
{}

ServiceController::~ServiceController()
{
    // Copying is deleted in the class, so this object is the sole owner.
    delete d_ptr;
}

QString ServiceController::serviceName() const
{
    return d_ptr->serviceName;
}

bool ServiceController::isInstalled() const
{
    if (const std::optional<SystemdBackend> systemd = d_ptr->systemd())
        return systemd->isInstalled();
    if (!advapi::advapiReady())
        return false;
    const ScopedScHandle manager = ScopedScHandle::openManager(0);
    const ScopedScHandle service =
        ScopedScHandle::openService(manager, d_ptr->serviceName, advapi::ServiceQueryConfig);
    // The test is whether the service can be opened for a configuration query, so an open that
    // fails for another reason also reads as not installed.
    return bool(service);
}

bool ServiceController::isRunning() const
{
    if (const std::optional<SystemdBackend> systemd = d_ptr->systemd())
        return systemd->isRunning();
    if (!advapi::advapiReady())
        return false;
    const ScopedScHandle manager = ScopedScHandle::openManager(0);
    const ScopedScHandle service =
        ScopedScHandle::openService(manager, d_ptr->serviceName, advapi::ServiceQueryStatus);
    if (!service)
        return false;
    advapi::ServiceStatus status{};
    // Anything but stopped counts as running, including paused and the pending states. A failed
    // query reads as not running.
    return advapi::table().queryServiceStatus(service.get(), &status) &&
           status.dwCurrentState != advapi::StateStopped;
}

QString ServiceController::serviceFilePath() const
{
    std::vector<void *> buffer;
    if (!d_ptr->queryConfig(buffer))
        return QString();
    const auto *config = reinterpret_cast<const advapi::ServiceConfig *>(buffer.data());
    // The record's strings lie in the same buffer behind it, so the path must be converted while
    // the buffer is alive.
    return advapi::fromWide(config->lpBinaryPathName);
}

QString ServiceController::serviceDescription() const
{
    if (!advapi::advapiReady())
        return QString();
    const ScopedScHandle manager = ScopedScHandle::openManager(0);
    const ScopedScHandle service =
        ScopedScHandle::openService(manager, d_ptr->serviceName, advapi::ServiceQueryConfig);
    if (!service)
        return QString();
    // Kept in pointer-sized units so the record at its start is properly aligned.
    std::vector<void *> buffer(descriptionBufferSize / sizeof(void *));
    const advapi::Dword size = advapi::Dword(buffer.size() * sizeof(void *));
    advapi::Dword needed = 0;
    if (!advapi::table().queryServiceConfig2(service.get(), advapi::ConfigDescription,
                                             reinterpret_cast<advapi::Byte *>(buffer.data()), size,
                                             &needed))
        return QString();
    const auto *description = reinterpret_cast<const advapi::ServiceDescription *>(buffer.data());
    return advapi::fromWide(description->lpDescription);
}

ServiceBase::StartupType ServiceController::startupType() const
{
    std::vector<void *> buffer;
    if (!d_ptr->queryConfig(buffer))
        return ServiceBase::ManualStart;
    const auto *config = reinterpret_cast<const advapi::ServiceConfig *>(buffer.data());
    // Only demand start maps to ManualStart; each other start type reads as AutoStart. A failed
    // query above gives ManualStart, so that value alone does not prove the service exists.
    return config->dwStartType == advapi::DemandStartType ? ServiceBase::ManualStart
                                                          : ServiceBase::AutoStart;
}

bool ServiceController::start()
{
    return start(QStringList());
}

bool ServiceController::start(const QStringList &arguments)
{
    if (!advapi::advapiReady())
        return false;
    const ScopedScHandle manager = ScopedScHandle::openManager(advapi::ManagerConnect);
    const ScopedScHandle service =
        ScopedScHandle::openService(manager, d_ptr->serviceName, advapi::ServiceStart);
    if (!service)
        return false;
    // The entries point into the strings of the caller's list, which must stay unchanged until
    // startService returns. The loop takes references so that no pointer refers to a temporary
    // copy.
    std::vector<const advapi::WChar *> argv;
    argv.reserve(size_t(arguments.size()));
    for (const QString &argument : arguments)
        argv.push_back(advapi::wide(argument));
    // True means the manager accepted the start, not that the service has reached its running
    // state.
    return advapi::table().startService(service.get(), advapi::Dword(argv.size()),
                                        argv.empty() ? nullptr : argv.data());
}

bool ServiceController::stop()
{
    if (std::optional<SystemdBackend> systemd = d_ptr->systemd()) {
        if (systemd->stop())
            return true;
        // Read as the service functions' failures are: a warning with the reason, and the code.
        qWarning("stopping %s", qPrintable(systemd->lastError()));
        // Tells a caller reading the last error whether the unit is missing or merely did not
        // stop. It is set after the warning so that logging cannot replace it.
        advapi::setLastError(systemd->isInstalled() ? advapi::ErrorServiceCannotAcceptCtrl
                                                    : advapi::ErrorServiceDoesNotExist);
        return false;
    }
    if (!advapi::advapiReady()) {
        advapi::setLastError(advapi::ErrorFailedServiceControllerConnect);
        return false;
    }
    const ScopedScHandle manager = ScopedScHandle::openManager(advapi::ManagerConnect);
    // The query right is for waitUntilStopped, which polls through this same handle.
    const ScopedScHandle service = ScopedScHandle::openService(
        manager, d_ptr->serviceName, advapi::ServiceStop | advapi::ServiceQueryStatus);
    if (!service)
        return false;
    advapi::ServiceStatus status{};
    if (!advapi::table().controlService(service.get(), advapi::ControlStop, &status)) {
        qWarning("stopping %s", qPrintable(advapi::errorText(advapi::lastError())));
        return false;
    }
    // The status filled in by the control call is the first sample: if it already says stopped,
    // the wait returns without sleeping.
    return waitUntilStopped(service.get(), status);
}

// Blocks the calling thread, for up to about three minutes. The service's own main thread must not
// wait here for itself, since its StopEvent is handled in that thread.
bool ServiceController::waitUntilStopped(advapi::ScHandle service, advapi::ServiceStatus &status)
{
    // The service reports stopped once its event loop has ended. Until then it reports stop
    // pending with a check point that rises while the stop goes on and a wait hint for the
    // next step: the wait lasts as long as the stop makes progress, as the manager's own does.
    QElapsedTimer overall;
    overall.start();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    advapi::Dword checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState != advapi::StateStopped) {
        // Read again from the latest status on each turn, so a new hint applies at once. A hint of
        // 5000 allows 5 s without a new check point; a hint of 0 allows 35 s.
        const qint64 allowedMs =
            status.dwWaitHint > 0 ? qint64(status.dwWaitHint) : stopWaitWithoutHintMs;
        // Two clocks: a service that raises its check point every 10 s with a hint of 20000 never
        // fails the first test, and the second ends the wait after 180 s. Both are checked once
        // per poll, so either limit can be overrun by roughly one interval.
        if (sinceProgress.elapsed() > allowedMs || overall.elapsed() > stopWaitLimitMs) {
            qWarning("stopping: the service still reports state %u after %lld s (check point "
                     "%u, wait hint %u ms)",
                     unsigned(status.dwCurrentState), overall.elapsed() / 1000,
                     unsigned(status.dwCheckPoint), unsigned(status.dwWaitHint));
            advapi::setLastError(advapi::ErrorServiceRequestTimeout);
            return false;
        }
        QThread::msleep(stopPollIntervalMs);
        if (!advapi::table().queryServiceStatus(service, &status)) {
            qWarning("stopping: its state cannot be read: %s",
                     qPrintable(advapi::errorText(advapi::lastError())));
            return false;
        }
        // Any change counts as progress, not just a rise. A new wait hint alone does not restart
        // the clock.
        if (status.dwCheckPoint != checkPoint) {
            checkPoint = status.dwCheckPoint;
            sinceProgress.restart();
        }
    }
    return true;
}

bool ServiceController::pause()
{
    advapi::ServiceStatus status{};
    // True means the control was delivered. The service answers with pause pending and reaches
    // paused later, once its main thread has run the operation.
    return d_ptr->control(advapi::ServicePauseContinue, advapi::ControlPause, status);
}

bool ServiceController::resume()
{
    advapi::ServiceStatus status{};
    return d_ptr->control(advapi::ServicePauseContinue, advapi::ControlContinue, status);
}

bool ServiceController::sendCommand(int code)
{
    // A code above 127 would leave the control range, as 128 + 128 is 256. The service can still
    // stop after this check; the control call then fails and returns false.
    if (code < 0 || code > 127 || !isRunning())
        return false;
    advapi::ServiceStatus status{};
    return d_ptr->control(advapi::ServiceUserDefinedControl, userControlBase + advapi::Dword(code),
                          status);
}

bool ServiceController::uninstall()
{
    if (std::optional<SystemdBackend> systemd = d_ptr->systemd()) {
        if (systemd->uninstall())
            return true;
        qWarning("uninstalling %s", qPrintable(systemd->lastError()));
        return false;
    }
    if (!advapi::advapiReady())
        return false;
    const ScopedScHandle manager = ScopedScHandle::openManager(advapi::ManagerAllAccess);
    const ScopedScHandle service =
        ScopedScHandle::openService(manager, d_ptr->serviceName, advapi::DeleteAccess);
    if (!service)
        return false;
    // The manager marks the service for deletion; the entry goes once the service has stopped and
    // the open handles to it are closed. The event source key is not touched here but by
    // ServiceBasePrivate::removeEventSource.
    return advapi::table().deleteService(service.get());
}

bool ServiceController::install(const QString &serviceFilePath, const QString &account,
                                const QString &password)
{
    QProcess process;
    // Account and password are passed even when empty, so that each keeps its position after the
    // switch.
    process.start(serviceFilePath, {QStringLiteral("-i"), account, password});
    // Waits without a time limit; false here also covers an executable that could not be started.
    if (!process.waitForFinished(-1))
        return false;
    // The exit code means something only after a normal exit, so the exit status is checked first.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
