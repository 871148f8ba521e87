#pragma once

#include "advapi.h"
#include "servicebase.h"
#include "servicecontroller.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <vector>

class ServiceRunState;

class ServiceBasePrivate
{
public:
    ServiceBasePrivate(ServiceBase *owner, const QString &name);

    // The controls the service manager may send, from the service's flags.
    static advapi::Dword acceptedControls(ServiceBase::ServiceFlags flags);

    // "-i": registers the running executable with the service manager.
    bool install(const QString &account, const QString &password);

    // What -i sets beside the registration; a refusal is a warning, the install goes on.
    void setFailureActions(advapi::ScHandle service);
    void limitPrivileges(advapi::ScHandle service);
    void registerEventSource(const QString &executable);
    void registerCrashDumps(const QString &executable);
    // What -u removes beside the registration.
    void removeEventSource();
    void removeCrashDumpSettings();
    // The event log's key for the service's source, under HKEY_LOCAL_MACHINE.
    static QString eventSourceKey(const QString &serviceName);
    // Windows Error Reporting's key for the dumps of an executable, under HKEY_LOCAL_MACHINE.
    static QString crashDumpKey(const QString &executable);

    // "-e": an ordinary process whose event loop's first turn starts the service.
    int runAsApplication();

    // No switch: the run under the service manager, or a start request from a console.
    bool runUnderServiceManager();

    // No switch, and systemd started the process where it is the platform's manager.
    bool startedBySystemd() const;
    // The run for systemd: as "-e", telling systemd how the service goes.
    int runForSystemd();
    // Sends one notification to systemd in that run; nothing otherwise. Any thread.
    void notifySystemd(const QByteArray &state);
    // STOPPING=1, once per run.
    void notifyStopping();

    // The service's operations, reached from the framework's helpers in the main thread.
    void callStart() { q_ptr->start(); }
    void callStop() { q_ptr->stop(); }
    void callPause() { q_ptr->pause(); }
    void callResume() { q_ptr->resume(); }
    void callProcessCommand(int code) { q_ptr->processCommand(code); }

    ServiceBase *q_ptr;
    QString description;
    ServiceBase::StartupType startupType = ServiceBase::ManualStart;
    ServiceBase::ServiceFlags flags;
    QStringList args;
    QStringList privateFolders;
    QStringList requiredPrivileges;
    QString crashDumpFolder;
    ServiceController controller;
    ServiceRunState *runState = nullptr;
    // Set before the run for systemd starts its application, read from any thread after.
    bool notifiesSystemd = false;
    std::atomic<bool> stoppingNotified{false};

private:
    bool makeApplication(const QStringList &arguments, int &argc, QList<QByteArray> &storage,
                         std::vector<char *> &argv);
};
