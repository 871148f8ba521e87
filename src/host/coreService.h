#pragma once

#include "applicationservice.h"

#include "instanceguard.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QVersionNumber>

#include <atomic>
#include <memory>
#include <optional>

class CallerCheck;
class Core;
class StopSignals;

// The program's identity, set by the entry point and again by the service object.
namespace Identity {
inline constexpr const char kApplicationName[] = "MeroEsm";
inline constexpr const char kOrganizationName[] = "Tarnell";
inline constexpr const char kOrganizationDomain[] = "tarnell.example";
inline constexpr const char kVersion[] = "1.0.1";
inline constexpr const char kLocale[] = "ru_RU";

// Sets the application name, organisation and version.
void apply();
} // namespace Identity

// The program's service: it builds Core when the service starts and takes it down when the
// service stops, whether the service manager asks or (in an ordinary run) a stop signal does.
class CoreService : public ApplicationService<QCoreApplication>
{
public:
    CoreService(int argc, char **argv);
    ~CoreService() override;

    // The operating system's version as the version line shows it: the three numbers joined
    // with dots and read back as a version number.
    static QVersionNumber systemVersion(int major, int minor, int micro);

protected:
    void start() override;
    void stop() override;
    int runApplication() override;
    void prepareStop() override;

private:
    // In an ordinary run (-e) without administrator rights, where the system can elevate:
    // launches an elevated copy with this process's switches; true when it was launched.
    bool handOverToElevatedCopy(const char *firstArgument);
    void logSystemVersion();
    void watchStopSignals();
    // Reads the settings, logs them and applies the log files' level and days; *check stays
    // null when every account may call. False, with an Error line, when the settings cannot
    // be read.
    static bool readSettings(std::shared_ptr<CallerCheck> *check);
    // Stops Core and lets it go; nothing when there is none.
    void stopCore();

    // Guards core against its deletion while another thread announces a stop to it.
    QMutex coreMutex;
    Core *core = nullptr;
    QPointer<StopSignals> stopSignals;
    // Whether the service has told its manager it is ready (Core's server listens).
    bool readyReported = false;
    // Whether this process ran the service (and set up its logs), rather than a control switch
    // whose answer an operator reads alone.
    bool ranService = false;
    // Held for the whole run, so that a second copy is refused rather than running beside
    // this one without its API; a control switch holds none.
    std::optional<InstanceGuard> guard;
    // The switches this process was started with, as given: an elevated copy gets the same.
    // (The application's own argument list starts with the program and has lost "-e".)
    QStringList launchSwitches;
    // Set by whoever learns of a stop first, also while Core is still being built.
    const std::shared_ptr<std::atomic<bool>> stopWanted =
        std::make_shared<std::atomic<bool>>(false);
};
