#include "coreService.h"

#include "adminauthorization.h"
#include "commandlinearguments.h"
#include "core.h"
#include "executablepath.h"
#include "instanceguard.h"
#include "log.h"
#include "logger.h"
#include "logproblems.h"
#include "settings.h"
#include "stopsignals.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QOperatingSystemVersion>
#include <QSysInfo>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// After the event loop has ended the server thread is only finishing; this bounds the wait
// should the gRPC server take longer to let go.
constexpr int kServerThreadEndWaitMs = 5000;

// The run's exit code when the terminal API cannot listen: a failed start, so that the service
// manager's recovery (or systemd's restart) applies.
constexpr int kFailedStartExitCode = -4;
// The run's exit code when a setting cannot be read: the service does not start at all.
constexpr int kBadSettingsExitCode = -5;

// What the service manager is told the start and the stop may take. The start builds Core,
// which connects to the driver (on Windows a refused loopback connect alone takes about 2 s)
// and asks it for its registers: with a hung or absent driver up to about 15 s. The stop is
// bounded by the requests it releases and the server's end.
constexpr int kStartStepMs = 20000;
constexpr int kStopStepMs = 15000;

// The switches that only talk to the service manager (or print): they run beside a running
// service and are never refused by the instance guard.
bool isControlSwitch(const char *argument)
{
    static const char *const switches[] = {"-i", "-install",   "-u", "-uninstall", "-v", "-version",
                                           "-t", "-terminate", "-p", "-pause",     "-r", "-resume",
                                           "-c", "-command",   "-h", "-help"};
    if (!argument)
        return false;
    for (const char *known : switches) {
        if (qstrcmp(argument, known) == 0)
            return true;
    }
    return false;
}

} // namespace

void Identity::apply()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganizationName));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(kOrganizationDomain));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
}

CoreService::CoreService(int argc, char **argv)
    : ApplicationService<QCoreApplication>(argc, argv,
                                           QString::fromLatin1(Identity::kApplicationName))
{
    Identity::apply();
    launchSwitches = commandLineArguments(argc, argv).mid(1);

    if (!isControlSwitch(argc > 1 ? argv[1] : nullptr)) {
        // Decided before anything is claimed: an elevated copy takes over from this one, which
        // ends before it holds the guard; otherwise this one runs on without the rights.
        if (handOverToElevatedCopy(argc > 1 ? argv[1] : nullptr)) {
            std::printf("%s goes on in an elevated copy\n", Identity::kApplicationName);
            std::fflush(stdout);
            std::exit(0);
        }
        guard.emplace(QCoreApplication::applicationName());
        if (!guard->claim()) {
            if (guard->outcome() == InstanceGuard::Outcome::HeldElsewhere) {
                // The copy that runs, for whoever looks for it; "unknown" where the system
                // does not say.
                const qint64 holder = guard->holderPid();
                LOG_ERROR(Log::kCore)
                    << QCoreApplication::applicationName() << " already running with pid: "
                    << (holder > 0 ? QByteArray::number(holder) : QByteArrayLiteral("unknown"))
                           .constData()
                    << "!";
            } else {
                LOG_ERROR(Log::kCore) << QCoreApplication::applicationName()
                                      << "cannot tell whether another copy runs, and does not "
                                         "start: the instance guard"
                                      << guard->errorString();
            }
            guard.reset();
            std::exit(1);
        }
    }

    setServiceDescription(
        QStringLiteral("[Tarnell] MeroESM Driver via connect MeroDriver and TSPIOT::ESM"));
    setStartupType(AutoStart);
    setServiceFlags(StopOnShutdown);
    // Beside the program. The logs hold cashiers' names and tax numbers, and so may a dump.
    const QString programFolder =
        QFileInfo(executablePath(QString::fromLocal8Bit(argc > 0 ? argv[0] : ""))).absolutePath();
    setPrivateFolders({programFolder + QStringLiteral("/logs")});
    setCrashDumpFolder(programFolder + QStringLiteral("/dumps"));
    // What the service does needs no privilege but these: traversing folders it may not list
    // (on the way to its logs), and the instance guard's segment in the global namespace. Its
    // sockets (loopback), its registry key, the event log and a caller's process and token
    // opened for queries take none.
    setRequiredPrivileges(
        {QStringLiteral("SeChangeNotifyPrivilege"), QStringLiteral("SeCreateGlobalPrivilege")});
}

CoreService::~CoreService()
{
    if (ranService)
        LOG_INFO(Log::kCore) << "exit";
    stopCore();
    // The service object goes: the log files' troubles reach the console alone from now on.
    LogProblems::setForwarder(nullptr);
}

void CoreService::start()
{
    if (core)
        return;
    reportProgress(kStartStepMs);

    // Before Core: what its parts log while they start (a driver out of reach, a port taken)
    // must reach the log files, as a service's standard error leads nowhere.
    Log::init();
    ranService = true;
    watchStopSignals();

    std::shared_ptr<CallerCheck> callerCheck;
    if (!readSettings(&callerCheck)) {
        QCoreApplication::exit(kBadSettingsExitCode);
        return;
    }

    Core *const built = new Core(QString::fromLatin1(meroDriverHost_), kMeroDriverPort,
                                 QStringLiteral("127.0.0.1:4042"), stopWanted, callerCheck);
    {
        QMutexLocker locker(&coreMutex);
        core = built;
    }

    // Ready once the terminal API listens (systemd waits for that); later lines follow the
    // driver's reachability.
    QObject::connect(core, &Core::servingStatusChanged, core, [this](const QString &status) {
        if (readyReported) {
            reportStatus(status);
            return;
        }
        readyReported = true;
        reportReady(status);
    });
    // Without its API the service is of no use: the start has failed (the reason is logged).
    QObject::connect(core, &Core::servingFailed, core, [] {
        LOG_ERROR(Log::kCore) << "The terminal API could not listen; the service ends";
        QCoreApplication::exit(kFailedStartExitCode);
    });

    logSystemVersion();

    if (!AdminAuthorization::isAdministrator()) {
        // An elevated copy, where there could be one, was asked for before the guard was
        // claimed; here only why there is none.
        if (!AdminAuthorization::canRelaunchElevated())
            AdminAuthorization::getAdminRights(QCoreApplication::applicationFilePath(),
                                               launchSwitches);
        LOG_WARNING(Log::kCore) << "Need admin rights";
        return;
    }

    QObject::connect(application(), &QCoreApplication::aboutToQuit, core, &Core::aboutToQuit);
}

bool CoreService::readSettings(std::shared_ptr<CallerCheck> *check)
{
    Settings::Values values;
    QVector<AllowedCaller> allowed;
    QString error;
    if (!Settings::read(&values, &error) ||
        !Settings::resolveCallers(values.allowedCallers, &allowed, &error)) {
        LOG_ERROR(Log::kCore) << "The settings cannot be read, the service does not start:"
                              << error;
        return false;
    }

    // The start's lines on the settings come before the level applies: core.log has them at
    // every level.
    if (allowed.isEmpty()) {
        LOG_INFO(Log::kCore) << "Allowed callers: every local account; none are named in"
                             << Settings::location();
    } else {
        QStringList shown;
        for (const AllowedCaller &caller : allowed)
            shown.append(caller.entry == caller.id
                             ? caller.id
                             : QStringLiteral("%1 (%2)").arg(caller.entry, caller.id));
        LOG_INFO(Log::kCore) << "Allowed callers:" << shown.join(QStringLiteral(", ")) << "from"
                             << Settings::location();
        *check = std::make_shared<CallerCheck>(allowed);
    }

    const Logger::LogLevel level = values.logLevel.value_or(Settings::kDefaultLogLevel);
    const QByteArray levelName = Logger::levelToString(level).toLatin1();
    if (values.logLevel)
        LOG_INFO(Log::kCore) << "Log level:" << levelName.constData() << "from"
                             << Settings::location();
    else
        LOG_INFO(Log::kCore) << "Log level:" << (levelName + ';').constData() << Settings::kLogLevel
                             << "is not set in" << Settings::location();
    const int days = values.logDaysKept.value_or(Settings::kDefaultLogDaysKept);
    if (values.logDaysKept)
        LOG_INFO(Log::kCore) << "Log days kept:" << days << "from" << Settings::location();
    else
        LOG_INFO(Log::kCore) << "Log days kept:" << QByteArray::number(days).append(';').constData()
                             << Settings::kLogDaysKept << "is not set in" << Settings::location();
    Log::setDaysKept(days);
    Log::setFileLevel(level);
    return true;
}

bool CoreService::handOverToElevatedCopy(const char *firstArgument)
{
    // Only an ordinary run has someone to ask: the service manager's run has its account's
    // rights, and a console start only asks the manager.
    const bool ordinaryRun =
        qstrcmp(firstArgument, "-e") == 0 || qstrcmp(firstArgument, "-exec") == 0;
    if (!ordinaryRun || AdminAuthorization::isAdministrator() ||
        !AdminAuthorization::canRelaunchElevated())
        return false;
    return AdminAuthorization::getAdminRights(executablePath(QString()), launchSwitches);
}

void CoreService::stop()
{
    reportProgress(kStopStepMs);
    LOG_ERROR(Log::kCore) << "Service stopping...";
    stopCore();
    if (QCoreApplication *app = application())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
    LOG_ERROR(Log::kCore) << "Service stop requested.";
}

int CoreService::runApplication()
{
    const int result = ApplicationService<QCoreApplication>::runApplication();
    // The loop may end without a stop (the framework allows it): Core goes now, while the
    // application object and the logger it uses are still there.
    stopCore();
    // The server thread outlives Core by design; let it end before the application object,
    // and the logger with it, go away.
    if (!Core::waitForServerThreads(kServerThreadEndWaitMs))
        LOG_WARNING(Log::kCore) << "The server thread has not ended";
    return result;
}

QVersionNumber CoreService::systemVersion(int major, int minor, int micro)
{
    return QVersionNumber::fromString(QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(micro));
}

void CoreService::logSystemVersion()
{
#ifdef Q_OS_WIN
    static const QVersionNumber version = [] {
        const QOperatingSystemVersion current = QOperatingSystemVersion::current();
        return systemVersion(current.majorVersion(), current.minorVersion(),
                             current.microVersion());
    }();
    LOG_WARNING(Log::kCore) << "Windows current version: " << version.toString();
#else
    // Elsewhere the kernel's numbers stand in, with the system's own name and version beside.
    static const QVersionNumber version = [] {
        const QVersionNumber kernel = QVersionNumber::fromString(QSysInfo::kernelVersion());
        return systemVersion(kernel.majorVersion(), kernel.minorVersion(), kernel.microVersion());
    }();
    LOG_WARNING(Log::kCore) << "Windows current version: " << version.toString()
                            << QSysInfo::kernelType() << QSysInfo::prettyProductName();
#endif
}

void CoreService::stopCore()
{
    if (!core)
        return;
    emit core->aboutToQuit();
    Core *const stopped = core;
    {
        QMutexLocker locker(&coreMutex);
        core = nullptr;
    }
    delete stopped;
}

void CoreService::prepareStop()
{
    // Core may still be on its way (waiting for the driver): it reads this flag.
    *stopWanted = true;
    QMutexLocker locker(&coreMutex);
    if (core)
        core->releaseForStop();
}

void CoreService::watchStopSignals()
{
    if (stopSignals)
        return;
    // A child of the application object, so that it goes with the event loop it serves.
    stopSignals = new StopSignals(application());
    QObject::connect(
        stopSignals, &StopSignals::stopAnnounced, stopSignals, [this] { announceStop(); },
        Qt::DirectConnection);
    QObject::connect(stopSignals, &StopSignals::stopRequested, stopSignals, [this] {
        // The same as the service manager's stop.
        stop();
        QCoreApplication::quit();
    });
}
