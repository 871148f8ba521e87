#include "servicebase_p.h"

#include "executablepath.h"
#include "folderaccess.h"
#include "scopedschandle.h"
#include "servicestarter.h"
#include "systemdbackend.h"
#include "systemdnotify.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <iterator>
#include <vector>

ServiceBasePrivate::ServiceBasePrivate(ServiceBase *owner, const QString &name)
    : q_ptr(owner)
    , controller(name)
{}

advapi::Dword ServiceBasePrivate::acceptedControls(ServiceBase::ServiceFlags flags)
{
    advapi::Dword controls = 0;
    if (flags.testFlag(ServiceBase::Suspendable))
        controls |= advapi::AcceptPauseContinue;
    if (!flags.testFlag(ServiceBase::Unstoppable))
        controls |= advapi::AcceptStop;
    if (flags.testFlag(ServiceBase::StopOnShutdown))
        controls |= advapi::AcceptShutdown;
    return controls;
}

bool ServiceBasePrivate::install(const QString &account, const QString &password)
{
    if (std::optional<SystemdBackend> systemd =
            SystemdBackend::forService(controller.serviceName())) {
        // systemd runs a unit under a user name alone; there is no password to give. The
        // private folders are the only ones the sandboxed service may write.
        if (systemd->install(executablePath(args.value(0)), account, description,
                             startupType == ServiceBase::AutoStart, privateFolders))
            return true;
        qWarning("installing %s", qPrintable(systemd->lastError()));
        return false;
    }
    if (!advapi::advapiReady())
        return false;
    const ScopedScHandle manager = ScopedScHandle::openManager(advapi::ManagerAllAccess);
    if (!manager)
        return false;

    const advapi::Dword startType =
        startupType == ServiceBase::AutoStart ? advapi::AutoStartType : advapi::DemandStartType;

    // A bare account name means a local account; the local system account is the default
    // and is never passed by name.
    QString accountName = account;
    bool passAccount = false;
    if (!accountName.isEmpty()) {
        if (!accountName.contains(QLatin1Char('\\')))
            accountName.prepend(QStringLiteral(".\\"));
        passAccount = !accountName.endsWith(QStringLiteral("\\LocalSystem"));
    }
    const bool passPassword = passAccount && !password.isEmpty();
    const advapi::Dword serviceType = passAccount
                                          ? advapi::Win32OwnProcess
                                          : advapi::Win32OwnProcess | advapi::InteractiveProcess;

    const QString name = controller.serviceName();
    const QString binaryPath = QLatin1Char('"') + executablePath(args.value(0)) + QLatin1Char('"');
    const ScopedScHandle service(advapi::table().createService(
        manager.get(), advapi::wide(name), advapi::wide(name), advapi::ServiceAllAccess,
        serviceType, startType, advapi::ErrorNormal, advapi::wide(binaryPath), nullptr, nullptr,
        nullptr, passAccount ? advapi::wide(accountName) : nullptr,
        passPassword ? advapi::wide(password) : nullptr));
    if (!service)
        return false;
    if (!description.isEmpty()) {
        std::vector<advapi::WChar> text(advapi::wide(description),
                                        advapi::wide(description) + description.size() + 1);
        advapi::ServiceDescription info{};
        info.lpDescription = text.data();
        advapi::table().changeServiceConfig2(service.get(), advapi::ConfigDescription, &info);
    }
    setFailureActions(service.get());
    limitPrivileges(service.get());
    registerEventSource(executablePath(args.value(0)));
    for (const QString &folder : privateFolders) {
        QString error;
        if (!folderaccess::restrict(folder, account, &error))
            qWarning("The folder %s keeps the access list it inherits: %s", qPrintable(folder),
                     qPrintable(error));
    }
    return true;
}

void ServiceBasePrivate::setFailureActions(advapi::ScHandle service)
{
    // A service that crashed or failed to start stays down until someone notices, unless the
    // manager restarts it: after 5 s, then 10 s, then every minute, counting afresh after a
    // day without failures. Without the flag the manager would act on crashes alone, not on
    // a run that ends with an error of its own (the terminal API's port taken, say).
    advapi::ScAction actions[] = {{advapi::ActionRestart, 5000},
                                  {advapi::ActionRestart, 10000},
                                  {advapi::ActionRestart, 60000}};
    advapi::ServiceFailureActions failureActions{};
    failureActions.dwResetPeriod = 24 * 60 * 60;
    failureActions.cActions = advapi::Dword(std::size(actions));
    failureActions.lpsaActions = actions;
    // Setting them is worth a warning, not a failed install: the service runs without them.
    if (!advapi::table().changeServiceConfig2(service, advapi::ConfigFailureActions,
                                              &failureActions))
        qWarning("The service %s has no restart actions: %s", qPrintable(controller.serviceName()),
                 qPrintable(advapi::errorText(advapi::lastError())));
    advapi::ServiceFailureActionsFlag flag{};
    flag.fFailureActionsOnNonCrashFailures = 1;
    if (!advapi::table().changeServiceConfig2(service, advapi::ConfigFailureActionsFlag, &flag))
        qWarning("The service %s restarts only after a crash, not after a failed run: %s",
                 qPrintable(controller.serviceName()),
                 qPrintable(advapi::errorText(advapi::lastError())));
}

void ServiceBasePrivate::limitPrivileges(advapi::ScHandle service)
{
    // Neither is worth a failed install: the service runs without them, with more rights.
    const QString name = controller.serviceName();
    if (!requiredPrivileges.isEmpty()) {
        std::vector<advapi::WChar> names;
        for (const QString &privilege : requiredPrivileges) {
            names.insert(names.end(), advapi::wide(privilege),
                         advapi::wide(privilege) + privilege.size());
            names.push_back(0);
        }
        names.push_back(0);
        advapi::ServiceRequiredPrivilegesInfo info{};
        info.pmszRequiredPrivileges = names.data();
        if (!advapi::table().changeServiceConfig2(service, advapi::ConfigRequiredPrivilegesInfo,
                                                  &info))
            qWarning("The service %s keeps every privilege of its account: %s", qPrintable(name),
                     qPrintable(advapi::errorText(advapi::lastError())));
    }
    advapi::ServiceSidInfo sid{};
    sid.dwServiceSidType = advapi::ServiceSidTypeUnrestricted;
    if (!advapi::table().changeServiceConfig2(service, advapi::ConfigServiceSidInfo, &sid))
        qWarning("The service %s has no SID of its own: %s", qPrintable(name),
                 qPrintable(advapi::errorText(advapi::lastError())));
}

QString ServiceBasePrivate::eventSourceKey(const QString &serviceName)
{
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
           serviceName;
}

void ServiceBasePrivate::registerEventSource(const QString &executable)
{
    // The event log finds the text of the service's entries in the message table of the
    // executable registered for its source; without it every entry reads "the description
    // cannot be found".
    const advapi::Table &functions = advapi::table();
    const QString name = controller.serviceName();
    const QString keyPath = eventSourceKey(name);
    advapi::Key key = nullptr;
    advapi::Status status =
        functions.regCreateKeyEx
            ? functions.regCreateKeyEx(advapi::localMachine(), advapi::wide(keyPath), 0, nullptr, 0,
                                       advapi::KeySetValue, nullptr, &key, nullptr)
            : advapi::Status(advapi::ErrorInvalidHandle);
    if (status == 0) {
        const QString file = QDir::toNativeSeparators(executable);
        status = functions.regSetValueEx(key, advapi::wide(QStringLiteral("EventMessageFile")), 0,
                                         advapi::RegExpandSz,
                                         reinterpret_cast<const advapi::Byte *>(file.utf16()),
                                         advapi::Dword((file.size() + 1) * sizeof(advapi::WChar)));
        if (status == 0) {
            // Error, warning and information entries.
            const advapi::Dword types = 7;
            status = functions.regSetValueEx(
                key, advapi::wide(QStringLiteral("TypesSupported")), 0, advapi::RegDword,
                reinterpret_cast<const advapi::Byte *>(&types), advapi::Dword(sizeof(types)));
        }
        functions.regCloseKey(key);
    }
    if (status != 0)
        qWarning("The service %s is not registered as an event source: %s", qPrintable(name),
                 qPrintable(advapi::errorText(advapi::Dword(status))));
}

void ServiceBasePrivate::removeEventSource()
{
    const advapi::Table &functions = advapi::table();
    if (!functions.regDeleteKey)
        return;
    const advapi::Status status = functions.regDeleteKey(
        advapi::localMachine(), advapi::wide(eventSourceKey(controller.serviceName())));
    // Never there (installed by an older version): nothing to remove.
    constexpr advapi::Status fileNotFound = 2;
    if (status != 0 && status != fileNotFound)
        qWarning("The event source %s stays registered: %s", qPrintable(controller.serviceName()),
                 qPrintable(advapi::errorText(advapi::Dword(status))));
}

bool ServiceBasePrivate::makeApplication(const QStringList &arguments, int &argc,
                                         QList<QByteArray> &storage, std::vector<char *> &argv)
{
    storage.clear();
    for (const QString &argument : arguments)
        storage.append(argument.toLocal8Bit());
    argv.clear();
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    argc = storage.size();
    q_ptr->makeApplication(argc, argv.data());
    return QCoreApplication::instance() != nullptr;
}

int ServiceBasePrivate::runAsApplication()
{
    // The application keeps references to the count and the vector for its whole life.
    int argc = 0;
    QList<QByteArray> storage;
    std::vector<char *> argv;
    if (!makeApplication(args, argc, storage, argv))
        return -1;
    int result = 0;
    {
        ServiceStarter starter(this);
        QTimer::singleShot(0, &starter, &ServiceStarter::slotStart);
        result = q_ptr->runApplication();
    }
    delete QCoreApplication::instance();
    return result;
}

bool ServiceBasePrivate::startedBySystemd() const
{
    return systemdnotify::startedBySystemd() &&
           SystemdBackend::forService(controller.serviceName());
}

int ServiceBasePrivate::runForSystemd()
{
    // READY=1 comes from the service itself, once it serves (ServiceBase::reportReady).
    notifiesSystemd = true;
    stoppingNotified = false;
    const int result = runAsApplication();
    // The loop may also end without a stop.
    notifyStopping();
    notifiesSystemd = false;
    return result;
}

void ServiceBasePrivate::notifySystemd(const QByteArray &state)
{
    if (notifiesSystemd)
        systemdnotify::notify(state);
}

void ServiceBasePrivate::notifyStopping()
{
    if (notifiesSystemd && !stoppingNotified.exchange(true))
        systemdnotify::notify(QByteArrayLiteral("STOPPING=1"));
}
