// The command line through the systemd back-end, against a unit folder of the test's own and a
// stand-in for systemctl that records its arguments; and the run for systemd, whose
// notifications arrive at a datagram socket of the test's own.
#include "execcapture.h"
#include "systemdbackend.h"
#include "systemdnotify.h"
#include "testservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Passed as the first argument of each TestService here. The version output prints it as given,
// while an install writes runningExecutable() into the unit, so the two paths must not be swapped
// in expectations.
const QString program = QStringLiteral("/opt/mero/MeroEsm");

// How the back-end asks systemd where the unit is, as the stand-in records it.
const QString show = QStringLiteral("show -p LoadState,FragmentPath MeroEsm.service");

// systemctl show's answer for the Debian package's unit, enabled and loaded.
const QString fromPackage =
    QStringLiteral("LoadState=loaded\nFragmentPath=/lib/systemd/system/MeroEsm.service");

// The binary of the test process itself, read from the kernel's link. An install is expected to
// name this path in ExecStart and in its output, not the made-up path in the first argument.
QString runningExecutable()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

// The whole text expected of an installed unit, compared byte for byte, so the order of lines
// counts. userLine and sandbox bring their own line ends: an empty one leaves no blank line, and a
// filled one without a final newline would run into the next directive.
QString unitFile(const QString &execStart, const QString &userLine,
                 const QString &sandbox = QString())
{
    return QStringLiteral("[Unit]\n"
                          "Description=A test service\n"
                          "After=network.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=notify\n"
                          "ExecStart=%1\n"
                          "%2"
                          "Restart=on-failure\n"
                          "%3"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
        .arg(execStart, userLine, sandbox);
}

// The sandbox of a unit under an account, with the lines that depend on the account and the
// folders.
QString sandbox(const QString &accountLines, const QString &home = QStringLiteral("yes"))
{
    // accountLines go between UMask and ProtectHome, the place the whole-file comparison expects.
    // Under ProtectSystem=strict the file system is read-only to the service, which is why a case
    // with a logs folder passes a ReadWritePaths line here.
    return QStringLiteral("UMask=0027\n") + accountLines + QStringLiteral("ProtectHome=") + home +
           QStringLiteral("\n"
                          "NoNewPrivileges=yes\n"
                          "CapabilityBoundingSet=\n"
                          "AmbientCapabilities=\n"
                          "ProtectSystem=strict\n"
                          "PrivateTmp=yes\n"
                          "PrivateDevices=yes\n"
                          "PrivateMounts=yes\n"
                          "ProtectKernelTunables=yes\n"
                          "ProtectKernelModules=yes\n"
                          "ProtectKernelLogs=yes\n"
                          "ProtectControlGroups=yes\n"
                          "ProtectClock=yes\n"
                          "ProtectHostname=yes\n"
                          "ProtectProc=invisible\n"
                          "IPAddressAllow=localhost\n"
                          "IPAddressDeny=any\n"
                          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
                          "RestrictNamespaces=yes\n"
                          "RestrictRealtime=yes\n"
                          "RestrictSUIDSGID=yes\n"
                          "LockPersonality=yes\n"
                          "MemoryDenyWriteExecute=yes\n"
                          "SystemCallArchitectures=native\n"
                          "SystemCallFilter=@system-service\n"
                          "SystemCallFilter=~@privileged @resources\n"
                          "SystemCallErrorNumber=EPERM\n");
}

// An account no machine has: where it stands for the service account, the machine lacks it.
const QString absentAccount = QStringLiteral("no-such-account-here");

// The file's owner and mode; all ones when it cannot be read.
struct stat fileStatus(const QString &path)
{
    // The keyword is needed because a function of the same name hides the type.
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        std::memset(&status, 0xff, sizeof status);
    // With all bits set, a file that cannot be read compares unequal to the expected owners and to
    // mode 0750: masked with 07777 it yields 07777. A missing file therefore fails the expectation
    // instead of passing by chance as root's uid 0.
    return status;
}

// Uses the effective user, the one that owns the files the test makes. The name is turned into a
// QString at once, as getpwuid may reuse its storage; a user without a passwd entry gives an empty
// string, which the install test rejects up front.
QString runningUser()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Opening for writing truncates, so a second standIn() replaces the script entirely. The file is
// closed on return, which leaves the script complete before anything runs it.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The unit folder and the stand-in for systemctl, set as the platform's systemd while in scope.
class SystemdCommandLine : public ::testing::Test
{
protected:
    // The order matters: standIn() builds the script from the temporary folder and the unit path,
    // so the settings must be filled first, and the platform is switched over once the script
    // exists.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("units")));
        settings.unitFolder = dir.filePath(QStringLiteral("units"));
        settings.systemctl = dir.filePath(QStringLiteral("systemctl"));
        // Whether this machine has the package's account must not decide a test's unit.
        settings.serviceAccount = absentAccount;
        standIn();
        SystemdBackend::setPlatform(settings);
    }

    // Goes back to the state main() sets up, so a test without this fixture does not find a
    // systemd whose folder has been deleted.
    void TearDown() override { SystemdBackend::setPlatform(std::nullopt); }

    // The stand-in answers is-active with the state given and fails the one command given, with
    // a message as systemctl's. show prints the properties given, else what systemd would say of
    // the unit folder: loaded from there when the unit file is there, not found otherwise.
    void standIn(const QString &state = QStringLiteral("inactive"),
                 const QString &failing = QStringLiteral("none"), const QString &shown = QString())
    {
        // The first matching pattern wins: a failing command of "show" overrides the normal show
        // answer, but "is-active" could not be made to fail this way. "none" matches no command
        // used, and commands without a pattern, such as daemon-reload or enable, succeed silently.
        // The values are pasted between single quotes and so must not contain one. The unit file
        // is looked for when the script runs, so installUnit() may come before or after standIn().
        const QString script =
            QStringLiteral(
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >> '%1'\n"
                "case \"$1\" in\n"
                "is-active) echo '%2'; [ '%2' = active ]; exit ;;\n"
                "%3) echo \"Failed to $1 $2: Access denied\" >&2; exit 1 ;;\n"
                "show) if [ -n '%4' ]; then printf '%s\\n' '%4'\n"
                "  elif [ -e '%5' ]; then printf 'LoadState=loaded\\nFragmentPath=%s\\n' '%5'\n"
                "  else printf 'LoadState=not-found\\nFragmentPath=\\n'; fi ;;\n"
                "esac\n")
                .arg(dir.filePath(QStringLiteral("calls")), state, failing, shown, unitPath());
        // A failed assertion leaves standIn() alone, not the calling test, which then goes on with
        // the previous script or none.
        ASSERT_TRUE(writeFile(settings.systemctl, script.toUtf8()));
        QFile::setPermissions(settings.systemctl,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // One entry for each systemctl run since the test began, its arguments joined by spaces. The
    // script appends, so calling standIn() again changes the answers but keeps the record.
    QStringList calls() const
    {
        return readAll(dir.filePath(QStringLiteral("calls"))).split('\n', Qt::SkipEmptyParts);
    }

    QString unitPath() const { return settings.unitFolder + QStringLiteral("/MeroEsm.service"); }

    void installUnit() { ASSERT_TRUE(writeFile(unitPath(), "[Unit]\n")); }

    // Runs one command line the way the program would, with the program's path put before the
    // arguments. It takes nothing from the fixture object: the unit folder and systemctl reach the
    // service through the platform setting made in SetUp().
    static ExecOutput run(const QStringList &arguments,
                          ServiceBase::StartupType startup = ServiceBase::AutoStart,
                          const QStringList &privateFolders = QStringList())
    {
        TestService service(QStringList{program} + arguments);
        service.setServiceDescription(QStringLiteral("A test service"));
        service.setStartupType(startup);
        service.setPrivateFolders(privateFolders);
        return captureExec(service);
    }

    // The service account for the test: this machine's absent one, or the account the test
    // runs under, to which the test can give a folder without being root.
    void setServiceAccount(const QString &account)
    {
        settings.serviceAccount = account;
        // SetUp() has already set the platform with the absent account, so the changed settings
        // are handed over again. Call this before run().
        SystemdBackend::setPlatform(settings);
    }

    QTemporaryDir dir;
    SystemdSettings settings;
};

// One command line with the unit and the systemctl calls it must lead to. An empty sandbox stands
// for a unit that runs as root, in which case the logs folder is not checked either.
struct InstallCase
{
    QStringList arguments;
    ServiceBase::StartupType startup;
    bool serviceAccountExists; // as the account the test runs under
    bool logsFolder;           // the service has a private folder "logs"
    QString userLine;          // %user: the account the test runs under
    QString sandbox;           // %logs: the logs folder
    // What follows the show query; the test puts that first call in front itself.
    QStringList calls;
    QString warning; // the start of the one warning, if any
};

class SystemdInstall : public SystemdCommandLine, public ::testing::WithParamInterface<InstallCase>
{
};

// Compares the complete unit file and the complete list of calls, so an additional directive or
// systemctl command fails as well as a missing one. The password given with "-install nobody
// secret" must therefore not turn up in the unit.
TEST_P(SystemdInstall, WritesTheUnitAndReloadsAndEnablesAnAutomaticStart)
{
    const InstallCase &c = GetParam();
    const QString user = runningUser();
    ASSERT_FALSE(user.isEmpty());
    const QString logs = dir.filePath(QStringLiteral("logs"));
    // The user and the temporary folder are not known when the cases are instantiated, so the
    // cases hold placeholders. The text is taken by value because replace() changes it in place.
    // For example, "User=%user\n" becomes "User=kassa\n" when the tests run as kassa.
    const auto filled = [&](QString text) {
        return text.replace(QStringLiteral("%user"), user).replace(QStringLiteral("%logs"), logs);
    };
    if (c.serviceAccountExists)
        setServiceAccount(user);
    // The folder does not exist yet when it is passed on, so finding it below proves that the
    // install made it.
    const ExecOutput output =
        run(c.arguments, c.startup, c.logsFolder ? QStringList{logs} : QStringList());
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "The service MeroEsm has been installed under: " +
                              runningExecutable().toStdString() + "\n");
    EXPECT_EQ(readAll(unitPath()),
              unitFile(runningExecutable(), filled(c.userLine), filled(c.sandbox)));
    EXPECT_EQ(calls(), QStringList{show} + c.calls);
    // Stops here on a wrong count, because first() below needs a warning to be there.
    ASSERT_EQ(output.warnings.size(), c.warning.isEmpty() ? 0 : 1) << output.warnings.join('|');
    if (!c.warning.isEmpty()) {
        EXPECT_TRUE(output.warnings.first().startsWith(c.warning)) << output.warnings.first();
    }
    // Made for the sandbox alone: as root the service makes its folders itself.
    if (c.logsFolder && !c.sandbox.isEmpty()) {
        ASSERT_TRUE(QFileInfo(logs).isDir()) << "not made";
        EXPECT_EQ(fileStatus(logs).st_uid, ::geteuid());
        // The mask drops the file type and keeps the permission and special bits: all for the
        // owner, read and enter for the group, nothing for others.
        EXPECT_EQ(fileStatus(logs).st_mode & 07777, 0750u);
    }
}

// The first two cases differ in whether the service account exists: without it the unit has no
// User line or sandbox and a warning says so, with it both are written. RemoveIPC appears only in
// the case that runs as the service account. The last case starts manually, so daemon-reload is
// not followed by enable.
INSTANTIATE_TEST_SUITE_P(
    Accounts, SystemdInstall,
    ::testing::Values(
        InstallCase{{"-i"},
                    ServiceBase::AutoStart,
                    false,
                    true,
                    "",
                    "",
                    {"daemon-reload", "enable MeroEsm.service"},
                    "The unit runs MeroEsm as root, without a sandbox: this machine has no "
                    "account \"no-such-account-here\". The Debian package makes it"},
        InstallCase{{"-i"},
                    ServiceBase::AutoStart,
                    true,
                    true,
                    "User=%user\n",
                    sandbox("RemoveIPC=yes\nReadWritePaths=-%logs\n"),
                    {"daemon-reload", "enable MeroEsm.service"},
                    ""},
        InstallCase{{"-install", "nobody", "secret"},
                    ServiceBase::AutoStart,
                    false,
                    false,
                    "User=nobody\n",
                    sandbox(""),
                    {"daemon-reload", "enable MeroEsm.service"},
                    ""},
        // Another account than the service account: its other programs' IPC objects stay.
        InstallCase{{"-i", "nobody"},
                    ServiceBase::ManualStart,
                    true,
                    false,
                    "User=nobody\n",
                    sandbox(""),
                    {"daemon-reload"},
                    ""}));

// Run as root, the folder and what an earlier run left in it go to the unit's account, and a
// link in it leads nowhere the account gets.
TEST_F(SystemdCommandLine, InstallGivesTheLogsFolderToTheAccount)
{
    // Changing a file's owner needs root, so this is skipped for ordinary users; the parameterized
    // install test covers the folder's owner and mode for them with their own account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files to another account";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QString logs = dir.filePath(QStringLiteral("logs"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_TRUE(writeFile(logs + QStringLiteral("/core.log"), "from a run as root\n"));
    ASSERT_TRUE(writeFile(outside, "root's\n"));
    // The link points from the logs folder to a file of root's beside it. If the change of owner
    // followed links, the outside file would go to nobody too, which the last expectation detects
    // by its uid no longer being 0.
    ASSERT_TRUE(QFile::link(outside, logs + QStringLiteral("/link")));

    const ExecOutput output = run({"-i", "nobody"}, ServiceBase::AutoStart, {logs});
    EXPECT_EQ(output.result, 0);
    EXPECT_TRUE(output.warnings.isEmpty()) << output.warnings.join('|');
    EXPECT_EQ(fileStatus(logs).st_uid, nobody->pw_uid);
    EXPECT_EQ(fileStatus(logs).st_gid, nobody->pw_gid);
    EXPECT_EQ(fileStatus(logs).st_mode & 07777, 0750u);
    // The file was there before the install, so a change of owner that stopped at the folder
    // itself would leave it with root and the service unable to append to it.
    EXPECT_EQ(fileStatus(logs + QStringLiteral("/core.log")).st_uid, nobody->pw_uid);
    EXPECT_EQ(fileStatus(outside).st_uid, 0u);
}

struct UnitTextCase
{
    QString executable;
    QString account;
    QString description;
    QStringList lines; // among the file's lines
};

class SystemdUnitText : public ::testing::TestWithParam<UnitTextCase>
{
};

// Looks at the generated text alone, without a unit folder or systemctl. Each expected line must
// equal a whole line of the file, so a value that was cut or spilled onto a second line is not
// found.
TEST_P(SystemdUnitText, KeepsEachValueWhole)
{
    const UnitTextCase &c = GetParam();
    const QStringList lines = SystemdBackend(QStringLiteral("MeroEsm"))
                                  .unitFileText(c.executable, c.account, c.description)
                                  .split('\n');
    for (const QString &line : c.lines)
        EXPECT_TRUE(lines.contains(line)) << line << " in " << lines.join('|');
}

// A space or a quote puts the path in double quotes, with quotes and backslashes escaped inside. A
// percent sign is doubled because systemd expands specifiers: "till%u" left as it is would have %u
// replaced by a user name. An empty description falls back to the service name, and a line break
// in one becomes a space.
INSTANTIATE_TEST_SUITE_P(
    Values, SystemdUnitText,
    ::testing::Values(
        UnitTextCase{"/opt/Mero Esm/MeroEsm", "", "", {R"(ExecStart="/opt/Mero Esm/MeroEsm")"}},
        UnitTextCase{R"(/opt/a"b\c/MeroEsm)", "", "", {R"(ExecStart="/opt/a\"b\\c/MeroEsm")"}},
        UnitTextCase{"/opt/100%/MeroEsm",
                     "till%u",
                     "50% done",
                     {"ExecStart=/opt/100%%/MeroEsm", "User=till%%u", "Description=50%% done"}},
        UnitTextCase{"/opt/MeroEsm", "", "", {"Description=MeroEsm"}},
        UnitTextCase{"/opt/MeroEsm", "", "two\nlines", {"Description=two lines"}}));

struct HomeCase
{
    QString executable;
    QStringList writableFolders;
    QString protectHome;
};

class SystemdHomeProtection : public ::testing::TestWithParam<HomeCase>
{
};

// A program kept in a home would be hidden from itself by ProtectHome=yes.
TEST_P(SystemdHomeProtection, HidesTheHomesUnlessTheProgramIsThere)
{
    const HomeCase &c = GetParam();
    const QStringList lines =
        SystemdBackend(QStringLiteral("MeroEsm"))
            .unitFileText(c.executable, QStringLiteral("kassa"), QString(), c.writableFolders)
            .split('\n');
    // filter() returns all lines holding the directive, so comparing with a list of one also
    // proves that it is written once.
    EXPECT_EQ(lines.filter(QStringLiteral("ProtectHome=")),
              QStringList{QStringLiteral("ProtectHome=") + c.protectHome});
}

// One place under a home is enough, be it the program or a writable folder. "/opt/../home/MeroEsm"
// counts as /home, so paths must be resolved before comparing, and "/homework" and "/rooted/logs"
// do not count, so a comparison by leading characters alone would be wrong.
INSTANTIATE_TEST_SUITE_P(
    Places, SystemdHomeProtection,
    ::testing::Values(HomeCase{"/opt/mero/MeroEsm", {"/opt/mero/logs"}, "yes"},
                      HomeCase{"/home/kassa/mero/MeroEsm", {"/home/kassa/mero/logs"}, "read-only"},
                      HomeCase{"/root/MeroEsm", {}, "read-only"},
                      HomeCase{"/run/user/1000/MeroEsm", {}, "read-only"},
                      HomeCase{"/opt/mero/MeroEsm", {"/home/kassa/logs"}, "read-only"},
                      HomeCase{"/opt/../home/MeroEsm", {}, "read-only"},
                      HomeCase{"/homework/MeroEsm", {"/rooted/logs"}, "yes"}));

#ifdef MERO_PACKAGED_UNIT
// -i and the Debian package give the service the same sandbox.
TEST(SystemdPackagedUnit, HasTheSandboxOfInstall)
{
    // The macro holds the path of the package's unit file, set by the build; without it this test
    // is not compiled.
    const QStringList packaged =
        readAll(QStringLiteral(MERO_PACKAGED_UNIT)).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(packaged.isEmpty()) << MERO_PACKAGED_UNIT;
    const QString executable = QStringLiteral("/usr/lib/meroesm/MeroEsm");
    const QStringList installed =
        SystemdBackend(QStringLiteral("MeroEsm"))
            .unitFileText(executable, QStringLiteral("meroesm"), QString())
            .split('\n', Qt::SkipEmptyParts);
    const QStringList service = installed.mid(installed.indexOf(QStringLiteral("[Service]")),
                                              installed.indexOf(QStringLiteral("[Install]")) -
                                                  installed.indexOf(QStringLiteral("[Service]")));
    // Guards the loop below: with a header not found, the slice could be empty or wrong and the
    // loop would pass without having compared anything.
    ASSERT_TRUE(service.contains(QStringLiteral("NoNewPrivileges=yes"))) << service.join('|');
    // The check goes one way: the packaged unit may hold more lines than an install writes, but
    // each line of the installed [Service] section, ExecStart and User included, must be in it
    // word for word.
    for (const QString &line : service)
        EXPECT_TRUE(packaged.contains(line)) << line;
}
#endif

// The step that fails, either a systemctl command or the writing of the file when the folder is
// gone, and the calls expected after the first show.
struct FailedInstallCase
{
    QString failing;
    bool unitFolderMissing;
    QStringList calls;
};

class SystemdFailedInstall : public SystemdCommandLine,
                             public ::testing::WithParamInterface<FailedInstallCase>
{
};

// A failed install has to undo itself. When enable fails, the calls are daemon-reload, enable and
// daemon-reload again, the last so that systemd forgets the removed unit. When the file cannot be
// written, no further call is made. The single warning is about the failed step: the one about
// running as root is not given for a unit that was not installed.
TEST_P(SystemdFailedInstall, LeavesNoUnitBehind)
{
    const FailedInstallCase &c = GetParam();
    standIn(QStringLiteral("inactive"), c.failing);
    if (c.unitFolderMissing) {
        ASSERT_TRUE(QDir(settings.unitFolder).removeRecursively());
    }
    const ExecOutput output = run({"-i"});
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm could not be installed\n");
    EXPECT_FALSE(QFile::exists(unitPath()));
    EXPECT_EQ(calls(), QStringList{show} + c.calls);
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_TRUE(output.warnings.first().startsWith("installing ")) << output.warnings.first();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SystemdFailedInstall,
    ::testing::Values(
        FailedInstallCase{"none", true, {}},
        FailedInstallCase{"daemon-reload", false, {"daemon-reload", "daemon-reload"}},
        FailedInstallCase{
            "enable", false, {"daemon-reload", "enable MeroEsm.service", "daemon-reload"}}));

// A value that must not reach the unit file, and what the refusal says.
struct RefusedValueCase
{
    QString executable;
    QString account;
    QString description;
    QString error; // within the message
};

class SystemdRefusedValue : public SystemdCommandLine,
                            public ::testing::WithParamInterface<RefusedValueCase>
{
};

// Calls the back-end directly, because run() fixes the description and an install by command line
// takes the executable from the running process. The empty call list shows that values are checked
// before systemd is asked anything.
TEST_P(SystemdRefusedValue, WritesNothing)
{
    const RefusedValueCase &c = GetParam();
    SystemdBackend backend(QStringLiteral("MeroEsm"), settings);
    EXPECT_FALSE(backend.install(c.executable, c.account, c.description, true));
    EXPECT_TRUE(backend.lastError().contains(c.error)) << backend.lastError();
    EXPECT_FALSE(QFile::exists(unitPath()));
    EXPECT_EQ(calls(), QStringList());
}

// A line break in a value would start a directive of its own, and a backslash at the end would
// join the next line to the value. Control characters appear in the message as \x and two digits,
// so a tab reads \x09. The last case shows that an account asked for by name must exist, whereas a
// missing service account merely leads to a unit run as root.
INSTANTIATE_TEST_SUITE_P(
    Values, SystemdRefusedValue,
    ::testing::Values(
        RefusedValueCase{"/opt/mero\nExecStartPre=/bin/sh -c id\n/MeroEsm", "", "A test service",
                         R"(executable's path "/opt/mero\x0aExecStartPre)"},
        RefusedValueCase{program, "nobody\nroot", "A test service", R"(account "nobody\x0aroot")"},
        RefusedValueCase{program, "nobody\x7f", "A test service", R"(account "nobody\x7f")"},
        RefusedValueCase{program, "", "A\ttest service", R"(description "A\x09test service")"},
        RefusedValueCase{program + "\\", "", "A test service",
                         R"(executable's path "/opt/mero/MeroEsm\" ends in a backslash)"},
        RefusedValueCase{program, "nobody\\", "A test service", R"(account "nobody\")"},
        // systemd joins the next line past blanks after the backslash too.
        RefusedValueCase{program, "", "A test service\\ ", R"(description "A test service\ ")"},
        RefusedValueCase{program, "no-such-account-here", "A test service",
                         R"("no-such-account-here")"}));

// systemd has the unit already: from the unit folder or from the package.
struct InstalledCase
{
    bool inUnitFolder;
    QString shown;
};

class SystemdInstalled : public SystemdCommandLine,
                         public ::testing::WithParamInterface<InstalledCase>
{
};

TEST_P(SystemdInstalled, InstallChangesNothing)
{
    const InstalledCase &c = GetParam();
    standIn(QStringLiteral("inactive"), QStringLiteral("none"), c.shown);
    if (c.inUnitFolder)
        installUnit();
    const ExecOutput output = run({"-i"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm is already installed\n");
    EXPECT_EQ(QFile::exists(unitPath()), c.inUnitFolder) << "no second copy";
    // The existing file keeps its bare header, so it was not rewritten. Where the unit comes from
    // the package, the missing file reads as empty text.
    EXPECT_EQ(readAll(unitPath()), c.inUnitFolder ? "[Unit]\n" : "");
    EXPECT_EQ(calls(), QStringList{show});
}

INSTANTIATE_TEST_SUITE_P(Origins, SystemdInstalled,
                         ::testing::Values(InstalledCase{true, ""},
                                           InstalledCase{false, fromPackage}));

// The parameter is the systemctl command that fails, "none" for an undisturbed run.
class SystemdUninstall : public SystemdCommandLine, public ::testing::WithParamInterface<QString>
{
};

// Also when systemctl cannot say where the unit is: then the unit folder's file is the unit.
TEST_P(SystemdUninstall, DisablesRemovesAndReloads)
{
    standIn(QStringLiteral("inactive"), GetParam());
    installUnit();
    const ExecOutput output = run({"-u"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "The service MeroEsm has been uninstalled.\n");
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(QFile::exists(unitPath()));
    // show runs twice: the first answer decides whether there is anything to uninstall, as a
    // missing unit ends after that one, and the second belongs to the removal. disable precedes
    // daemon-reload, which makes systemd drop the unit once its file is gone.
    EXPECT_EQ(calls(), (QStringList{show, show, "disable MeroEsm.service", "daemon-reload"}));
}

INSTANTIATE_TEST_SUITE_P(FailingCommand, SystemdUninstall,
                         ::testing::Values(QStringLiteral("none"), QStringLiteral("show")));

struct RefusedUninstallCase
{
    QString shown;
    QString warning; // within the warning
};

class SystemdRefusedUninstall : public SystemdCommandLine,
                                public ::testing::WithParamInterface<RefusedUninstallCase>
{
};

// The unit exists for systemd but has no file in the unit folder, so there is nothing here that an
// uninstall may delete. The refusal must come before disable, or the package's unit would be
// switched off although the command reports failure.
TEST_P(SystemdRefusedUninstall, LeavesTheUnitAndSaysWhy)
{
    const RefusedUninstallCase &c = GetParam();
    standIn(QStringLiteral("active"), QStringLiteral("none"), c.shown);
    const ExecOutput output = run({"-u"});
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "The service MeroEsm could not be uninstalled\n");
    EXPECT_EQ(calls(), (QStringList{show, show})) << "neither disabled nor reloaded";
    EXPECT_FALSE(QFile::exists(unitPath()));
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_TRUE(output.warnings.first().startsWith("uninstalling refused: "))
        << output.warnings.first();
    EXPECT_TRUE(output.warnings.first().contains(c.warning)) << output.warnings.first();
}

// The first two cases give the same answer from systemctl and check two parts of one warning:
// where the unit comes from, and the command that disables it. A masked unit, whose path is
// /dev/null, gets the advice to unmask it instead.
INSTANTIATE_TEST_SUITE_P(Origins, SystemdRefusedUninstall,
                         ::testing::Values(
                             RefusedUninstallCase{
                                 fromPackage,
                                 "from /lib/systemd/system/MeroEsm.service, not from a unit file "
                                 "written into "},
                             RefusedUninstallCase{fromPackage, "systemctl disable MeroEsm.service"},
                             RefusedUninstallCase{"LoadState=masked\nFragmentPath=/dev/null",
                                                  "systemctl unmask MeroEsm.service"}));

// disable has to succeed before the file is removed; otherwise the enabling link would be left
// pointing at nothing. After the failure neither the removal nor daemon-reload follows.
TEST_F(SystemdCommandLine, FailedUninstallKeepsTheUnit)
{
    installUnit();
    standIn(QStringLiteral("active"), QStringLiteral("disable"));
    const ExecOutput output = run({"-uninstall"});
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.err, "The service MeroEsm could not be uninstalled\n");
    EXPECT_TRUE(QFile::exists(unitPath()));
    EXPECT_EQ(calls(), (QStringList{show, show, "disable MeroEsm.service"}));
    ASSERT_EQ(output.warnings.size(), 1);
    EXPECT_EQ(output.warnings.first(),
              "uninstalling Failed to disable MeroEsm.service: Access denied");
}

TEST_F(SystemdCommandLine, UninstallOfAMissingUnitSaysSo)
{
    const ExecOutput output = run({"-u"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.err, "The service MeroEsm is not installed\n");
    EXPECT_EQ(calls(), QStringList{show});
}

// The last two members have defaults, so most cases can leave them out: systemctl then answers
// from the unit folder and no command fails.
struct VersionCase
{
    bool installed; // in the unit folder
    QString state;
    std::string statusLine;
    QString shown = QString();
    QString failing = QStringLiteral("none");
};

class SystemdVersion : public SystemdCommandLine, public ::testing::WithParamInterface<VersionCase>
{
};

TEST_P(SystemdVersion, PrintsTheStateAsOnWindows)
{
    const VersionCase &c = GetParam();
    standIn(c.state, c.failing, c.shown);
    if (c.installed)
        installUnit();
    const ExecOutput output = run({"-v"});
    EXPECT_EQ(output.result, 0);
    EXPECT_EQ(output.out, "The service\n\tMeroEsm\n\t/opt/mero/MeroEsm\n\n" + c.statusLine);
    EXPECT_EQ(output.err, "");
    // is-active is asked even when the unit was not found, so both halves of the status line come
    // from an answer of systemctl.
    EXPECT_EQ(calls(), (QStringList{show, "is-active MeroEsm.service"}));
}

INSTANTIATE_TEST_SUITE_P(
    States, SystemdVersion,
    ::testing::Values(
        VersionCase{false, "inactive", "is not installed and not running\n\n"},
        VersionCase{true, "inactive", "is installed and not running\n\n"},
        VersionCase{true, "failed", "is installed and not running\n\n"},
        VersionCase{true, "active", "is installed and running\n\n"},
        VersionCase{true, "activating", "is installed and running\n\n"},
        VersionCase{true, "deactivating", "is installed and running\n\n"},
        VersionCase{false, "active", "is installed and running\n\n", fromPackage},
        VersionCase{false, "inactive", "is installed and not running\n\n", fromPackage},
        // systemctl cannot say: the unit folder's file is the unit.
        VersionCase{true, "inactive", "is installed and not running\n\n", "", "show"}));

// An empty list of warnings also stands for success: the test derives the expected result from it,
// 0 without warnings and -1 with some.
struct TerminateCase
{
    bool installed;
    QString failing;
    QStringList warnings; // the start of each
    QStringList calls;
};

class SystemdTerminate : public SystemdCommandLine,
                         public ::testing::WithParamInterface<TerminateCase>
{
};

// stop is sent without first asking whether the unit exists. Only after a failure does show
// follow, to tell a unit that refused from one that is not there, which gives the second warning
// its wording.
TEST_P(SystemdTerminate, StopsTheUnit)
{
    const TerminateCase &c = GetParam();
    standIn(QStringLiteral("active"), c.failing);
    if (c.installed)
        installUnit();
    const ExecOutput output = run({"-t"});
    EXPECT_EQ(output.result, c.warnings.isEmpty() ? 0 : -1);
    EXPECT_EQ(output.out + output.err, "");
    EXPECT_EQ(calls(), c.calls);
    // Ends the test on a different count, since the loop reads both lists by the same index.
    ASSERT_EQ(output.warnings.size(), c.warnings.size()) << output.warnings.join('|');
    for (int i = 0; i < c.warnings.size(); ++i)
        EXPECT_TRUE(output.warnings.at(i).startsWith(c.warnings.at(i))) << output.warnings.at(i);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SystemdTerminate,
    ::testing::Values(
        TerminateCase{true, "none", {}, {"stop MeroEsm.service"}},
        TerminateCase{true,
                      "stop",
                      {"stopping Failed to stop MeroEsm.service: Access denied",
                       "The service could not be stopped. The service cannot accept control"},
                      {"stop MeroEsm.service", show}},
        TerminateCase{false,
                      "stop",
                      {"stopping Failed to stop",
                       "The service could not be stopped. The specified service does not exist"},
                      {"stop MeroEsm.service", show}}));

struct NoControlCase
{
    QStringList arguments;
    std::string err;
};

class SystemdNoControl : public SystemdCommandLine,
                         public ::testing::WithParamInterface<NoControlCase>
{
};

// The unit is installed and active, so the refusal cannot be due to its state. The empty call list
// shows that systemctl is not consulted at all for these switches.
TEST_P(SystemdNoControl, SaysSoAndFails)
{
    const NoControlCase &c = GetParam();
    standIn(QStringLiteral("active"));
    installUnit();
    const ExecOutput output = run(c.arguments);
    EXPECT_EQ(output.result, -1);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(calls(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SystemdNoControl,
    ::testing::Values(
        NoControlCase{{"-p"},
                      "The service MeroEsm cannot be paused: systemd has no such control\n"},
        NoControlCase{{"-resume"},
                      "The service MeroEsm cannot be resumed: systemd has no such control\n"},
        NoControlCase{{"-c", "5"},
                      "The service MeroEsm cannot be sent commands: systemd has no "
                      "such control\n"}));

// -- the run for systemd --

// A datagram socket in place of systemd's, named by NOTIFY_SOCKET while in scope.
class NotifySocket
{
public:
    // A constructor cannot report failure here, so a socket that could not be opened or bound
    // leaves m_bound false, and the test must check isBound() before relying on it.
    explicit NotifySocket(const QString &path)
    {
        // Nonblocking, so that messages() can read until the queue is empty; a blocking socket
        // would hang the test there.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // Equality is refused as well, to leave room for the terminating zero: with a sun_path of
        // 108 bytes the longest name taken has 107. The rest of the zeroed address provides the
        // terminator.
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::copy(name.cbegin(), name.cend(), address.sun_path);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            m_bound = true;
    }
    ~NotifySocket()
    {
        // Closing does not remove the socket's file; that goes with the fixture's temporary
        // folder.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The object owns its descriptor; a copy would close it a second time.
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool isBound() const { return m_bound; }

    // Every message sent so far: notifications are sent whole before the call returns.
    QStringList messages() const
    {
        QStringList received;
        char buffer[4096];
        ssize_t size = 0;
        // Each datagram becomes one entry, and the empty queue ends the loop with -1. Reading
        // takes the messages out, so a second call returns just those that arrived in between,
        // which SystemdRun uses to look for anything sent after the stop. A message longer than
        // the buffer would be cut.
        while ((size = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0)
            received.append(QString::fromUtf8(buffer, int(size)));
        return received;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// The variables systemd sets, as the test wants them, and as they were afterwards.
class Environment
{
public:
    // The test run may itself have been started by systemd, so its own values are saved and
    // cleared. Create this before setting a variable for the test: otherwise the test's value
    // would be cleared here and restored at the end as if it had been there before.
    Environment()
    {
        for (const char *name : kNames) {
            if (qEnvironmentVariableIsSet(name))
                m_saved.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    ~Environment()
    {
        // Clears first and restores second, so a variable that was not set before the test is
        // unset again rather than left with the test's value.
        for (const char *name : kNames)
            qunsetenv(name);
        for (const auto &variable : m_saved)
            qputenv(variable.first, variable.second);
    }

private:
    // The saved pairs keep these pointers rather than copies, which is fine for string literals,
    // as they last as long as the program.
    static constexpr const char *kNames[] = {"NOTIFY_SOCKET", "INVOCATION_ID"};
    QList<QPair<const char *, QByteArray>> m_saved;
};

// The three switches are what decides whether a start without arguments is taken as a start by
// systemd; result, calls and messages are what must come of it.
struct RunCase
{
    QStringList arguments;
    bool notifySocket;   // NOTIFY_SOCKET names the test's socket
    bool invocationId;   // INVOCATION_ID is set
    bool systemdIsThere; // the platform's systemd is switched on
    int result;
    std::vector<std::string> calls;
    QStringList messages;
    std::string err;
};

class SystemdRun : public SystemdCommandLine, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(SystemdRun, StartsAsTheServiceAndTellsSystemd)
{
    const RunCase &c = GetParam();
    // Cases that expect no notifications still run without libsystemd, as their outcome does not
    // depend on it.
    if (!c.messages.isEmpty() && !systemdnotify::available())
        GTEST_SKIP() << "built without libsystemd: no notifications";
    Environment environment;
    NotifySocket socket(dir.filePath(QStringLiteral("notify")));
    ASSERT_TRUE(socket.isBound());
    if (c.notifySocket)
        qputenv("NOTIFY_SOCKET", QFile::encodeName(dir.filePath(QStringLiteral("notify"))));
    if (c.invocationId)
        qputenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    // Undoes the fixture's SetUp(), so that the variables are set but the platform has no systemd.
    if (!c.systemdIsThere)
        SystemdBackend::setPlatform(std::nullopt);

    TestService service(QStringList{program} + c.arguments);
    // As the program does: ready once it serves, a new line when something changes, and the
    // stop announced from where it is received, before the loop ends.
    QStringList atStop;
    // The hook captures the test's locals by reference; they outlive captureExec(), during which
    // the hook and its timer run. The second status holds a line break, which separates
    // assignments in a notification, and so must arrive as a space.
    service.onStart = [&] {
        service.reportReady(QStringLiteral("Serving on 127.0.0.1:4042; driver reachable"));
        service.reportStatus(QStringLiteral("Serving on 127.0.0.1:4042;\ndriver not reachable"));
        // Deferred to the event loop, because quit() has no effect before the loop runs.
        QTimer::singleShot(0, [&] {
            service.announceStop();
            // Read between the announcement and quit(), so STOPPING=1 must have been sent by
            // announceStop() itself and not at the end of the loop.
            atStop = socket.messages();
            QCoreApplication::quit();
        });
    };
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, c.result);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(service.calls, c.calls);
    EXPECT_EQ(atStop, c.messages);
    // The earlier messages were taken out at the stop, so this sees later ones alone: a second
    // STOPPING=1 from the end of the loop would show up here.
    EXPECT_EQ(socket.messages(), QStringList()) << "nothing after the stop, STOPPING=1 once";
    EXPECT_EQ(calls(), QStringList()) << "systemctl is not needed for the run";
}

// Ready and the first status travel in one datagram, hence one entry with a line break; the later
// status and the stop are datagrams of their own.
const QStringList notified = {"READY=1\nSTATUS=Serving on 127.0.0.1:4042; driver reachable",
                              "STATUS=Serving on 127.0.0.1:4042; driver not reachable",
                              "STOPPING=1"};
const std::string couldNotStart = "The service MeroEsm could not start\n";

// Either variable alone is enough to start as the service, but notifications need the socket. With
// neither variable, or without a systemd platform, the result is -4 and the start hook's call is
// missing. With "-e" the program starts but sends nothing, even though both variables are set.
INSTANTIATE_TEST_SUITE_P(
    Starts, SystemdRun,
    ::testing::Values(RunCase{{}, true, false, true, 0, {"start"}, notified, ""},
                      RunCase{{}, true, true, true, 0, {"start"}, notified, ""},
                      // Started by systemd without notifications (Type=simple, say).
                      RunCase{{}, false, true, true, 0, {"start"}, {}, ""},
                      // "-e" is an ordinary process wherever it runs.
                      RunCase{{"-e"}, true, true, true, 0, {"start"}, {}, ""},
                      RunCase{{}, false, false, true, -4, {}, {}, couldNotStart},
                      RunCase{{}, true, true, false, -4, {}, {}, couldNotStart}));

// Covers the end of a run where nobody calls announceStop(): the loop exits with 3 from a timer,
// the service must still send STOPPING=1 on its way out, and the exit code must come through
// unchanged. Nothing reported ready, so that is the one message.
TEST_F(SystemdCommandLine, LoopEndingByItselfStillSaysStoppingOnce)
{
    if (!systemdnotify::available())
        GTEST_SKIP() << "built without libsystemd: no notifications";
    Environment environment;
    NotifySocket socket(dir.filePath(QStringLiteral("notify")));
    ASSERT_TRUE(socket.isBound());
    qputenv("NOTIFY_SOCKET", QFile::encodeName(dir.filePath(QStringLiteral("notify"))));

    TestService service(QStringList{program});
    service.onStart = [] { QTimer::singleShot(0, [] { QCoreApplication::exit(3); }); };
    const ExecOutput output = captureExec(service);
    EXPECT_EQ(output.result, 3);
    EXPECT_EQ(socket.messages(), QStringList{"STOPPING=1"});
}

} // namespace
