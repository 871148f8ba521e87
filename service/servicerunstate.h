#pragma once

#include "advapi.h"

#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ServiceControllerHandler;

// What the main thread, the dispatcher thread and the service entry share while the process
// runs under the service manager. One per process, reachable through current().
//
// The manager judges a service by its reports: a pending state whose check point does not rise
// within its wait hint is a hung service, and a control handler that does not return blocks
// every later control (stop and shutdown among them). So controls are only posted to the main
// thread here, never waited for, and while a state is pending a thread of its own reports
// progress for as long as the step under way may take, and no longer.
class ServiceRunState
{
public:
    // How often a pending state's check point rises while its step may still be under way.
    static constexpr int progressIntervalMs = 1000;
    // How long each pending state may take unless the service says otherwise (reportProgress).
    static constexpr int defaultStartStepMs = 30000;
    static constexpr int defaultStopStepMs = 30000;
    static constexpr int defaultPauseStepMs = 10000;
    // How long the handler of a stop waits for the service's stop to have run in the main
    // thread: callers that delete or replace the program as soon as the control returns (Wine's
    // installer does) find it done when it is quick, and the manager never waits long, far
    // below the 30 s it allows a handler.
    static constexpr int stopAcknowledgeWaitMs = 2000;

    explicit ServiceRunState(advapi::Dword acceptedControls);
    ~ServiceRunState();

    ServiceRunState(const ServiceRunState &) = delete;
    ServiceRunState &operator=(const ServiceRunState &) = delete;

    static ServiceRunState *current();
    static void setCurrent(ServiceRunState *state);

    // Stores a settled state (check point and wait hint 0) and reports the whole record.
    void setState(advapi::Dword state);
    // Enters a pending state whose first step may take stepMs: check point 1, that wait hint.
    void beginPending(advapi::Dword state, int stepMs);
    // In a pending state: the next step may take stepMs; the check point rises. Otherwise
    // nothing.
    void reportProgress(int stepMs);
    // Settles a pending state, but only if it is still the one given: a stop that came during
    // a start is not overwritten by the start's end. Whether it was.
    bool settle(advapi::Dword pending, advapi::Dword settled);
    // Reports the status record again unless the service has stopped.
    void reportUnlessStopped();
    void setAcceptedControls(advapi::Dword controls);
    // The run's result: 0 is a clean end; anything else goes to the manager as a
    // service-specific error, the only way a Windows service reports its own code.
    void setExitCode(int exitCode);
    void setStatusHandle(advapi::StatusHandle handle);
    advapi::Dword currentState() const;
    advapi::ServiceStatus status() const;

    // Runs the progress reports of pending states until stopProgress.
    void startProgress();
    void stopProgress();

    // Posts a control event to the main thread and returns at once. Called with mutex held. A
    // control that arrives after the event loop has ended, or once the handler object is gone,
    // is not posted: false.
    bool post(int eventType);
    // Posts the stop unless one was posted already. Called with mutex held.
    bool postStop(int eventType);
    // Waits until the main thread has run the stop, at most timeoutMs, or until controls no
    // longer reach it. Called with mutex held.
    bool waitForStopToRun(int timeoutMs);
    // The main thread has run the stop.
    void stopRan();
    // Whether controls still reach the main thread. Called with mutex held.
    bool isAcceptingControls() const { return m_accepting && m_handler; }
    // From now on controls reach the handler object; until stopAcceptingControls.
    void startAcceptingControls(ServiceControllerHandler *handler);
    void stopAcceptingControls();
    ServiceControllerHandler *takeHandler();

    // The control handler marks the time it runs, so that the run's end can wait for it: the
    // service manager may hold a lock of its own while a handler runs (Wine's does) that the
    // final report of the stopped state needs.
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
    using Clock = std::chrono::steady_clock;

    static bool isPending(advapi::Dword state);
    void report();
    // Called with m_statusMutex held.
    void startStep(int stepMs);
    // A settled state: check point and wait hint 0, reported. Called with m_statusMutex held.
    void storeSettled(advapi::Dword state);
    void progressLoop();

    // The status record and its handle are written by the main thread and the manager's
    // threads alike; reports go out whole and in order.
    mutable QMutex m_statusMutex;
    advapi::ServiceStatus m_status;
    advapi::StatusHandle m_statusHandle = nullptr;
    // When the step under way of a pending state should be over.
    Clock::time_point m_stepDeadline;

    std::mutex m_progressMutex;
    std::condition_variable m_progressWake;
    bool m_progressEnds = false;
    std::thread m_progressThread;

    // Guarded by mutex.
    ServiceControllerHandler *m_handler = nullptr;
    bool m_accepting = false;
    bool m_stopPosted = false;
    bool m_stopRan = false;
    int m_handlersRunning = 0;
};
