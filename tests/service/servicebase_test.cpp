/*
 * Checks what a service object does with its name, flags and log messages, then how late controls
 * and session-end messages are treated. Tests that need the service API declare a
 * FakeServiceManager first, so its function table is in place before the code under test runs and
 * outlasts the objects declared after it. The service instance and the current run state are
 * process-wide, so each has to be cleared before the object behind it is gone.
 */
#include "execcapture.h"
#include "fakeservicemanager.h"
#include "servicebase_p.h"
#include "servicecontrollerhandler.h"
#include "serviceentry.h"
#include "servicerunstate.h"
#include "sessionend.h"
#include "testservice.h"

#include <gtest/gtest.h>

#include <thread>

using namespace advapi;

namespace {

TEST(ServiceBase, OverlongNameIsCutWithAWarning)
{
    // Declared ahead of the service so that a warning issued during construction is caught.
    WarningCapture warnings;
    TestService service({"MeroEsm"}, QString(256, QLatin1Char('n')));
    EXPECT_EQ(service.serviceName(), QString(255, QLatin1Char('n')));
    EXPECT_EQ(warnings.warnings(),
              QStringList{"ServiceBase: 'name' is longer than 255 characters."});
}

TEST(ServiceBase, BackslashesInTheNameBecomeNulWithAWarning)
{
    WarningCapture warnings;
    TestService service({"MeroEsm"}, QStringLiteral("a\\b\\c"));
    // Each backslash turns into one NUL, so the name keeps its five characters; two backslashes
    // still give a single warning.
    const QString expected =
        QStringLiteral("a") + QChar(0) + QStringLiteral("b") + QChar(0) + QStringLiteral("c");
    EXPECT_EQ(service.serviceName(), expected);
    EXPECT_EQ(warnings.warnings(), QStringList{"ServiceBase: 'name' contains backslashes '\\'."});
}

TEST(ServiceBase, NameOf255CharactersIsKeptAndDefaultsHold)
{
    WarningCapture warnings;
    // The longest name kept whole: 255 passes silently, while 256 loses its last character.
    TestService service({"MeroEsm"}, QString(255, QLatin1Char('n')));
    EXPECT_EQ(service.serviceName().size(), 255);
    EXPECT_TRUE(warnings.warnings().isEmpty());
    EXPECT_EQ(ServiceBase::instance(), &service);
    EXPECT_EQ(service.startupType(), ServiceBase::ManualStart);
    EXPECT_EQ(service.serviceFlags(), ServiceBase::ServiceFlags());
    EXPECT_EQ(service.serviceDescription(), QString());
}

TEST(ServiceBase, InstanceIsClearedWithTheService)
{
    {
        // The inner scope destroys the service, so the check after it sees what the destructor
        // left behind.
        TestService service({"MeroEsm"});
        EXPECT_EQ(ServiceBase::instance(), &service);
    }
    EXPECT_EQ(ServiceBase::instance(), nullptr);
}

TEST(ServiceBase, FlagsMapToAcceptedControls)
{
    using F = ServiceBase;
    // Unstoppable removes only the stop control. With StopOnShutdown the result is AcceptShutdown
    // alone, so a service that refuses stop can still be told of a shutdown.
    const struct
    {
        ServiceBase::ServiceFlags flags;
        Dword controls;
    } cases[] = {
        {{}, AcceptStop},
        {F::Suspendable, AcceptStop | AcceptPauseContinue},
        {F::Unstoppable, 0},
        {F::StopOnShutdown, AcceptStop | AcceptShutdown},
        {F::Unstoppable | F::StopOnShutdown, AcceptShutdown},
        {F::Suspendable | F::Unstoppable | F::StopOnShutdown, AcceptPauseContinue | AcceptShutdown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ServiceBasePrivate::acceptedControls(c.flags), c.controls) << int(c.flags);
}

TEST(ServiceBase, LogMessageWritesOneEntryUnderTheServiceName)
{
    FakeServiceManager manager;
    TestService service({"MeroEsm"});
    service.logMessage("plain");
    // The explicit length keeps the bytes after the embedded zero; without it the data would end
    // after one byte.
    service.logMessage("failed", ServiceBase::Error, 7, 3, QByteArray("\x01\x00\x02", 3));
    service.logMessage("careful", ServiceBase::Warning);
    service.logMessage("note", ServiceBase::Information);
    // A value with no mapping of its own is logged as EventSuccess, the last entry of the expected
    // types.
    service.logMessage("odd", ServiceBase::MessageType(9));

    const std::vector<FakeServiceManager::EventEntry> events = manager.events();
    // Fatal on a mismatch, because the checks below index into the list.
    ASSERT_EQ(events.size(), 5u);
    const Word types[] = {EventSuccess, EventError, EventWarning, EventInformation, EventSuccess};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].source, "MeroEsm");
        EXPECT_EQ(events[i].type, types[i]) << i;
    }
    EXPECT_EQ(events[1].strings, QStringList{"failed"});
    EXPECT_EQ(events[1].id, 7u);
    EXPECT_EQ(events[1].category, 3);
    EXPECT_EQ(events[1].data, QByteArray("\x01\x00\x02", 3));
    EXPECT_TRUE(events[0].data.isEmpty());
    EXPECT_EQ(manager.openHandles(), 0) << "the event source was not deregistered";
}

TEST(ServiceRunState, LateControlLeavesTheStoppedStateAlone)
{
    FakeServiceManager manager;
    ServiceRunState state(AcceptStop | AcceptPauseContinue);
    ServiceRunState::setCurrent(&state);
    // The state starts out stopped, and no control, not even pause or continue, which it accepts,
    // may move it to a pending or running state.
    for (Dword control : {ControlStop, ControlPause, ControlContinue, ControlShutdown, Dword(133),
                          serviceentry::StartupEvent}) {
        serviceentry::controlHandler(control);
        EXPECT_EQ(state.currentState(), StateStopped) << "control " << control;
    }
    // The state is a local, so the pointer to it must not outlive this test.
    ServiceRunState::setCurrent(nullptr);
    serviceentry::controlHandler(ControlStop); // no state at all: nothing to do
}

} // namespace

namespace {

TEST(SessionEnd, OnlyALogOffIsKeptFromTheService)
{
    // The second pair adds a low bit, so the flag has to be tested as a bit and not by comparing
    // the whole value.
    EXPECT_TRUE(sessionend::isLogOff(0x16, 0x80000000u));
    EXPECT_TRUE(sessionend::isLogOff(0x16, 0x80000001u));
    EXPECT_FALSE(sessionend::isLogOff(0x16, 0)) << "a system shutdown ends the session for real";
    EXPECT_FALSE(sessionend::isLogOff(0x11, 0x80000000u)) << "WM_QUERYENDSESSION passes";
    EXPECT_FALSE(sessionend::isLogOff(0x16, 0x40000000u));
}

} // namespace
