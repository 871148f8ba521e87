/*
 * Runs a test service's command line inside the test process, one argument list at a time, and
 * compares the exit code, the captured output and error text and the Qt warnings with literal
 * expectations. The first suite runs where the Windows service functions are not available. The
 * tests after it share a fixture with a fake service manager: a test places a service or an error
 * in the fake, runs a switch, and reads back what the fake recorded. The service object is built
 * anew for each run, so what lasts from an install to the following uninstall is the fake's state
 * alone.
 */
#include "execcapture.h"
#include "fakeservicemanager.h"
#include "testservice.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace advapi;

namespace {

// Argument 0 of every run. The usage and version texts print this path, while an install registers
// the file of the running process instead, so the two must not be mixed up in expectations.
const QString program = QStringLiteral("/opt/mero/MeroEsm");

// Compared as a whole with standard output for -h and -help, so the leading empty line, the tabs
// and the padding after "-h(elp)" count too.
const char usageText[] =
    "\n/opt/mero/MeroEsm -[i|u|e|t|p|r|c|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-p(ause)\t: Pause the service.\n"
    "\t-r(esume)\t: Resume a paused service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// The path an install is expected to register: the test binary itself, found through the proc link
// of the current process and not through argument 0.
QString runningExecutable()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

// Puts the program path in front, as in a real argument vector, so callers pass the switches
// alone. The description is set here for the install test that reads it back; tests that need
// other settings build their own TestService.
ExecOutput run(const QStringList &arguments)
{
    TestService service(QStringList{program} + arguments);
    service.setServiceDescription(QStringLiteral("A test service"));
    return captureExec(service);
}

// A registration to place directly in the fake, without running -i. Its binary path is a fixed
// Windows path that differs from both the program path and the running executable, so a test can
// tell which of them was used.
FakeServiceManager::Service installed(Dword state = StateStopped)
{
    FakeServiceManager::Service service;
    service.name = QStringLiteral("MeroEsm");
    service.displayName = service.name;
    service.binaryPath = QStringLiteral("\"C:\\MeroEsm\\MeroEsm.exe\"");
    service.state = state;
    service.controlsAccepted = AcceptStop | AcceptPauseContinue;
    return service;
}

// Without the service functions, as on a machine that lacks them.
struct NoManagerCase
{
    QStringList arguments;
    int result;
    std::string out;
    std::string err;
    QString warning; // the start of the one expected Qt warning, or empty
};

// Has no fake manager as a member, unlike the fixture further down, so the service functions stay
// unresolved while these cases run.
class CommandLineWithoutManager : public ::testing::TestWithParam<NoManagerCase>
{
};

TEST_P(CommandLineWithoutManager, FailsEveryOperation)
{
    const NoManagerCase &c = GetParam();
    // A precondition for the whole table: if the functions were there, the switches would reach a
    // manager. The fatal assertion ends the case before the command line is run.
    ASSERT_FALSE(advapiReady());
    const ExecOutput output = run(c.arguments);
    EXPECT_EQ(output.result, c.result);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(output.err, c.err);
    // An empty text demands that there be no warning at all; it does not mean that warnings are
    // ignored. Otherwise exactly one is expected, and only its start is compared.
    if (c.warning.isEmpty()) {
        EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');
    } else {
        // Fatal, because first() must not be called on an empty list.
        ASSERT_EQ(output.warnings.size(), 1);
        EXPECT_TRUE(output.warnings.first().startsWith(c.warning)) << output.warnings.first();
    }
}

// Goes to standard error together with exit code -4 whenever the start path fails: without the
// service functions, when the service is not installed, and when it already runs.
const std::string couldNotStart = "The service MeroEsm could not start\n";
const std::string versionNothing = "The service\n\tMeroEsm\n\t/opt/mero/MeroEsm\n\n"
                                   "is not installed and not running\n\n";

// Failure is not uniform: -i and -t end with -1, a start with -4, while -u, -v, -p, -r and -c
// still end with 0, the last three without a word. The last rows fix how switches are read: case
// matters, "--help" is not "-help", and the first argument decides, so "-x -i" takes the start
// path and does not try to install.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineWithoutManager,
    ::testing::Values(
        NoManagerCase{{"-i"}, -1, "", "The service MeroEsm could not be installed\n", {}},
        NoManagerCase{
            {"-install", "user", "pw"}, -1, "", "The service MeroEsm could not be installed\n", {}},
        NoManagerCase{{"-u"}, 0, "", "The service MeroEsm is not installed\n", {}},
        NoManagerCase{{"-uninstall"}, 0, "", "The service MeroEsm is not installed\n", {}},
        NoManagerCase{{"-v"}, 0, versionNothing, "", {}},
        NoManagerCase{{"-version"}, 0, versionNothing, "", {}},
        NoManagerCase{{"-t"},
                      -1,
                      "",
                      "",
                      "The service could not be stopped. The service process could not connect "
                      "to the service controller."},
        NoManagerCase{{"-terminate"}, -1, "", "", "The service could not be stopped."},
        NoManagerCase{{"-p"}, 0, "", "", {}}, NoManagerCase{{"-pause"}, 0, "", "", {}},
        NoManagerCase{{"-r"}, 0, "", "", {}}, NoManagerCase{{"-resume"}, 0, "", "", {}},
        NoManagerCase{{"-c", "5"}, 0, "", "", {}}, NoManagerCase{{"-command"}, 0, "", "", {}},
        NoManagerCase{{"-h"}, 0, usageText, "", {}}, NoManagerCase{{"-help"}, 0, usageText, "", {}},
        NoManagerCase{{}, -4, "", couldNotStart, {}},
        NoManagerCase{{"-I"}, -4, "", couldNotStart, {}},
        NoManagerCase{{"-H"}, -4, "", couldNotStart, {}},
        NoManagerCase{{"--help"}, -4, "", couldNotStart, {}},
        NoManagerCase{{"-x", "-i"}, -4, "", couldNotStart, {}}));

// -- with the fake service manager --

class CommandLine : public ::testing::Test
{
protected:
    // Runs after each test of this fixture and of those derived from it, also when a fatal
    // assertion ended the test body, so the paths that end in errors are checked for open handles
    // as well.
    void TearDown() override { EXPECT_EQ(manager.openHandles(), 0) << "a handle was left open"; }

    // A member, so each test begins with a fake of its own and no errors set by an earlier one. It
    // is not passed to run(): the service reaches it through the service functions while the
    // fixture lives.
    FakeServiceManager manager;
};

struct InstallCase
{
    // What follows -i: nothing, an account, or an account and a password.
    QStringList accountAndPassword;
    QString account;
    QString password;
    // 0x110 goes with an empty registered account and 0x10 with a named one.
    Dword serviceType;
};

// Takes the parameter from WithParamInterface, because TestWithParam would bring in a second
// ::testing::Test base beside the one of CommandLine. The other parameterized suites on this
// fixture do the same.
class Install : public CommandLine, public ::testing::WithParamInterface<InstallCase>
{
};

TEST_P(Install, RegistersTheRunningExecutableUnderTheAccount)
{
    const InstallCase &c = GetParam();
    const ExecOutput output = run(QStringList{"-i"} + c.accountAndPassword);
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "The service MeroEsm has been installed under: " +
                              runningExecutable().toStdString() + "\n");

    ASSERT_TRUE(manager.hasService("MeroEsm"));
    const FakeServiceManager::Service service = manager.service("MeroEsm");
    EXPECT_EQ(service.displayName, "MeroEsm");
    // Quoted in the registration but not in the printed message: Windows reads this field as a
    // command line, where a space in an unquoted path could end the program name too early.
    EXPECT_EQ(service.binaryPath, '"' + runningExecutable() + '"');
    EXPECT_EQ(service.account, c.account);
    EXPECT_EQ(service.password, c.password);
    EXPECT_EQ(service.serviceType, c.serviceType);
    EXPECT_EQ(service.startType, DemandStartType);
    EXPECT_EQ(service.errorControl, ErrorNormal);
    EXPECT_EQ(service.description, "A test service");
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, Install,
    ::testing::Values(InstallCase{{}, "", "", 0x110}, InstallCase{{"user"}, ".\\user", "", 0x10},
                      InstallCase{{"user", "secret"}, ".\\user", "secret", 0x10},
                      InstallCase{{"user", ""}, ".\\user", "", 0x10},
                      InstallCase{{"DOMAIN\\user", "secret"}, "DOMAIN\\user", "secret", 0x10},
                      InstallCase{{".\\LocalSystem", "secret"}, "", "", 0x110},
                      InstallCase{{"LocalSystem", "secret"}, "", "", 0x110},
                      InstallCase{{"NT AUTHORITY\\LocalSystem"}, "", "", 0x110},
                      InstallCase{{".\\localsystem"}, ".\\localsystem", "", 0x10}));

TEST_F(CommandLine, InstallTakesTheStartTypeAndSkipsAnEmptyDescription)
{
    // Built here and not by run(), which would set a description and leave the start type alone.
    TestService service(QStringList{program, "-install"});
    service.setStartupType(ServiceBase::AutoStart);
    EXPECT_EQ(captureExec(service).result, 0);
    EXPECT_EQ(manager.service("MeroEsm").startType, AutoStartType);
    EXPECT_EQ(manager.service("MeroEsm").description, "");
}

// The key ends in the service's name, unlike the crash dump key below, which ends in the
// executable's file name.
const QString eventSourceKey =
    QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MeroEsm");

// The bytes of a registry string: two for each UTF-16 unit, with the terminating zero counted in.
// "ab" gives (2 + 1) * 2 = 6 bytes. The array copies them, so it does not depend on the string's
// lifetime.
QByteArray utf16z(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), (text.size() + 1) * 2);
}

// Beside the registration: restart actions that apply to failed runs too, and the program as
// the event log's source with its message table, removed again with the service.
TEST_F(CommandLine, InstallSetsRestartActionsAndTheEventSourceAndUninstallRemovesIt)
{
    const ExecOutput output = run({"-i"});
    EXPECT_EQ(output.result, 0);
    EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');
    const FakeServiceManager::Service service = manager.service("MeroEsm");
    // In the Windows structures behind these fields the delays are in milliseconds and the reset
    // period in seconds: restarts after 5, 10 and 60 seconds, and a failure count that starts over
    // after 86400 seconds, one day, without a failure.
    EXPECT_EQ(service.failureActions,
              (std::vector<std::pair<Dword, Dword>>{
                  {ActionRestart, 5000}, {ActionRestart, 10000}, {ActionRestart, 60000}}));
    EXPECT_EQ(service.failureResetPeriod, 86400u);
    EXPECT_TRUE(service.actionsOnNonCrashFailures);

    // Kept in a local because the reference to its values below points into it. After the
    // uninstall the registry is fetched again, since this one still shows the state after the
    // install.
    const FakeServiceManager::Registry registry = manager.registry();
    // The counts are asserted fatally before each at(), which would throw on a missing key.
    ASSERT_EQ(registry.count(eventSourceKey), 1u);
    const auto &values = registry.at(eventSourceKey);
    ASSERT_EQ(values.count("EventMessageFile"), 1u);
    EXPECT_EQ(values.at("EventMessageFile").type, RegExpandSz);
    // Not quoted, unlike the service's binary path: this value is a file name and not a command
    // line.
    EXPECT_EQ(values.at("EventMessageFile").data, utf16z(runningExecutable()));
    ASSERT_EQ(values.count("TypesSupported"), 1u);
    EXPECT_EQ(values.at("TypesSupported").type, RegDword);
    // The length is given because the literal contains zero bytes; without it the array would end
    // after the first byte. The four bytes are the number 7, lowest byte first.
    EXPECT_EQ(values.at("TypesSupported").data, QByteArray("\x07\x00\x00\x00", 4));

    EXPECT_EQ(run({"-u"}).result, 0);
    EXPECT_EQ(manager.registry().count(eventSourceKey), 0u);
}

// A manager that refuses what it does not know (Wine's refuses the actions' flag with 124) or a
// registry that cannot be written costs a warning each, never the install.
TEST_F(CommandLine, RefusedRestartActionsAndEventSourceAreWarningsAndTheInstallStands)
{
    constexpr Dword errorInvalidLevel = 124;
    // All three refusals are in force during the same install, which shows that one failing step
    // does not keep the later ones from being tried.
    manager.setConfigError(ConfigFailureActionsFlag, errorInvalidLevel);
    manager.setConfigError(ConfigFailureActions, ErrorAccessDenied);
    manager.setRegistryError(Status(ErrorAccessDenied));
    const ExecOutput output = run({"-i"});
    EXPECT_EQ(output.result, 0);
    EXPECT_TRUE(manager.hasService("MeroEsm"));
    // The lists are compared in order, so this also fixes the sequence of the steps: actions, then
    // their flag, then the event source. Error 124 appears by number, while the denied access has
    // a text.
    EXPECT_EQ(output.warnings,
              (QStringList{"The service MeroEsm has no restart actions: Access is denied.",
                           "The service MeroEsm restarts only after a crash, not after a failed "
                           "run: System error 124.",
                           "The service MeroEsm is not registered as an event source: Access is "
                           "denied."}));
    // Nothing to remove is no warning.
    const ExecOutput removal = run({"-u"});
    // The registry still refuses at this point, yet the removal stays silent.
    EXPECT_EQ(removal.result, 0);
    EXPECT_TRUE(removal.warnings.isEmpty()) << removal.warnings.join('|');
}

const QStringList servicePrivileges = {QStringLiteral("SeChangeNotifyPrivilege"),
                                       QStringLiteral("SeCreateGlobalPrivilege")};

// Sets no description, unlike run(). An empty list stands for a service that does not limit its
// privileges.
ExecOutput installWithPrivileges(const QStringList &privileges)
{
    TestService service(QStringList{program, "-i"});
    service.setRequiredPrivileges(privileges);
    return captureExec(service);
}

// The service's token keeps the privileges it lists and no other of its account's (all of them
// without a list), and has a SID of the service's own.
TEST_F(CommandLine, InstallLimitsTheTokenToTheListedPrivilegesAndGivesTheServiceItsSid)
{
    // Both rounds use the same fake, so the -u at the end of each is needed: a second -i would
    // find the service installed, change nothing and leave the first round's list in place.
    for (const QStringList &privileges : {servicePrivileges, QStringList()}) {
        SCOPED_TRACE(privileges.join(' ').toStdString());
        const ExecOutput output = installWithPrivileges(privileges);
        EXPECT_EQ(output.result, 0);
        EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');
        EXPECT_EQ(manager.service("MeroEsm").requiredPrivileges, privileges);
        EXPECT_EQ(manager.service("MeroEsm").serviceSidType, ServiceSidTypeUnrestricted);
        EXPECT_EQ(run({"-u"}).result, 0);
    }
}

// Either refused is a warning; the install stands with all the rest set.
TEST_F(CommandLine, RefusedPrivilegesOrSidAreAWarningAndTheRestIsSet)
{
    const struct
    {
        // The one setting the fake refuses in this round; the warning beside it is the only one
        // expected.
        Dword level;
        QString warning;
    } cases[] = {
        {ConfigRequiredPrivilegesInfo,
         QStringLiteral("The service MeroEsm keeps every privilege of its account: Access is "
                        "denied.")},
        {ConfigServiceSidInfo,
         QStringLiteral("The service MeroEsm has no SID of its own: Access is denied.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        manager.setConfigError(c.level, ErrorAccessDenied);
        const ExecOutput output = installWithPrivileges(servicePrivileges);
        // Cleared right after the install, so that the next round refuses its own level only. Left
        // in place, it would add a second warning there.
        manager.setConfigError(c.level, 0);
        EXPECT_EQ(output.result, 0);
        EXPECT_EQ(output.warnings, QStringList{c.warning});
        const FakeServiceManager::Service service = manager.service("MeroEsm");
        EXPECT_EQ(service.failureActions.size(), 3u);
        EXPECT_TRUE(service.actionsOnNonCrashFailures);
        // The refused setting keeps its initial value, an empty list here and 0 for the SID type
        // below, while the other one is written. This shows that neither depends on the other.
        EXPECT_EQ(service.requiredPrivileges,
                  c.level == ConfigRequiredPrivilegesInfo ? QStringList() : servicePrivileges);
        EXPECT_EQ(service.serviceSidType,
                  c.level == ConfigServiceSidInfo ? 0u : ServiceSidTypeUnrestricted);
        EXPECT_EQ(manager.registry().count(eventSourceKey), 1u);
        EXPECT_EQ(run({"-u"}).result, 0);
    }
}

// Ends with a backslash because the executable's file name is appended: Windows Error Reporting
// looks its settings up by program and not by service.
const QString localDumpsKey =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\");

// Like run(), but with a dump folder. The tests use it for -u too, so the removal runs with the
// same folder setting as the install.
ExecOutput runWithDumps(const QStringList &arguments, const QString &dumps)
{
    TestService service(QStringList{program} + arguments);
    service.setCrashDumpFolder(dumps);
    return captureExec(service);
}

// Windows Error Reporting keeps the newest five minidumps of the program's crashes in the
// folder, which only the service and administrators may read; -u takes the setting away.
TEST_F(CommandLine, InstallRegistersTheCrashDumpFolderAndUninstallRemovesIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Only the parent exists at this point, so finding the folder later proves that the install
    // created it.
    const QString dumps = dir.filePath(QStringLiteral("dumps"));
    const QString key = localDumpsKey + QFileInfo(runningExecutable()).fileName();
    const ExecOutput output = runWithDumps({"-i"}, dumps);
    EXPECT_EQ(output.result, 0);
    EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');

    const FakeServiceManager::Registry registry = manager.registry();
    ASSERT_EQ(registry.count(key), 1u);
    const auto &values = registry.at(key);
    const std::map<QString, std::pair<Dword, QByteArray>> expected = {
        {"DumpFolder", {RegExpandSz, utf16z(dumps)}},
        {"DumpCount", {RegDword, QByteArray("\x05\x00\x00\x00", 4)}},
        {"DumpType", {RegDword, QByteArray("\x01\x00\x00\x00", 4)}},
    };
    // Reduced to type and data so that the whole map can be compared at once; a value too many
    // fails the test just as a missing or wrong one does.
    std::map<QString, std::pair<Dword, QByteArray>> written;
    for (const auto &[name, value] : values)
        written[name] = {value.type, value.data};
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(QFileInfo(dumps).isDir()) << "the folder was not created";
    const auto security = manager.fileSecurity();
    ASSERT_EQ(security.count(dumps), 1u);
    // In the security descriptor language, D:P is an access list cut off from its parent's. Each
    // entry allows (A) full access (FA), passed on to files and folders inside (OICI), first to
    // the local system account (SY) and then to the administrators (BA). The service runs as the
    // former here, since -i names no account.
    EXPECT_EQ(security.at(dumps).first, QStringLiteral("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));

    const ExecOutput removal = runWithDumps({"-u"}, dumps);
    EXPECT_EQ(removal.result, 0);
    EXPECT_TRUE(removal.warnings.isEmpty()) << removal.warnings.join('|');
    EXPECT_EQ(manager.registry().count(key), 0u);
    EXPECT_EQ(manager.registry().count(eventSourceKey), 0u);
}

// A registry that refuses the setting costs a warning, not the install; there is then nothing
// for -u to remove.
TEST_F(CommandLine, ARefusedCrashDumpSettingIsAWarningAndTheInstallStands)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dumps = dir.filePath(QStringLiteral("dumps"));
    // The second argument narrows the refusal to this one key, so the event source can still be
    // written, as is checked below.
    manager.setRegistryError(Status(ErrorAccessDenied),
                             localDumpsKey + QFileInfo(runningExecutable()).fileName());
    const ExecOutput output = runWithDumps({"-i"}, dumps);
    EXPECT_EQ(output.result, 0);
    EXPECT_TRUE(manager.hasService("MeroEsm"));
    EXPECT_EQ(output.warnings, QStringList{"The service MeroEsm keeps no dumps of its crashes in " +
                                           dumps + ": Access is denied."});
    EXPECT_EQ(manager.registry().count(eventSourceKey), 1u);
    // The folder gets its access list even though the registry setting was refused.
    EXPECT_EQ(manager.fileSecurity().count(dumps), 1u);

    const ExecOutput removal = runWithDumps({"-u"}, dumps);
    EXPECT_EQ(removal.result, 0);
    EXPECT_TRUE(removal.warnings.isEmpty()) << removal.warnings.join('|');
}

// The logs folder gets an access list of its own: the local system account, administrators and
// the service's account, inherited inside, nothing from Program Files.
TEST_F(CommandLine, InstallRestrictsThePrivateFoldersToTheServiceAndAdministrators)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logs = dir.filePath(QStringLiteral("logs"));
    // Lets the fake resolve the name to this SID, which must then appear in the access list of the
    // last case.
    manager.addAccount(QStringLiteral("kassa"), QStringLiteral("S-1-5-21-1-2-3-1001"));
    const struct
    {
        QStringList account;
        QString expected;
    } cases[] = {
        {{}, QStringLiteral("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")},
        {{QStringLiteral("LocalSystem")}, QStringLiteral("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")},
        {{QStringLiteral("kassa"), QStringLiteral("secret")},
         QStringLiteral("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)")},
    };
    // The folder exists from the second round on, so the later rounds also show that an existing
    // folder gets the list for the account of the new install. The -u at the end is again what
    // lets the next -i do its work.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.account.join(' ').toStdString());
        TestService service(QStringList{program, "-i"} + c.account);
        service.setPrivateFolders({logs});
        const ExecOutput output = captureExec(service);
        EXPECT_EQ(output.result, 0);
        EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');
        EXPECT_TRUE(QFileInfo(logs).isDir()) << "the folder was not created";
        const auto security = manager.fileSecurity();
        ASSERT_EQ(security.count(logs), 1u);
        EXPECT_EQ(security.at(logs).first, c.expected);
        // The first flag says that the access list is what is being set, the second that entries
        // from the parent folder no longer flow in.
        EXPECT_EQ(security.at(logs).second,
                  DaclSecurityInformation | ProtectedDaclSecurityInformation);
        // Memory the system functions hand out while the list is built has to be given back by the
        // caller; the fake counts what is still held. The test of the failing paths below checks
        // the same.
        EXPECT_EQ(manager.unreleasedAllocations(), 0);
        EXPECT_EQ(run({"-u"}).result, 0);
    }
}

TEST_F(CommandLine, AFolderThatCannotBeRestrictedIsAWarningAndTheInstallStands)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logs = dir.filePath(QStringLiteral("logs"));
    // The order matters, because the account and the error added in the second round stay in the
    // fake. The first round fails at looking up the account, the second gets past that and fails
    // at setting the access list.
    for (const bool knownAccount : {false, true}) {
        SCOPED_TRACE(knownAccount);
        if (knownAccount) {
            manager.addAccount(QStringLiteral("kassa"), QStringLiteral("S-1-5-21-9"));
            manager.setFileSecurityError(ErrorAccessDenied);
        }
        TestService service(QStringList{program, "-i", "kassa"});
        service.setPrivateFolders({logs});
        const ExecOutput output = captureExec(service);
        EXPECT_EQ(output.result, 0);
        EXPECT_TRUE(manager.hasService("MeroEsm"));
        ASSERT_EQ(output.warnings.size(), 1) << output.warnings.join('|');
        // One wording for both causes, with the reason at the end. The unknown account shows as
        // number 1332, the denied access as text.
        EXPECT_EQ(output.warnings.first(),
                  "The folder " + logs + " keeps the access list it inherits: " +
                      (knownAccount ? QStringLiteral("Access is denied.")
                                    : QStringLiteral("the account kassa is unknown: System "
                                                     "error 1332.")));
        EXPECT_EQ(manager.unreleasedAllocations(), 0);
        EXPECT_EQ(run({"-u"}).result, 0);
    }
}

TEST_F(CommandLine, InstallOfAnInstalledServiceChangesNothing)
{
    manager.addService(installed());
    // The account is given so that a changed registration would show: it must still be empty
    // afterwards. Finding the service already installed counts as success, though the message goes
    // to standard error.
    const ExecOutput output = run({"-i", "other"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm is already installed\n");
    EXPECT_EQ(manager.service("MeroEsm").account, "");
}

TEST_F(CommandLine, UninstallRemovesTheService)
{
    manager.addService(installed());
    const ExecOutput output = run({"-uninstall"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "The service MeroEsm has been uninstalled.\n");
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(manager.hasService("MeroEsm"));
}

TEST_F(CommandLine, FailedInstallAndUninstallEndWithMinusOne)
{
    manager.setCreateServiceError(ErrorAccessDenied);
    ExecOutput output = run({"-i"});
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm could not be installed\n");
    EXPECT_FALSE(manager.hasService("MeroEsm"));

    FakeServiceManager::Service service = installed();
    // The service can be found but the fake refuses to delete it, which gives -1. A service that
    // is missing altogether gives 0 with another message. It is placed directly in the fake, so
    // the creation error set above does not get in the way.
    service.markedForDelete = true;
    manager.addService(service);
    output = run({"-u"});
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm could not be uninstalled\n");
}

TEST_F(CommandLine, UninstallOfAMissingServiceSaysSo)
{
    const ExecOutput output = run({"-u"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm is not installed\n");
}

struct VersionCase
{
    bool installed;
    // Used only when the service is installed.
    Dword state;
    std::string statusLine;
};

class Version : public CommandLine, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(Version, PrintsNamePathAndState)
{
    const VersionCase &c = GetParam();
    if (c.installed)
        manager.addService(installed(c.state));
    const ExecOutput output = run({"-v"});
    EXPECT_EQ(output.result, 0);
    // The path printed is argument 0, not the binary path of the registration, which installed()
    // sets to a different one.
    EXPECT_EQ(output.out, "The service\n\tMeroEsm\n\t/opt/mero/MeroEsm\n\n" + c.statusLine);
    EXPECT_EQ(output.err, "");
}

// Every state here other than stopped is reported as running, paused and both pending states
// included.
INSTANTIATE_TEST_SUITE_P(
    States, Version,
    ::testing::Values(VersionCase{false, StateStopped, "is not installed and not running\n\n"},
                      VersionCase{true, StateStopped, "is installed and not running\n\n"},
                      VersionCase{true, StateRunning, "is installed and running\n\n"},
                      VersionCase{true, StateStartPending, "is installed and running\n\n"},
                      VersionCase{true, StatePaused, "is installed and running\n\n"},
                      VersionCase{true, StateStopPending, "is installed and running\n\n"}));

struct TerminateCase
{
    Dword state;
    // The status query at which the fake reports the stop as done: 0 stops without any query, 3 at
    // the third, and -1 does not stop.
    int stopAfterQueries;
    // In milliseconds, as in the Windows service status.
    Dword waitHint;
    // Whether the check point rises from query to query, which is what the wait takes as progress.
    bool progresses;
    // The expected outcome and not a setting of the fake; it decides between exit code 0 and -1.
    bool stops;
    int queries; // -1: as many as the time allows
    // The starts of the expected warnings, in order.
    QStringList warnings;
};

class Terminate : public CommandLine, public ::testing::WithParamInterface<TerminateCase>
{
};

// -t waits while the stop makes progress and says so, with a failing exit code, when it did not
// stop.
TEST_P(Terminate, WaitsWhileTheStopProgressesAndSaysWhenItDidNotStop)
{
    const TerminateCase &c = GetParam();
    FakeServiceManager::Service service = installed(c.state);
    service.stopAfterQueries = c.stopAfterQueries;
    service.stopWaitHint = c.waitHint;
    service.stopProgresses = c.progresses;
    manager.addService(service);

    const ExecOutput output = run({"-t"});
    EXPECT_EQ(output.result, c.stops ? 0 : -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // The second condition is for the service that was stopped from the outset: -t fails there
    // with -1, yet its state is stopped at the end.
    EXPECT_EQ(manager.service("MeroEsm").state == StateStopped, c.stops || c.state == StateStopped);
    // How often a hung stop is polled depends on timing, so that row gives -1 and its count is not
    // compared.
    if (c.queries >= 0) {
        EXPECT_EQ(manager.service("MeroEsm").statusQueries, c.queries);
    }
    // Fatal, so that the loop below cannot index past the end of the actual warnings.
    ASSERT_EQ(output.warnings.size(), c.warnings.size()) << output.warnings.join('|');
    for (int i = 0; i < c.warnings.size(); ++i)
        EXPECT_TRUE(output.warnings.at(i).startsWith(c.warnings.at(i))) << output.warnings.at(i);
}

const char timedOut[] = "The service could not be stopped. The service did not respond to the "
                        "start or control request in a timely fashion.";

// In the hung case the wait hint is 300 ms, so the wait is given up within the first second and
// the warning says "after 0 s". With rising check points the same hint allows all 12 queries. A
// service that is already stopped yields two warnings, one for the refused stop and one for the
// overall result.
INSTANTIATE_TEST_SUITE_P(
    Polling, Terminate,
    ::testing::Values(TerminateCase{StateRunning, 0, 0, false, true, 0, {}},
                      TerminateCase{StateRunning, 3, 0, false, true, 3, {}},
                      // Rising check points keep the wait going well beyond one wait hint.
                      TerminateCase{StateRunning, 12, 300, true, true, 12, {}},
                      // No progress within the wait hint: the stop has hung.
                      TerminateCase{
                          StateRunning,
                          -1,
                          300,
                          false,
                          false,
                          -1,
                          {"stopping: the service still reports state 3 after 0 s", timedOut}},
                      TerminateCase{StateStopped,
                                    0,
                                    0,
                                    false,
                                    false,
                                    0,
                                    {"stopping The service has not been started.",
                                     "The service could not be stopped. "}}));

TEST_F(CommandLine, TerminateOfAMissingServiceWarns)
{
    const ExecOutput output = run({"-terminate"});
    EXPECT_EQ(output.result, -1);
    // One warning, against two for a service that is installed but stopped.
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_TRUE(output.warnings.first().startsWith("The service could not be stopped. "));
}

TEST_F(CommandLine, PauseAndResumeReachTheService)
{
    manager.addService(installed(StateRunning));
    EXPECT_EQ(run({"-p"}).result, 0);
    EXPECT_EQ(manager.service("MeroEsm").state, StatePaused);
    EXPECT_EQ(run({"-resume"}).result, 0);
    EXPECT_EQ(manager.service("MeroEsm").state, StateRunning);
    EXPECT_EQ(run({"-pause"}).result, 0);
    EXPECT_EQ(run({"-r"}).result, 0);
    // The fake's log of controls, in the order received over four separate runs. It shows that the
    // short and long switches send the same control.
    EXPECT_EQ(manager.service("MeroEsm").controls,
              (std::vector<Dword>{ControlPause, ControlContinue, ControlPause, ControlContinue}));
}

// Unlike -t on a stopped service, which warns and ends with -1, a pause that cannot take effect
// leaves no trace in the exit code or the output.
TEST_F(CommandLine, PauseOfAStoppedServiceIsNotReported)
{
    manager.addService(installed(StateStopped));
    const ExecOutput output = run({"-p"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_TRUE(output.warnings.isEmpty());
}

struct CommandCase
{
    QStringList arguments;
    Dword state;
    // The controls the service should have received; empty when nothing may be sent.
    std::vector<Dword> controls;
};

class Command : public CommandLine, public ::testing::WithParamInterface<CommandCase>
{
};

// The exit code is 0 and the output empty whether or not a code was sent, so the recorded controls
// are the only evidence.
TEST_P(Command, SendsCodesInRangeToARunningService)
{
    const CommandCase &c = GetParam();
    manager.addService(installed(c.state));
    const ExecOutput output = run(c.arguments);
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(manager.service("MeroEsm").controls, c.controls);
}

// The number is sent as 128 plus itself: 5 becomes 133 and 127 becomes 255, the top of the range
// Windows leaves to services' own codes. A missing number or one that cannot be read counts as 0
// and sends 128. Numbers below 0 or above 127 are dropped, as is a valid one for a stopped
// service, while a paused one still receives it.
INSTANTIATE_TEST_SUITE_P(Codes, Command,
                         ::testing::Values(CommandCase{{"-c", "5"}, StateRunning, {133}},
                                           CommandCase{{"-command", "0"}, StateRunning, {128}},
                                           CommandCase{{"-c", "127"}, StateRunning, {255}},
                                           CommandCase{{"-c"}, StateRunning, {128}},
                                           CommandCase{{"-c", "five"}, StateRunning, {128}},
                                           CommandCase{{"-c", "128"}, StateRunning, {}},
                                           CommandCase{{"-c", "200"}, StateRunning, {}},
                                           CommandCase{{"-c", "-1"}, StateRunning, {}},
                                           CommandCase{{"-c", "5"}, StatePaused, {133}},
                                           CommandCase{{"-c", "5"}, StateStopped, {}}));

TEST_F(CommandLine, StartFromAConsoleAsksTheManagerToStartTheService)
{
    manager.addService(installed());
    const ExecOutput output = run({});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(manager.service("MeroEsm").startCount, 1);
    // The program path is not passed on as a start argument.
    EXPECT_EQ(manager.service("MeroEsm").startArguments, QStringList());
}

TEST_F(CommandLine, CapitalSwitchTakesTheStartPathWithItsArguments)
{
    manager.addService(installed());
    const ExecOutput output = run({"-I", "user"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(manager.service("MeroEsm").startCount, 1);
    // An unknown switch is handed to the service along with what follows it, so "user" arrives as
    // a start argument and is not taken for an account.
    EXPECT_EQ(manager.service("MeroEsm").startArguments, (QStringList{"-I", "user"}));
}

TEST_F(CommandLine, StartFromAConsoleFailsWhenNotInstalled)
{
    const ExecOutput output = run({});
    EXPECT_EQ(output.result, -4);
    EXPECT_EQ(output.err, couldNotStart);
}

TEST_F(CommandLine, StartFromAConsoleFailsWhenAlreadyRunning)
{
    // The fake already has the service running, so the request to start it fails and gives the
    // same code and text as a missing service.
    manager.addService(installed(StateRunning));
    const ExecOutput output = run({});
    EXPECT_EQ(output.result, -4);
    EXPECT_EQ(output.err, couldNotStart);
}

} // namespace
