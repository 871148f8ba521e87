#pragma once

#include "advapi.h"

#include <QEvent>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QStringList>
#include <QWaitCondition>

#include <atomic>

class ServiceControllerHandler;

// A control on its way to the main thread. Several controls can wait there at once (a stop
// during a slow start); the token lets each waiter go on only once its own control is handled.
class HandOverEvent : public QEvent
{
public:
    HandOverEvent(int type, quint64 token)
        : QEvent(QEvent::Type(type))
        , m_token(token)
    {}

    quint64 token() const { return m_token; }

private:
    quint64 m_token;
};

// What the main thread, the dispatcher thread and the service entry share while the process
// runs under the service manager. One per process, reachable through current().
class ServiceRunState
{
public:
    explicit ServiceRunState(advapi::Dword acceptedControls);

    static ServiceRunState *current();
    static void setCurrent(ServiceRunState *state);

    // Stores the state and reports the whole status record.
    void setState(advapi::Dword state);
    // Reports the status record again unless the service has stopped.
    void reportUnlessStopped();
    void setAcceptedControls(advapi::Dword controls);
    void setExitCode(advapi::Dword exitCode);
    void setStatusHandle(advapi::StatusHandle handle);
    advapi::Dword currentState() const;

    // Hands a control over to the main thread and waits until it has been handled there.
    // Called with mutex held. A control that arrives after the event loop has ended, or once
    // the handler object is gone, is not handed over: false, and nobody waits.
    bool handOver(int eventType);
    // Whether controls still reach the main thread. Called with mutex held.
    bool isAcceptingControls() const { return m_accepting && m_handler; }
    // The main thread has handled the control handed over with this token.
    void controlHandled(quint64 token);
    // How many handed-over controls still wait for the main thread. Called with mutex held.
    int pendingControls() const { return m_pending.size(); }
    // From now on controls reach the handler object; until stopAcceptingControls.
    void startAcceptingControls(ServiceControllerHandler *handler);
    void stopAcceptingControls();
    ServiceControllerHandler *takeHandler();

    // The control handler marks the time it runs, so that the run's end can wait for it: the
    // service manager may hold a lock of its own while a handler runs (Wine's does) that the
    // final report of the stopped state needs, and a handler that then waited for the status
    // would never return.
    void enterHandler();
    void leaveHandler();
    // After stopAcceptingControls: waits until no control handler runs, at most timeoutMs.
    bool waitForHandlers(int timeoutMs);

    QStringList serviceArgs;
    QWaitCondition condition;
    QMutex mutex;
    QSemaphore argumentsReady;
    QSemaphore applicationReady;
    // Whether the main thread got as far as an application object; the service entry
    // registers its control handler only then.
    std::atomic<bool> applicationCreated{false};

private:
    void report();

    // The status record and its handle are written by the main thread and the manager's
    // threads alike; reports go out whole and in order.
    mutable QMutex m_statusMutex;
    advapi::ServiceStatus m_status;
    advapi::StatusHandle m_statusHandle = nullptr;

    // Guarded by mutex.
    ServiceControllerHandler *m_handler = nullptr;
    bool m_accepting = false;
    QSet<quint64> m_pending;
    quint64 m_lastToken = 0;
    int m_handlersRunning = 0;
};
