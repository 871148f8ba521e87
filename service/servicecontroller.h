#pragma once

#include "advapi.h"
#include "servicebase.h"

#include <QString>
#include <QStringList>

class ServiceControllerPrivate;

// Operations on an installed service, addressed by its name. Every operation opens what it
// needs from the service manager and closes it again; without the service functions each one
// fails.
class ServiceController
{
public:
    explicit ServiceController(const QString &name);
    ~ServiceController();

    ServiceController(const ServiceController &) = delete;
    ServiceController &operator=(const ServiceController &) = delete;

    QString serviceName() const;

    bool isInstalled() const;
    bool isRunning() const;
    QString serviceFilePath() const;
    QString serviceDescription() const;
    ServiceBase::StartupType startupType() const;

    bool start();
    bool start(const QStringList &arguments);
    // Sends the stop and waits while the service makes progress towards stopped; false with a
    // warning and the last error set when it did not stop.
    bool stop();
    bool pause();
    bool resume();
    bool sendCommand(int code);
    bool uninstall();

    // Installs by running the given executable with "-i", account and password.
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());

private:
    static bool waitUntilStopped(advapi::ScHandle service, advapi::ServiceStatus &status);

    ServiceControllerPrivate *d_ptr;
};
