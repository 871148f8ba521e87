// The service framework against Windows' own service manager (Wine's services.exe under CI):
// winservice_probe is installed, queried, started, paused, resumed, sent a command, stopped and
// uninstalled through its command line and ServiceController, and the manager runs it as a
// real service process from start to stop.
#include "advapi.h"
#include "servicecontroller.h"
#include "windowsprobes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace advapi;

const QString kName = QStringLiteral("MeroEsmWineProbe");
const QString kProbe = QStringLiteral("winservice_probe.exe");

QString journalPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/winservice_probe.journal");
}

const char *stateName(Dword state)
{
    switch (state) {
    case StateStopped:
        return "stopped";
    case StateStartPending:
        return "start pending";
    case StateStopPending:
        return "stop pending";
    case StateRunning:
        return "running";
    case StateContinuePending:
        return "continue pending";
    case StatePausePending:
        return "pause pending";
    case StatePaused:
        return "paused";
    default:
        return "unknown";
    }
}

// Watches the service's status as the manager reports it, keeping each change in order.
class StatusWatch
{
public:
    // Polls the manager until the service reports the state (20 s at most). Each state seen on
    // the way is kept, once per change.
    bool waitFor(Dword wanted)
    {
        const QDeadlineTimer deadline(20000);
        while (true) {
            ServiceStatus status{};
            if (query(status)) {
                last = status;
                if (seen.empty() || seen.back() != stateName(status.dwCurrentState))
                    seen.push_back(stateName(status.dwCurrentState));
                if (status.dwCurrentState == wanted)
                    return true;
            }
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
    }

    // The states seen, with the pending ones left out: which of those show depends on timing.
    std::vector<std::string> settled() const
    {
        std::vector<std::string> states;
        for (const std::string &state : seen)
            if (state.find("pending") == std::string::npos &&
                (states.empty() || states.back() != state))
                states.push_back(state);
        return states;
    }

    std::vector<std::string> seen;
    ServiceStatus last{};

private:
    static bool query(ServiceStatus &status)
    {
        const Table &functions = table();
        const ScHandle manager = functions.openSCManager(nullptr, nullptr, ManagerConnect);
        if (!manager)
            return false;
        const ScHandle service = functions.openService(manager, wide(kName), ServiceQueryStatus);
        const bool ok = service && functions.queryServiceStatus(service, &status);
        if (service)
            functions.closeServiceHandle(service);
        functions.closeServiceHandle(manager);
        return ok;
    }
};

class ServiceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!advapiReady())
            GTEST_SKIP() << "no service manager functions in advapi32";
        // What an earlier, broken-off run may have left.
        runProbe(kProbe, {QStringLiteral("-t")});
        runProbe(kProbe, {QStringLiteral("-u")});
        QFile::remove(journalPath());
    }
    void TearDown() override
    {
        if (ServiceController(kName).isInstalled()) {
            runProbe(kProbe, {QStringLiteral("-t")});
            runProbe(kProbe, {QStringLiteral("-u")});
        }
    }

    // The probe's -v report, from its "is ..." line.
    static QString versionReport()
    {
        const ProbeRun run = runProbe(kProbe, {QStringLiteral("-v")});
        const int at = run.output.indexOf(QStringLiteral("is "));
        return at < 0 ? run.output : run.output.mid(at).trimmed();
    }
};

TEST_F(ServiceManagerTest, InstallQueryStartControlStopUninstall)
{
    EXPECT_EQ(versionReport(), QStringLiteral("is not installed and not running"));

    ProbeRun run = runProbe(kProbe, {QStringLiteral("-i")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.output.startsWith(
        QStringLiteral("The service MeroEsmWineProbe has been installed under: ")))
        << run.output;
    run = runProbe(kProbe, {QStringLiteral("-i")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("The service MeroEsmWineProbe is already installed")))
        << run.output;

    ServiceController controller(kName);
    EXPECT_TRUE(controller.isInstalled());
    // Registered in quotes, so that a path with spaces names the program alone.
    EXPECT_EQ(controller.serviceFilePath().toLower(),
              (QLatin1Char('"') + probePath(kProbe) + QLatin1Char('"')).toLower());
    EXPECT_EQ(controller.serviceDescription(), QStringLiteral("MeroEsm service framework probe"));
    EXPECT_EQ(controller.startupType(), ServiceBase::ManualStart);
    EXPECT_EQ(versionReport(), QStringLiteral("is installed and not running"));

    StatusWatch watch;
    ASSERT_TRUE(watch.waitFor(StateStopped));
    ASSERT_TRUE(controller.start({QStringLiteral("alpha"), QStringLiteral("beta")}));
    ASSERT_TRUE(watch.waitFor(StateRunning));
    EXPECT_EQ(watch.last.dwControlsAccepted, AcceptStop | AcceptPauseContinue | AcceptShutdown);
    EXPECT_TRUE(controller.isRunning());
    EXPECT_EQ(versionReport(), QStringLiteral("is installed and running"));

    // The controls through the program's own command line, as an operator gives them.
    EXPECT_EQ(runProbe(kProbe, {QStringLiteral("-p")}).exitCode, 0);
    ASSERT_TRUE(watch.waitFor(StatePaused));
    EXPECT_EQ(runProbe(kProbe, {QStringLiteral("-r")}).exitCode, 0);
    ASSERT_TRUE(watch.waitFor(StateRunning));
    EXPECT_EQ(runProbe(kProbe, {QStringLiteral("-c"), QStringLiteral("7")}).exitCode, 0);
    EXPECT_EQ(runProbe(kProbe, {QStringLiteral("-t")}).exitCode, 0);
    ASSERT_TRUE(watch.waitFor(StateStopped));
    EXPECT_EQ(watch.last.dwWin32ExitCode, 0u);

    EXPECT_EQ(watch.settled(),
              (std::vector<std::string>{"stopped", "running", "paused", "running", "stopped"}));
    EXPECT_EQ(fileLines(journalPath()),
              (QStringList{QStringLiteral("start alpha beta"), QStringLiteral("pause"),
                           QStringLiteral("resume"), QStringLiteral("command 7"),
                           QStringLiteral("stop")}));

    run = runProbe(kProbe, {QStringLiteral("-u")});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("The service MeroEsmWineProbe has been uninstalled.")))
        << run.output;
    // The manager deletes a service marked for deletion once its process has ended.
    const QDeadlineTimer deadline(20000);
    while (controller.isInstalled() && !deadline.hasExpired())
        QThread::msleep(10);
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_EQ(versionReport(), QStringLiteral("is not installed and not running"));
    run = runProbe(kProbe, {QStringLiteral("-u")});
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("The service MeroEsmWineProbe is not installed")))
        << run.output;
}

// Started by hand, outside the manager, the program asks the manager to start the installed
// service; a service that ends its own run reports stopped with its exit code as a
// service-specific error.
TEST_F(ServiceManagerTest, StartedByHandAsksTheManagerAndAnOwnEndReportsItsExitCode)
{
    ASSERT_EQ(runProbe(kProbe, {QStringLiteral("-i")}).exitCode, 0);

    StatusWatch watch;
    const ProbeRun run = runProbe(kProbe, {QStringLiteral("gamma")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(watch.waitFor(StateRunning));

    EXPECT_EQ(runProbe(kProbe, {QStringLiteral("-c"), QStringLiteral("99")}).exitCode, 0);
    ASSERT_TRUE(watch.waitFor(StateStopped));
    // The run's own code reaches the manager as a service-specific error.
    EXPECT_EQ(watch.last.dwWin32ExitCode, 1066u);
    EXPECT_EQ(watch.last.dwServiceSpecificExitCode, 3u);
    EXPECT_EQ(fileLines(journalPath()),
              (QStringList{QStringLiteral("start gamma"), QStringLiteral("command 99")}));
}

// Each stop ends in the stopped state, whatever the order in which the stop's handler and the
// end of the run reach the manager.
TEST_F(ServiceManagerTest, EveryStopEndsStopped)
{
    ASSERT_EQ(runProbe(kProbe, {QStringLiteral("-i")}).exitCode, 0);
    ServiceController controller(kName);
    StatusWatch watch;
    QStringList expected;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(controller.start());
        ASSERT_TRUE(watch.waitFor(StateRunning));
        ASSERT_TRUE(controller.stop());
        ASSERT_TRUE(watch.waitFor(StateStopped));
        expected << QStringLiteral("start") << QStringLiteral("stop");
    }
    EXPECT_EQ(fileLines(journalPath()), expected);
}

// A service that changes what it accepts while it handles a command: the manager hears of it,
// and the service still stops.
TEST_F(ServiceManagerTest, FlagsChangedWhileHandlingACommandReachTheManager)
{
    ASSERT_EQ(runProbe(kProbe, {QStringLiteral("-i")}).exitCode, 0);
    ServiceController controller(kName);
    StatusWatch watch;
    ASSERT_TRUE(controller.start());
    ASSERT_TRUE(watch.waitFor(StateRunning));
    EXPECT_TRUE(controller.sendCommand(5));
    ASSERT_TRUE(watch.waitFor(StateRunning));
    EXPECT_EQ(watch.last.dwControlsAccepted, AcceptStop | AcceptShutdown);
    EXPECT_FALSE(controller.pause());
    ASSERT_TRUE(controller.stop());
    EXPECT_EQ(fileLines(journalPath()),
              (QStringList{QStringLiteral("start"), QStringLiteral("command 5"),
                           QStringLiteral("stop")}));
}

// Controls that the service does not take, or that come when it is not running, are refused
// and change nothing.
TEST_F(ServiceManagerTest, ControlsOfAStoppedServiceAreRefused)
{
    ASSERT_EQ(runProbe(kProbe, {QStringLiteral("-i")}).exitCode, 0);
    ServiceController controller(kName);
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.pause());
    EXPECT_FALSE(controller.resume());
    EXPECT_FALSE(controller.sendCommand(7));
    EXPECT_FALSE(controller.stop());
    EXPECT_FALSE(QFile::exists(journalPath()));
}

} // namespace
