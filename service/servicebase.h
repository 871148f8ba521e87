#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>

class ServiceBasePrivate;

// The base of the program's service object: its name, description, start type and flags, the
// copied command line, the command-line dispatch and the event-log writer. One per process.
class ServiceBase
{
public:
    enum MessageType { Success = 0, Error, Warning, Information };

    enum ServiceFlag { Default = 0x0, Suspendable = 0x1, Unstoppable = 0x2, StopOnShutdown = 0x4 };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    enum StartupType { AutoStart = 0, ManualStart };

    ServiceBase(int argc, char **argv, const QString &name);
    virtual ~ServiceBase();

    ServiceBase(const ServiceBase &) = delete;
    ServiceBase &operator=(const ServiceBase &) = delete;

    // Reads the command line and performs it; the result is the process's exit code.
    int exec();

    QString serviceName() const;

    QString serviceDescription() const;
    void setServiceDescription(const QString &description);

    StartupType startupType() const;
    void setStartupType(StartupType startupType);

    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);

    // Folders only the service's account and administrators may reach: under the Windows
    // service manager -i creates them and gives them that access list (a refusal is a warning);
    // under systemd it creates them for the unit's account (mode 0750), and they are all the
    // sandboxed service may write.
    QStringList privateFolders() const;
    void setPrivateFolders(const QStringList &folders);

    // The privileges the service's process keeps under the Windows service manager (names such
    // as "SeChangeNotifyPrivilege"): -i lists them to the manager, which takes every other
    // privilege of the account out of the service's token. Empty: all of the account's. -i also
    // gives the service its own SID (NT SERVICE\name) in its token, which access lists may name.
    QStringList requiredPrivileges() const;
    void setRequiredPrivileges(const QStringList &privileges);

    // Where Windows Error Reporting writes a dump of the service's process when it crashes: -i
    // creates the folder with the private folders' access list (a dump holds what the process
    // held) and registers it for the executable's file name; -u removes that registration.
    // Empty: -i registers nothing. Not used under systemd.
    QString crashDumpFolder() const;
    void setCrashDumpFolder(const QString &folder);

    void logMessage(const QString &message, MessageType type = Success, int id = 0,
                    uint category = 0, const QByteArray &data = QByteArray());

    static ServiceBase *instance();

    // Tells the service that a stop is coming, on the thread that receives it, before the stop
    // is handed to the main thread (which may be busy). In a run for systemd, systemd hears of
    // it too (STOPPING=1).
    void announceStop();

    // In a run for systemd (no switch, started by systemd on Linux): tells systemd the service
    // is ready (READY=1), which it waits for, with a line of status for operators (STATUS=,
    // shown by "systemctl status"); and later a new line alone. Elsewhere they do nothing. Any
    // thread.
    void reportReady(const QString &status);
    void reportStatus(const QString &status);

    // Under the service manager, while a start or a stop is under way: the next step may take
    // up to stepMs. The manager hears of progress until that time has passed, and then judges
    // the service by it. Elsewhere it does nothing. Any thread.
    void reportProgress(int stepMs);

protected:
    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    virtual void makeApplication(int &argc, char **argv) = 0;
    virtual int runApplication() = 0;

    // Runs on the thread that receives a stop, not on the main thread, before stop() is called
    // there; it must be thread-safe. Lets a service release what would hold the main thread up.
    virtual void prepareStop() {}

private:
    friend class ServiceBasePrivate;

    ServiceBasePrivate *d_ptr;
    static ServiceBase *s_instance;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ServiceBase::ServiceFlags)
