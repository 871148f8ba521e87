#include "servicebase_p.h"

#include "executablepath.h"
#include "folderaccess.h"
#include "scopedschandle.h"
#include "servicestarter.h"
#include "systemdbackend.h"
#include "systemdnotify.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <iterator>
#include <vector>

namespace {

struct RegistryValue
{
    const char *name;
    advapi::Dword type;
    QByteArray data;
};

// A string value's data: the text in UTF-16 with its terminating null.
QByteArray stringData(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()),
                      int((text.size() + 1) * sizeof(advapi::WChar)));
}

QByteArray dwordData(advapi::Dword value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), int(sizeof(value)));
}

// Creates the key under HKEY_LOCAL_MACHINE (or opens it) and sets the values: 0, or the status
// of the first step that failed.
advapi::Status writeRegistryKey(const QString &path, const std::vector<RegistryValue> &values)
{
    const advapi::Table &functions = advapi::table();
    if (!functions.regCreateKeyEx)
        return advapi::Status(advapi::ErrorInvalidHandle);
    advapi::Key key = nullptr;
    advapi::Status status =
        functions.regCreateKeyEx(advapi::localMachine(), advapi::wide(path), 0, nullptr, 0,
                                 advapi::KeySetValue, nullptr, &key, nullptr);
    if (status != 0)
        return status;
    for (const RegistryValue &value : values) {
        status = functions.regSetValueEx(
            key, advapi::wide(QString::fromLatin1(value.name)), 0, value.type,
            reinterpret_cast<const advapi::Byte *>(value.data.constData()),
            advapi::Dword(value.data.size()));
        if (status != 0)
            break;
    }
    functions.regCloseKey(key);
    return status;
}

// Deletes the key under HKEY_LOCAL_MACHINE: 0 also when it was never there (or the registry
// functions are not), or the status of the failure.
advapi::Status deleteRegistryKey(const QString &path)
{
    const advapi::Table &functions = advapi::table();
    if (!functions.regDeleteKey)
        return 0;
    const advapi::Status status =
        functions.regDeleteKey(advapi::localMachine(), advapi::wide(path));
    return status == advapi::Status(advapi::ErrorFileNotFound) ? 0 : status;
}

} // namespace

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
    const QString executable = executablePath(args.value(0));
    const QString binaryPath = QLatin1Char('"') + executable + QLatin1Char('"');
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
    registerEventSource(executable);
    registerCrashDumps(executable);
    // The dumps hold what the process held: they get the private folders' access list.
    QStringList restricted = privateFolders;
    if (!crashDumpFolder.isEmpty() && !restricted.contains(crashDumpFolder))
        restricted.append(crashDumpFolder);
    for (const QString &folder : restricted) {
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
    // cannot be found". It takes error, warning and information entries.
    const QString name = controller.serviceName();
    const advapi::Status status = writeRegistryKey(
        eventSourceKey(name), {{"EventMessageFile", advapi::RegExpandSz,
                                stringData(QDir::toNativeSeparators(executable))},
                               {"TypesSupported", advapi::RegDword, dwordData(7)}});
    if (status != 0)
        qWarning("The service %s is not registered as an event source: %s", qPrintable(name),
                 qPrintable(advapi::errorText(advapi::Dword(status))));
}

void ServiceBasePrivate::removeEventSource()
{
    // Never there (installed by an older version): nothing to remove.
    const advapi::Status status = deleteRegistryKey(eventSourceKey(controller.serviceName()));
    if (status != 0)
        qWarning("The event source %s stays registered: %s", qPrintable(controller.serviceName()),
                 qPrintable(advapi::errorText(advapi::Dword(status))));
}

QString ServiceBasePrivate::crashDumpKey(const QString &executable)
{
    return QStringLiteral("SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\") +
           QFileInfo(executable).fileName();
}

void ServiceBasePrivate::registerCrashDumps(const QString &executable)
{
    if (crashDumpFolder.isEmpty())
        return;
    // Minidumps (the threads, their stacks and the modules: where it crashed), the newest five.
    constexpr advapi::Dword dumpCount = 5;
    constexpr advapi::Dword miniDump = 1;
    const QString folder = QDir::toNativeSeparators(QDir(crashDumpFolder).absolutePath());
    const advapi::Status status = writeRegistryKey(
        crashDumpKey(executable), {{"DumpFolder", advapi::RegExpandSz, stringData(folder)},
                                   {"DumpCount", advapi::RegDword, dwordData(dumpCount)},
                                   {"DumpType", advapi::RegDword, dwordData(miniDump)}});
    if (status != 0)
        qWarning("The service %s keeps no dumps of its crashes in %s: %s",
                 qPrintable(controller.serviceName()), qPrintable(folder),
                 qPrintable(advapi::errorText(advapi::Dword(status))));
}

void ServiceBasePrivate::removeCrashDumpSettings()
{
    if (crashDumpFolder.isEmpty())
        return;
    const QString executable = executablePath(args.value(0));
    const advapi::Status status = deleteRegistryKey(crashDumpKey(executable));
    if (status != 0)
        qWarning("The crash dump settings of %s stay registered: %s",
                 qPrintable(QFileInfo(executable).fileName()),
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
