/*
 * Checks which access rights ServiceController asks for, what it answers and whether it closes
 * what it opened. Most tests create a FakeServiceManager first: its constructor fills the
 * process-wide advapi function table the controller works through, and its destructor empties it
 * again. Tests then register services in the fake, call the controller and read back what the fake
 * recorded. One test runs with an empty table to pin the failure answers, and the last one starts
 * real programs and needs no fake.
 */
#include "execcapture.h"
#include "fakeservicemanager.h"
#include "servicecontroller.h"

#include <gtest/gtest.h>

#include <functional>

using namespace advapi;

namespace {

// The common starting point, which tests copy and alter. It is running and accepts stop, pause and
// continue, so those operations succeed on it without further setup.
FakeServiceManager::Service runningService()
{
    FakeServiceManager::Service service;
    service.name = QStringLiteral("MeroEsm");
    service.displayName = service.name;
    // The quotes are part of the stored value, and serviceFilePath is expected to return them
    // unchanged.
    service.binaryPath = QStringLiteral("\"C:\\Program Files\\MeroEsm\\MeroEsm.exe\"");
    service.description = QStringLiteral("Описание службы");
    service.startType = AutoStartType;
    service.state = StateRunning;
    service.controlsAccepted = AcceptStop | AcceptPauseContinue;
    return service;
}

// One row of the parameter table. The operation becomes part of the generated test name, so it may
// hold only letters, digits and underscores.
struct AccessCase
{
    const char *operation;
    std::function<bool(ServiceController &)> call;
    std::vector<Dword> accesses; // manager, service, in the order opened
};

class ControllerAccess : public ::testing::TestWithParam<AccessCase>
{
};

// Each operation asks for exactly the rights it needs and closes everything it opened; the
// fake refuses what was not asked for, so a right too few makes the operation fail here.
TEST_P(ControllerAccess, OpensWithItsRightsAndClosesEverything)
{
    const AccessCase &c = GetParam();
    FakeServiceManager manager;
    manager.addService(runningService());
    ServiceController controller(QStringLiteral("MeroEsm"));
    // Success is required as well, so an operation that gives up halfway cannot pass on its list
    // of opens alone.
    EXPECT_TRUE(c.call(controller));

    std::vector<Dword> accesses;
    for (const FakeServiceManager::OpenCall &open : manager.opens())
        accesses.push_back(open.access);
    EXPECT_EQ(accesses, c.accesses);
    // Opens come in pairs: even indexes are the manager, recorded without a name, odd ones the
    // service. For sendCommand, 0 and 2 are the manager, 1 and 3 the service.
    for (size_t i = 0; i < manager.opens().size(); ++i)
        EXPECT_EQ(manager.opens()[i].service, i % 2 ? QStringLiteral("MeroEsm") : QString());
    EXPECT_EQ(manager.openHandles(), 0);
}

// The lists alternate manager and service rights. The sendCommand row starts with the same pair as
// isRunning, {0, 0x4}, and then opens both again with the rights for sending.
INSTANTIATE_TEST_SUITE_P(
    Operations, ControllerAccess,
    ::testing::Values(
        AccessCase{"isInstalled", [](ServiceController &c) { return c.isInstalled(); }, {0, 0x1}},
        AccessCase{"isRunning", [](ServiceController &c) { return c.isRunning(); }, {0, 0x4}},
        AccessCase{"serviceFilePath",
                   [](ServiceController &c) { return !c.serviceFilePath().isEmpty(); },
                   {0, 0x1}},
        AccessCase{"serviceDescription",
                   [](ServiceController &c) { return !c.serviceDescription().isEmpty(); },
                   {0, 0x1}},
        AccessCase{"startupType",
                   [](ServiceController &c) { return c.startupType() == ServiceBase::AutoStart; },
                   {0, 0x1}},
        AccessCase{"stop", [](ServiceController &c) { return c.stop(); }, {0x1, 0x24}},
        AccessCase{"pause", [](ServiceController &c) { return c.pause(); }, {0x1, 0x40}},
        AccessCase{"resume", [](ServiceController &c) { return c.resume(); }, {0x1, 0x40}},
        AccessCase{"sendCommand",
                   [](ServiceController &c) { return c.sendCommand(5); },
                   {0, 0x4, 0x1, 0x100}},
        AccessCase{
            "uninstall", [](ServiceController &c) { return c.uninstall(); }, {0xF003F, 0x10000}}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return info.param.operation; });

TEST(ServiceController, StartPassesItsArguments)
{
    FakeServiceManager manager;
    FakeServiceManager::Service service = runningService();
    // The fake starts only a stopped service, so the running default would be refused here.
    service.state = StateStopped;
    manager.addService(service);
    ServiceController controller(QStringLiteral("MeroEsm"));
    EXPECT_TRUE(controller.start({"one", "два"}));
    EXPECT_EQ(manager.service("MeroEsm").startArguments, (QStringList{"one", "два"}));
    // The manager is opened before the service, so the last open is the service handle.
    EXPECT_EQ(manager.opens().back().access, ServiceStart);
    // The first start left the fake's service running, so this one is refused. The handle count
    // below therefore covers a failed start too.
    EXPECT_FALSE(controller.start()) << "a second start of a running service";
    EXPECT_EQ(manager.openHandles(), 0);
}

TEST(ServiceController, QueriesReadTheRegistration)
{
    FakeServiceManager manager;
    FakeServiceManager::Service service = runningService();
    manager.addService(service);
    ServiceController controller(QStringLiteral("MeroEsm"));
    EXPECT_EQ(controller.serviceName(), "MeroEsm");
    EXPECT_EQ(controller.serviceFilePath(), service.binaryPath);
    EXPECT_EQ(controller.serviceDescription(), service.description);
    EXPECT_EQ(controller.startupType(), ServiceBase::AutoStart);

    // The fake stores a copy under each name, so changing the struct and adding it again registers
    // a second service.
    service.name = QStringLiteral("Other");
    service.description.clear();
    service.startType = DemandStartType;
    manager.addService(service);
    ServiceController other(QStringLiteral("Other"));
    // For an empty description the fake hands out a null text pointer, which must become an empty
    // string.
    EXPECT_EQ(other.serviceDescription(), QString());
    EXPECT_EQ(other.startupType(), ServiceBase::ManualStart);
}

TEST(ServiceController, IsRunningInEveryStateButStopped)
{
    FakeServiceManager manager;
    // One controller serves all the states, so the answer must be queried afresh on each call.
    ServiceController controller(QStringLiteral("MeroEsm"));
    for (Dword state : {StateStopped, StateStartPending, StateStopPending, StateRunning,
                        StateContinuePending, StatePausePending, StatePaused}) {
        FakeServiceManager::Service service = runningService();
        service.state = state;
        // Adding a service under a known name replaces the earlier entry, state included.
        manager.addService(service);
        EXPECT_EQ(controller.isRunning(), state != StateStopped) << "state " << state;
    }
}

TEST(ServiceController, UnknownServiceAnswersNothing)
{
    FakeServiceManager manager;
    ServiceController controller(QStringLiteral("Missing"));
    // Keeps warnings from the failing calls out of the test output; their text is not checked.
    WarningCapture warnings;
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(controller.serviceFilePath(), QString());
    EXPECT_EQ(controller.serviceDescription(), QString());
    // ManualStart is also the answer on failure, so only isInstalled tells a missing service from
    // a manual one.
    EXPECT_EQ(controller.startupType(), ServiceBase::ManualStart);
    EXPECT_FALSE(controller.start());
    EXPECT_FALSE(controller.stop());
    EXPECT_FALSE(controller.pause());
    EXPECT_FALSE(controller.resume());
    EXPECT_FALSE(controller.sendCommand(1));
    EXPECT_FALSE(controller.uninstall());
    // Opening the manager succeeds before the service is refused, so each failed call has a
    // manager handle to close.
    EXPECT_EQ(manager.openHandles(), 0);
}

TEST(ServiceController, WithoutTheServiceFunctionsEverythingFails)
{
    // A precondition: a fake still alive would keep the table filled, and the failures below would
    // prove nothing.
    ASSERT_FALSE(advapiReady());
    ServiceController controller(QStringLiteral("MeroEsm"));
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(controller.serviceFilePath(), QString());
    EXPECT_EQ(controller.serviceDescription(), QString());
    EXPECT_EQ(controller.startupType(), ServiceBase::ManualStart);
    EXPECT_FALSE(controller.start({"x"}));
    EXPECT_FALSE(controller.stop());
    EXPECT_FALSE(controller.pause());
    EXPECT_FALSE(controller.resume());
    EXPECT_FALSE(controller.sendCommand(0));
    EXPECT_FALSE(controller.uninstall());
}

TEST(ServiceController, InstallSucceedsExactlyWhenTheInstallerExitsWithZero)
{
    // The three cases are a program exiting with zero, one exiting with another code, and a path
    // that cannot be started.
    EXPECT_TRUE(ServiceController::install(QStringLiteral("/bin/true")));
    EXPECT_FALSE(ServiceController::install(QStringLiteral("/bin/false"), "user", "pw"));
    EXPECT_FALSE(ServiceController::install(QStringLiteral("/nonexistent/MeroEsm")));
}

} // namespace
