#pragma once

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
    bool stop();
    bool pause();
    bool resume();
    bool sendCommand(int code);
    bool uninstall();

    // Installs by running the given executable with "-i", account and password.
    static bool install(const QString &serviceFilePath, const QString &account = QString(),
                        const QString &password = QString());

private:
    ServiceControllerPrivate *d_ptr;
};
