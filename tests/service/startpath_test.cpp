/*
 * Runs a service from exec to its last report, under a fake service manager or as an ordinary
 * process. In the managed runs exec keeps the main thread while a script on a second thread waits
 * for what the service reports and then sends controls. Both threads use the fixture's manager, so
 * a script waits for a state before it relies on it, and semaphores in the hooks fix the order
 * where a race would blur the result. The calls the service recorded and the reports the manager
 * received are compared once the script's thread has been joined. The runs as an ordinary process
 * need no script, since they end by themselves.
 */
#include "execcapture.h"
#include "fakeservicemanager.h"
#include "serviceentry.h"
#include "servicerunstate.h"
#include "testservice.h"

#include <QDeadlineTimer>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace advapi;

namespace {

// The states in the order reported, each run of repeats as one: the control handler reports
// the current state again after each control, and whether that repeat comes before or after
// the main thread's next report is up to the scheduler.
std::vector<Dword> stateSequence(const std::vector<Dword> &states)
{
    std::vector<Dword> sequence;
    for (Dword state : states) {
        // Only neighbours are compared, so a state that comes back later is kept: Running,
        // Running, Paused, Running gives Running, Paused, Running. The empty() test has to come
        // first, since back() on an empty vector is undefined.
        if (sequence.empty() || sequence.back() != state)
            sequence.push_back(state);
    }
    return sequence;
}

// What happened, in order, on whichever thread.
class EventOrder
{
public:
    void add(const std::string &event)
    {
        // The hooks add from the main thread and the script adds from its own, so the vector is
        // changed only under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> events() const
    {
        // The copy is made under the lock, so a later add() cannot change the list the caller
        // compares.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    // Mutable, because the const events() has to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class StartPath : public ::testing::Test
{
protected:
    // Runs the service under the fake manager: exec in this (the main) thread, the manager's
    // side in script on a thread of its own.
    ExecOutput runService(TestService &service, const std::function<void()> &script)
    {
        // Started before captureExec, which keeps this thread until the run is over: the stop that
        // ends most of these runs has to come from the script.
        std::thread managerSide(script);
        ExecOutput output = captureExec(service);
        // Joined before returning, because the script works on references to the test's locals,
        // and the checks that follow may then read them without a lock.
        managerSide.join();
        return output;
    }

    void TearDown() override
    {
        // The dispatcher is expected to have returned unless the test made it fail and cleared the
        // flag for that.
        EXPECT_EQ(manager.dispatcherReturned(), dispatched);
        EXPECT_EQ(manager.openHandles(), 0);
    }

    // A member, so each test gets a manager without reports from the test before, and one that
    // outlives the service declared in the test's body.
    FakeServiceManager manager;
    // What TearDown expects of dispatcherReturned(); a test whose dispatcher fails sets it to
    // false before the run.
    bool dispatched = true;
};

TEST_F(StartPath, StartsInTheMainThreadAndStopsOnTheStopControl)
{
    manager.setStartedByManager({"alpha", "beta"});
    TestService service({"/opt/mero/MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        // No control is accepted during the start, so the script waits for running before it sends
        // one. A failed ASSERT leaves only this lambda; the test's body still joins the thread and
        // makes its checks.
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });

    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_TRUE(service.allInMainThread);
    // The list is the manager's, not the command line's: its first entry is the bare MeroEsm
    // although the service was given /opt/mero/MeroEsm.
    EXPECT_EQ(service.applicationArguments, (QStringList{"MeroEsm", "alpha", "beta"}));
    EXPECT_EQ(service.application(), nullptr) << "the application object outlived the run";

    EXPECT_EQ(
        stateSequence(manager.reportedStates()),
        (std::vector<Dword>{StateStartPending, StateRunning, StateStopPending, StateStopped}));
    for (const ServiceStatus &report : manager.reports()) {
        EXPECT_EQ(report.dwServiceType, Win32OwnProcess | InteractiveProcess);
        // No control while the start is under way.
        EXPECT_EQ(report.dwControlsAccepted,
                  report.dwCurrentState == StateStartPending ? 0u : AcceptStop);
    }
    // The last report is the one with StateStopped, so these are the exit codes the manager is
    // left with.
    EXPECT_EQ(manager.reports().back().dwWin32ExitCode, 0u);
    EXPECT_EQ(manager.reports().back().dwServiceSpecificExitCode, 0u);
}

TEST_F(StartPath, ShutdownStopsAsAStopDoes)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    // Without this flag the manager refuses to deliver a shutdown, as
    // UnsuspendableServiceIsNeverOfferedPause checks.
    service.setServiceFlags(ServiceBase::StopOnShutdown);
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(ControlShutdown));
    });

    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(
        stateSequence(manager.reportedStates()),
        (std::vector<Dword>{StateStartPending, StateRunning, StateStopPending, StateStopped}));
    // The mask follows the service's flags and is not cleared by the stop: the final report still
    // carries both.
    EXPECT_EQ(manager.reports().back().dwControlsAccepted, AcceptStop | AcceptShutdown);
}

// The manager delivers one control at a time and waits for the handler: a handler that waited
// for a busy main thread would hold back the stop and the shutdown behind it. A stop waits for
// the main thread only briefly.
TEST_F(StartPath, ControlsAreAcknowledgedWhileTheMainThreadIsBusy)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    service.setServiceFlags(ServiceBase::StopOnShutdown);
    EventOrder order;
    // The busy semaphore tells the script that the main thread is inside command 7, and mayGoOn
    // lets it out again.
    QSemaphore busy;
    QSemaphore mayGoOn;
    // Written by the hook and read by the check in the same main thread, so it needs no lock.
    bool waitedInVain = false;
    service.onCommand = [&](int code) {
        // Command 5 comes through the same hook and must pass without touching the semaphores.
        if (code != 7)
            return;
        busy.release();
        // A handler that did wait for the main thread would keep the script from its release. The
        // wait then ends after 10000 ms with false, and the test fails instead of hanging.
        waitedInVain = !mayGoOn.tryAcquire(1, 10000);
        order.add("command 7 returned");
    };
    service.onStop = [&] { order.add("stop ran"); };
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        // A user command is sent as 128 plus its number, so the hook receives 7 for 135.
        EXPECT_TRUE(manager.sendControl(128 + 7));
        // Only from here on is the main thread known to be blocked, which the controls below are
        // meant to meet.
        ASSERT_TRUE(busy.tryAcquire(1, 10000));
        EXPECT_TRUE(manager.sendControl(128 + 5));
        EXPECT_TRUE(manager.sendControl(ControlShutdown));
        // The main thread is still in command 7, so this report can only have been made without
        // it.
        EXPECT_EQ(manager.reports().back().dwCurrentState, StateStopPending);
        EXPECT_TRUE(manager.sendControl(ControlStop)) << "a second stop is acknowledged too";
        // Added before the release; the other way round the main thread could record the return of
        // command 7 first.
        order.add("controls returned");
        mayGoOn.release();
    });

    EXPECT_FALSE(waitedInVain) << "a control handler waited for the main thread";
    EXPECT_EQ(output.result, 0);
    // Command 5 waited its turn behind 7 and still runs before the stop, and the shutdown and the
    // stop together lead to one stop call.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "command 7", "command 5", "stop"}));
    EXPECT_EQ(order.events(),
              (std::vector<std::string>{"controls returned", "command 7 returned", "stop ran"}));
    EXPECT_EQ(
        stateSequence(manager.reportedStates()),
        (std::vector<Dword>{StateStartPending, StateRunning, StateStopPending, StateStopped}));
}

// A stop that reaches the service while its start is still under way (the manager holds
// controls back then, but a shutdown or a stop sent just as the start ends may come): the
// start's end must not report running over the stop.
TEST_F(StartPath, AStopDuringTheStartIsNotOverwrittenByTheStartsEnd)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    // The first semaphore shows that start has begun, the second holds it open until the stop has
    // been handled.
    QSemaphore starting;
    QSemaphore mayFinishStart;
    service.onStart = [&] {
        starting.release();
        EXPECT_TRUE(mayFinishStart.tryAcquire(1, 10000));
    };
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(starting.tryAcquire(1, 10000));
        // Called directly instead of through sendControl, because the mask the service reports
        // during its start accepts no control.
        serviceentry::controlHandler(ControlStop);
        // Released only after the handler has returned, so the stop is certain to have come in
        // before the start ends.
        mayFinishStart.release();
    });
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
    // StateRunning must be absent: the states go from start pending straight to stop pending,
    // although start() runs to its end and stop() follows it.
    EXPECT_EQ(stateSequence(manager.reportedStates()),
              (std::vector<Dword>{StateStartPending, StateStopPending, StateStopped}));
}

// Pending states report progress from a thread that is not blocked, each report with a wait
// hint, the check point rising, and settled states with neither.
TEST_F(StartPath, PendingStatesCarryRisingCheckPointsAndWaitHints)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    service.onStart = [&] {
        service.reportProgress(20000);
        // Blocks the main thread until the manager has seen progress it could not have made.
        EXPECT_TRUE(manager.waitForLastReport([](const ServiceStatus &report) {
            return report.dwCurrentState == StateStartPending && report.dwCheckPoint >= 4;
        }));
    };
    // The same proof for the stop: the hook keeps the main thread until a check point of 2 or more
    // has arrived, so another thread must have reported it.
    service.onStop = [&] {
        EXPECT_TRUE(manager.waitForLastReport([](const ServiceStatus &report) {
            return report.dwCurrentState == StateStopPending && report.dwCheckPoint >= 2;
        }));
    };
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });
    EXPECT_EQ(output.result, 0);

    Dword lastCheckPoint = 0;
    // A settled state to begin with, so that the first pending report is not compared with a check
    // point that no report had.
    Dword lastState = StateStopped;
    bool sawTheServicesHint = false;
    for (const ServiceStatus &report : manager.reports()) {
        const bool pending =
            report.dwCurrentState == StateStartPending || report.dwCurrentState == StateStopPending;
        if (!pending) {
            EXPECT_EQ(report.dwCheckPoint, 0u);
            EXPECT_EQ(report.dwWaitHint, 0u);
        } else {
            EXPECT_GT(report.dwWaitHint, 0u);
            // Check points are compared within one state only, since a new state may count afresh.
            // Start pending 1, 2, running 0, stop pending 1, 2 passes; start pending 2, 2 does
            // not.
            if (report.dwCurrentState == lastState) {
                EXPECT_GT(report.dwCheckPoint, lastCheckPoint) << "check point did not rise";
            }
            // Stays true once set: the 20000 given to reportProgress need only appear in one
            // report, since other reports may carry other hints.
            sawTheServicesHint = sawTheServicesHint || report.dwWaitHint == 20000;
            EXPECT_LE(report.dwWaitHint, 30000u);
        }
        lastCheckPoint = report.dwCheckPoint;
        lastState = report.dwCurrentState;
    }
    EXPECT_TRUE(sawTheServicesHint) << "the service's own step was not reported";
}

TEST_F(StartPath, SuspendableServicePausesAndContinues)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    service.setServiceFlags(ServiceBase::Suspendable);
    // Asks about the last report because running occurs twice in this test: after the continue,
    // the report from before the pause must not count.
    const auto lastStateIs = [&](Dword state) {
        return manager.waitForLastReport(
            [state](const ServiceStatus &report) { return report.dwCurrentState == state; });
    };
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(ControlPause));
        // The next control is sent only after the state has settled, so that paused is certain to
        // appear between the two pending states in the sequence below.
        EXPECT_TRUE(lastStateIs(StatePaused));
        EXPECT_TRUE(manager.sendControl(ControlContinue));
        EXPECT_TRUE(lastStateIs(StateRunning));
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });

    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "pause", "resume", "stop"}));
    EXPECT_EQ(
        stateSequence(manager.reportedStates()),
        (std::vector<Dword>{StateStartPending, StateRunning, StatePausePending, StatePaused,
                            StateContinuePending, StateRunning, StateStopPending, StateStopped}));
    EXPECT_EQ(manager.reports().back().dwControlsAccepted, AcceptStop | AcceptPauseContinue);
}

TEST_F(StartPath, UnsuspendableServiceIsNeverOfferedPause)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        // With no flags set only the stop is offered. The refused pause and shutdown must not
        // reach the service, so neither adds to its calls.
        EXPECT_FALSE(manager.sendControl(ControlPause));
        EXPECT_FALSE(manager.sendControl(ControlShutdown));
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(StartPath, UserCommandsAndInterrogateReachTheMainThread)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(128 + 5));
        // An interrogate has to be acknowledged but adds nothing to the service's calls.
        EXPECT_TRUE(manager.sendControl(ControlInterrogate));
        // The highest user command: 255 - 128 gives 127.
        EXPECT_TRUE(manager.sendControl(255));
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });
    EXPECT_EQ(service.calls,
              (std::vector<std::string>{"start", "command 5", "command 127", "stop"}));
    EXPECT_TRUE(service.allInMainThread);
}

TEST_F(StartPath, ChangedFlagsAreReportedWhileRunning)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        // The main thread changes the flags on a user command; the manager learns of it.
        EXPECT_TRUE(manager.sendControl(128 + 1));
        // The wait is needed because the pause below is delivered only if the manager has the new
        // mask; until the change the service offers the stop alone.
        EXPECT_TRUE(manager.waitForLastReport([](const ServiceStatus &report) {
            return report.dwControlsAccepted == (AcceptPauseContinue | AcceptStop | AcceptShutdown);
        }));
        EXPECT_TRUE(manager.sendControl(ControlPause));
        // Sent without a continue in between, so the service has to stop from the pause; no resume
        // may show up in its calls.
        EXPECT_TRUE(manager.sendControl(ControlStop));
    });
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "command 1", "pause", "stop"}));
}

TEST_F(StartPath, LoopEndingByItselfReportsStoppedWithItsExitCode)
{
    manager.setStartedByManager();
    TestService service({"MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        ASSERT_TRUE(manager.waitForState(StateRunning));
        EXPECT_TRUE(manager.sendControl(128 + 9));
        // No stop was sent: command 9 makes the loop end, and the calls below therefore hold no
        // stop.
        ASSERT_TRUE(manager.waitForState(StateStopped));
        // The service has stopped: the manager sends nothing more.
        EXPECT_FALSE(manager.sendControl(ControlStop));
    });
    // exec returns 0 although the loop ended with 5; that code goes to the manager in the last
    // report.
    EXPECT_EQ(output.result, 0);
    // A service's own exit code reaches the manager as a service-specific error.
    EXPECT_EQ(manager.reports().back().dwCurrentState, StateStopped);
    EXPECT_EQ(manager.reports().back().dwWin32ExitCode, 1066u);
    EXPECT_EQ(manager.reports().back().dwServiceSpecificExitCode, 5u);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"start", "command 9"}));
}

TEST_F(StartPath, FailedHandlerRegistrationLeavesTheLoopRunningUnreported)
{
    manager.setStartedByManager();
    manager.setHandlerRegistrationFails(true);
    TestService service({"MeroEsm"});
    const ExecOutput output = runService(service, [&] {
        // A service without a handler reports no state, so waiting for running would be in vain;
        // the attempt to register is the only sign to wait for.
        ASSERT_TRUE(manager.waitForRegistrationAttempt());
        // Nothing can reach this service any more; end it from outside.
        manager.endDispatcher();
        // Queued because this is the script's thread: the main thread's loop makes the call, and
        // the posted event waits for the loop if that is not running yet.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    });
    EXPECT_EQ(output.result, 0);
    // Without a handler not even start() is called; only the application's loop runs.
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(manager.reports().empty());
}

TEST_F(StartPath, DispatcherFailureIsLoggedAndTheStartFails)
{
    manager.setDispatcherError(ErrorAccessDenied);
    // Tells TearDown that the dispatcher is not expected to return in the normal way.
    dispatched = false;
    TestService service({"MeroEsm"});
    // There is no script, since a failed dispatcher leaves the manager's side nothing to do.
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, -4);
    EXPECT_EQ(output.err, "The service MeroEsm could not start\n");
    EXPECT_TRUE(service.calls.empty());
    const std::vector<FakeServiceManager::EventEntry> events = manager.events();
    // An ASSERT, because events[0] would be out of range if nothing had been logged.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "MeroEsm");
    EXPECT_EQ(events[0].type, EventError);
    EXPECT_EQ(events[0].id, 0u);
    EXPECT_EQ(events[0].category, 0);
    // The bracketed text is the system's message for the ErrorAccessDenied set above.
    EXPECT_EQ(events[0].strings, QStringList{"The Service failed to start [Access is denied.]"});
    EXPECT_TRUE(events[0].data.isEmpty());
}

TEST(ExecAsApplication, StartsOnceFromTheEventLoopWithTheRemainingArguments)
{
    FakeServiceManager manager;
    TestService service({"/opt/mero/MeroEsm", "-e", "x", "-y"});
    // QCoreApplication::exit has no effect before the loop runs, so the result 3 also shows that
    // start() was called from the loop.
    service.onStart = [] { QCoreApplication::exit(3); };
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, 3);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(service.calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(service.allInMainThread);
    // Only the switch is taken out. The path stays whole here, unlike in a start by the manager.
    EXPECT_EQ(service.applicationArguments, (QStringList{"/opt/mero/MeroEsm", "x", "-y"}));
    EXPECT_EQ(service.application(), nullptr);
    EXPECT_TRUE(manager.reports().empty()) << "an ordinary process reports nothing";
}

TEST(ExecAsApplication, RunsWithoutTheServiceFunctions)
{
    // No fake manager exists in this test, so the functions must be missing; otherwise the run
    // would not prove that it can do without them.
    ASSERT_FALSE(advapiReady());
    TestService service({"MeroEsm", "-exec"});
    service.onStart = [] { QCoreApplication::exit(0); };
    EXPECT_EQ(captureExec(service).result, 0);
    EXPECT_EQ(service.calls, std::vector<std::string>{"start"});
}

TEST(ExecAsApplication, LoopEndingWithMinusOneIsReported)
{
    TestService service({"MeroEsm", "-e"});
    // An exit code of -1 cannot be told from a failed run, so exec passes it on and adds a
    // warning.
    service.onStart = [] { QCoreApplication::exit(-1); };
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, -1);
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_TRUE(output.warnings.first().startsWith("The service could not be executed. "))
        << output.warnings.first();
}

// A service whose application cannot be made.
class NoApplicationService : public ServiceBase
{
public:
    explicit NoApplicationService(ArgumentVector arguments)
        : ServiceBase(arguments.argc(), arguments.argv(), QStringLiteral("MeroEsm"))
    {}

protected:
    void start() override { started = true; }
    // Makes nothing, so the run finds no application where it expects one.
    void makeApplication(int &, char **) override {}
    // Returns 0 so that a run that went on without an application would look like a success and
    // miss the -1 the test expects.
    int runApplication() override { return 0; }

public:
    bool started = false;
};

TEST(ExecAsApplication, WithoutAnApplicationTheRunFails)
{
    NoApplicationService service(ArgumentVector({"MeroEsm", "-e"}));
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, -1);
    EXPECT_FALSE(service.started);
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_TRUE(output.warnings.first().startsWith("The service could not be executed. "));
}

} // namespace
