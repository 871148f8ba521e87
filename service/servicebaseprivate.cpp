#include "servicebase_p.h"

#include "executablepath.h"
#include "scopedschandle.h"
#include "servicestarter.h"
#include "systemdbackend.h"
#include "systemdnotify.h"

#include <QCoreApplication>
#include <QTimer>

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
        // systemd runs a unit under a user name alone; there is no password to give.
        if (systemd->install(executablePath(args.value(0)), account, description,
                             startupType == ServiceBase::AutoStart))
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
    return true;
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
