// The Windows installer under Wine's msiexec: an install registers and starts the service and
// its event log source, the service then answers a Linux gRPC client; a removal stops and
// deletes both and takes the programs away, leaving the logs; the stand-in driver comes only
// with its feature; a second install of the same version, or a removal of what is not
// installed, ends with the installer's ordinary error and changes nothing. ALLOWEDCALLERS
// becomes the service's AllowedCallers (a REG_MULTI_SZ the service reads at its start), LOGLEVEL
// and LOGDAYSKEPT its LogLevel and LogDaysKept; an upgrade keeps them unless given others, and
// the removal takes them away.
//
// The installer comes from MERO_WINDOWS_MSI and is installed into the prefix WINEPREFIX names
// (scripts/test-windows sets both); without them the tests are skipped. Each test keeps the
// prefix's server up for its whole run (services live inside it) and ends it at the end, so
// nothing it started outlives it.
#include "dkkt_tspiot.grpc.pb.h"
#include "health.grpc.pb.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr quint16 kServicePort = 4042;
constexpr quint16 kDriverPort = 5919;
constexpr char kServiceAddress[] = "127.0.0.1:4042";
// What MeroEsm.exe -i registers (src/host/coreService.cpp): the application name.
constexpr char kServiceName[] = "MeroEsm";
constexpr char kServiceKey[] = "HKLM\\System\\CurrentControlSet\\Services\\MeroEsm";
// The service's event log source, the same whoever registers it (the installer or -i).
constexpr char kEventSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MeroEsm";
// The service's settings (src/host/registrysettings.cpp).
constexpr char kParametersKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters";
// Windows Error Reporting's request for the service's crash dumps.
constexpr char kLocalDumpsKey[] =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\MeroEsm.exe";
// An install or a removal under Wine, the prefix's first start included.
constexpr int kInstallerWaitMs = 180000;
constexpr int kWineWaitMs = 60000;

// Windows' exit codes of msiexec. Wine's loader hands on the low byte of a Windows program's
// exit code as the Unix one.
constexpr int kInstallFailure = 1603; // a launch condition refused the install
constexpr int kUnknownProduct = 1605; // a removal of a product that is not installed
constexpr int kProductVersion = 1638; // another package of the installed version
int unixExitCode(int windowsCode)
{
    return windowsCode & 0xff;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = kWineWaitMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Probed by listening, which, unlike connecting, disturbs nobody who holds the port.
bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

struct Outcome
{
    bool finished = false;
    int exitCode = -1;
    QString out;
};

std::ostream &operator<<(std::ostream &stream, const Outcome &run)
{
    return stream << (run.finished ? "exit code " + std::to_string(run.exitCode) : "not finished")
                  << ", output:\n"
                  << run.out.toStdString();
}

// The installed service's registration, as the registry holds it: value names and values.
using Registration = std::map<std::string, std::string>;

class Installer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        msi = system.value(QStringLiteral("MERO_WINDOWS_MSI"));
        msiNext = system.value(QStringLiteral("MERO_WINDOWS_MSI_NEXT"));
        msiFailing = system.value(QStringLiteral("MERO_WINDOWS_MSI_FAILING"));
        prefix = system.value(QStringLiteral("WINEPREFIX"));
        wine = system.value(QStringLiteral("WINE"), QStringLiteral("/usr/lib/wine/wine64"));
        wineserver =
            system.value(QStringLiteral("WINESERVER"), QStringLiteral("/usr/lib/wine/wineserver"));
        if (msi.isEmpty())
            GTEST_SKIP() << "MERO_WINDOWS_MSI is not set: it names the Windows installer";
        if (!QFileInfo(msi).isFile())
            GTEST_SKIP() << "no installer at MERO_WINDOWS_MSI=" << msi.toStdString();
        if (prefix.isEmpty())
            GTEST_SKIP() << "WINEPREFIX is not set: it names the Wine prefix to install into";
        if (!QFileInfo(wine).isExecutable() || !QFileInfo(wineserver).isExecutable())
            GTEST_SKIP() << "no Wine at " << wine.toStdString() << " and "
                         << wineserver.toStdString();

        environment = system;
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No Mono or Gecko: nothing here needs them, and Wine would offer to download them.
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        installDir = prefix + QStringLiteral("/drive_c/Program Files/MeroEsm");

        // The service listens on the fixed port and reaches for the driver's: another run of
        // MeroEsm elsewhere on the machine has them for a while.
        ASSERT_TRUE(
            waitUntil([] { return portFree(kServicePort) && portFree(kDriverPort); }, 120000))
            << "127.0.0.1:4042 or 127.0.0.1:5919 stays taken";
        ASSERT_TRUE(logs.isValid());

        // A server of the test's own, kept up between the commands: Wine ends the service
        // manager, and the services with it, once the last program of the prefix has ended.
        killWineServer();
        if (!QFileInfo(prefix).isDir()) {
            const Outcome boot =
                runWine({QStringLiteral("wineboot"), QStringLiteral("--init")}, kInstallerWaitMs);
            ASSERT_TRUE(boot.finished && boot.exitCode == 0) << boot;
            killWineServer();
        }
        QProcess server;
        server.setProcessEnvironment(environment);
        server.start(wineserver, {QStringLiteral("-p")}); // it goes on in the background
        ASSERT_TRUE(server.waitForFinished(kWineWaitMs) && server.exitCode() == 0)
            << "wineserver -p: " << server.readAllStandardError().toStdString();

        // A prefix left with this version installed (a run that was killed) is cleaned first;
        // a MeroEsm service the installer did not register is not the test's to remove.
        if (serviceInstalled())
            msiexec(QStringLiteral("/x"), QStringLiteral("cleanup"));
        if (serviceInstalled() && !msiNext.isEmpty())
            msiexecWith(msiNext, QStringLiteral("/x"), QStringLiteral("cleanup-next"));
        ASSERT_FALSE(serviceInstalled())
            << "the prefix " << prefix.toStdString() << " has a MeroEsm service already";
        // What an earlier run's service logged there is not this run's.
        ASSERT_TRUE(QDir(installDir).removeRecursively());
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        if (installed)
            msiexecWith(installedPackage, QStringLiteral("/x"), QStringLiteral("teardown"));
        if (HasFailure()) {
            logs.setAutoRemove(false);
            std::printf("installer logs kept for reading: %s\n", qPrintable(logs.path()));
        }
        killWineServer();
    }

    void killWineServer()
    {
        QProcess kill;
        kill.setProcessEnvironment(environment);
        kill.start(wineserver, {QStringLiteral("-k")});
        kill.waitForFinished(kWineWaitMs);
    }

    Outcome runWine(const QStringList &arguments, int timeoutMs = kWineWaitMs)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(wine, arguments);
        Outcome run;
        run.finished = process.waitForFinished(timeoutMs);
        if (!run.finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        run.exitCode = process.exitCode();
        run.out = QString::fromLocal8Bit(process.readAll()).remove(QLatin1Char('\r'));
        return run;
    }

    // msiexec with the test's installer, quiet, its verbose log in the test's folder (the name
    // tells the step), and the public properties given (NAME=value).
    Outcome msiexec(const QString &action, const QString &step, const QStringList &properties = {})
    {
        return msiexecWith(msi, action, step, properties);
    }
    Outcome msiexecWith(const QString &package, const QString &action, const QString &step,
                        const QStringList &properties = {})
    {
        const QString log = logs.filePath(step + QStringLiteral(".log"));
        const Outcome run =
            runWine(QStringList{QStringLiteral("msiexec"), action, windowsPath(package),
                                QStringLiteral("/qn"), QStringLiteral("/l*v"), windowsPath(log)} +
                        properties,
                    kInstallerWaitMs);
        if (action == QLatin1String("/i") && run.finished && run.exitCode == 0) {
            installed = true;
            installedPackage = package;
        }
        if (action == QLatin1String("/x") && run.finished && run.exitCode == 0)
            installed = false;
        return run;
    }

    // The prefix's drive Z: is the root of the Unix file system.
    static QString windowsPath(const QString &unixPath)
    {
        return QStringLiteral("Z:") +
               QFileInfo(unixPath).absoluteFilePath().replace(QLatin1Char('/'), QLatin1Char('\\'));
    }

    // "sc query": empty when the service manager knows no such service.
    std::string serviceState()
    {
        const Outcome run = runWine(
            {QStringLiteral("sc"), QStringLiteral("query"), QString::fromLatin1(kServiceName)});
        const QRegularExpressionMatch state =
            QRegularExpression(QStringLiteral("STATE\\s*:\\s*\\d+\\s+(\\w+)")).match(run.out);
        return state.hasMatch() ? state.captured(1).toStdString() : std::string();
    }

    bool serviceInstalled() { return !serviceState().empty(); }

    // The key's values; with their types ("REG_SZ value") when asked.
    Registration registration(const char *key = kServiceKey, bool typed = false)
    {
        const Outcome run =
            runWine({QStringLiteral("reg"), QStringLiteral("query"), QString::fromLatin1(key)});
        Registration values;
        const QRegularExpression line(QStringLiteral("^ {4}(\\S+) {4}(REG_\\w+) {4}(.*)$"),
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(run.out); it.hasNext();) {
            const QRegularExpressionMatch value = it.next();
            values[value.captured(1).toStdString()] =
                (typed ? value.captured(2) + QLatin1Char(' ') : QString()).toStdString() +
                value.captured(3).toStdString();
        }
        return values;
    }

    QString installedFile(const QString &name) const
    {
        return installDir + QLatin1Char('/') + name;
    }

    // A listing from the terminal API, with the deadline given.
    grpc::Status listRegisters(dkkt_tspiot::EcrList *reply, int timeoutMs = 3000)
    {
        if (!stub) {
            channel = grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials());
            stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
        }
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(timeoutMs));
        return stub->GetConnectedEcrList(&context, google::protobuf::Empty(), reply);
    }

    grpc::health::v1::HealthCheckResponse::ServingStatus health()
    {
        auto healthStub = grpc::health::v1::Health::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
        grpc::health::v1::HealthCheckResponse reply;
        if (!healthStub->Check(&context, grpc::health::v1::HealthCheckRequest(), &reply).ok())
            return grpc::health::v1::HealthCheckResponse::UNKNOWN;
        return reply.status();
    }

    // An install of the test's installer that ends with the service running.
    void installRunning(const QString &step, const QStringList &properties = {})
    {
        const Outcome install = msiexec(QStringLiteral("/i"), step, properties);
        ASSERT_TRUE(install.finished && install.exitCode == 0) << install;
        ASSERT_TRUE(waitUntil([this] { return serviceState() == "RUNNING"; }))
            << "state: " << serviceState();
    }

    // Installed, running and answering: the state every test starts from.
    void installAndExpectServing(const QStringList &properties = {})
    {
        ASSERT_NO_FATAL_FAILURE(installRunning(QStringLiteral("install"), properties));
        expectServing();
    }

    // A value of the service's Parameters as reg shows it, with its type ("REG_SZ Debug"; a
    // REG_MULTI_SZ's strings joined by "\0"); empty when there is none.
    std::string parameter(const char *name)
    {
        const Registration values = registration(kParametersKey, true);
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
    std::string allowedCallers() { return parameter("AllowedCallers"); }

    // Waits for the service's next start to log its line that holds the marker, and gives that
    // line; empty when none comes. The log stays over removals and upgrades, so the lines seen
    // before are counted.
    QString nextStartsLine(const char *marker)
    {
        int &seen = linesSeen[marker];
        QStringList lines;
        waitUntil([&] {
            QFile log(installedFile(QStringLiteral("logs/core.log")));
            lines.clear();
            if (log.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : log.readAll().split('\n')) {
                    if (line.contains(marker))
                        lines.append(QString::fromUtf8(line));
                }
            }
            return lines.size() > seen;
        });
        if (lines.size() <= seen)
            return QString();
        seen = int(lines.size());
        return lines.last();
    }
    // The callers the next start read ("Allowed callers: ...").
    QString nextStartsCallers() { return nextStartsLine("Allowed callers: "); }

    void expectServing()
    {
        dkkt_tspiot::EcrList registers;
        grpc::Status status;
        EXPECT_TRUE(waitUntil([&] {
            status = listRegisters(&registers);
            return status.ok();
        })) << "the service does not answer: "
            << status.error_message();
        EXPECT_EQ(health(), grpc::health::v1::HealthCheckResponse::SERVING);
    }

    // The installed program's file version ("1.0.1.0"), from its version resource.
    static std::string fileVersion(const QString &program)
    {
        QProcess windres;
        windres.start(QStringLiteral(MERO_WINDRES),
                      {QStringLiteral("-i"), program, QStringLiteral("-O"), QStringLiteral("rc")});
        if (!windres.waitForFinished(30000) || windres.exitCode() != 0)
            return "(unreadable)";
        const QRegularExpressionMatch version =
            QRegularExpression(QStringLiteral("FILEVERSION (\\d+), *(\\d+), *(\\d+), *(\\d+)"))
                .match(QString::fromUtf8(windres.readAllStandardOutput()));
        if (!version.hasMatch())
            return "(none)";
        return QStringLiteral("%1.%2.%3.%4")
            .arg(version.captured(1), version.captured(2), version.captured(3), version.captured(4))
            .toStdString();
    }

    // How many of the installed programs Windows lists under this name.
    int installedProgramsNamed(const QString &name)
    {
        const Outcome run = runWine(
            {QStringLiteral("reg"), QStringLiteral("query"),
             QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
             QStringLiteral("/s")});
        return run.out.count(QRegularExpression(QStringLiteral("^ {4}DisplayName {4}REG_SZ {4}%1$")
                                                    .arg(QRegularExpression::escape(name)),
                                                QRegularExpression::MultilineOption));
    }

    // What an upgrade must leave as it was: the service's registration, its settings, its
    // event log source and its request for crash dumps, with their types.
    std::map<std::string, Registration> kept()
    {
        std::map<std::string, Registration> keys;
        for (const char *key : {kServiceKey, kParametersKey, kEventSourceKey, kLocalDumpsKey})
            keys[key] = registration(key, true);
        return keys;
    }

    QString msi;
    QString msiNext;
    QString msiFailing;
    QString prefix;
    QString wine;
    QString wineserver;
    QProcessEnvironment environment;
    QString installDir;
    QTemporaryDir logs;
    bool installed = false;
    QString installedPackage;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<dkkt_tspiot::TSPIOTService::Stub> stub;
    std::map<std::string, int> linesSeen;
};

// Accounts Wine knows: names are looked up at the service's start, and one it cannot find stops
// the start (and with it the install). SID texts are taken as they are.
const QString kCallers = QStringLiteral("ALLOWEDCALLERS=NT AUTHORITY\\SYSTEM;S-1-5-32-544");

// What a plain install puts on a till; the stand-in driver is a feature asked for by name.
const QStringList kPrograms = {QStringLiteral("MeroEsm.exe"), QStringLiteral("tspiot-cli.exe")};
const QString kStandIn = QStringLiteral("merodriver-sim.exe");

// A newer version installed over the running one replaces the program, runs it as the service,
// keeps the logs and leaves one entry among the installed programs; an older version is refused
// over it and changes nothing.
TEST_F(Installer, AnUpgradeRunsTheNewProgramKeepingTheLogsAndADowngradeIsRefused)
{
    if (msiNext.isEmpty() || !QFileInfo(msiNext).isFile())
        GTEST_SKIP() << "MERO_WINDOWS_MSI_NEXT names no package: it is the one a version up";
    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    const std::string oldVersion = std::string(MERO_PROJECT_VERSION) + ".0";
    EXPECT_EQ(fileVersion(installedFile(QStringLiteral("MeroEsm.exe"))), oldVersion);
    const QString coreLog = installedFile(QStringLiteral("logs/core.log"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(coreLog).size() > 0; })) << "no log written";
    QFile oldLog(coreLog);
    ASSERT_TRUE(oldLog.open(QIODevice::ReadOnly));
    const QByteArray written = oldLog.readAll();
    oldLog.close();
    const std::map<std::string, Registration> before = kept();

    const Outcome upgrade = msiexecWith(msiNext, QStringLiteral("/i"), QStringLiteral("upgrade"));
    ASSERT_TRUE(upgrade.finished && upgrade.exitCode == 0) << upgrade;
    ASSERT_TRUE(waitUntil([this] { return serviceState() == "RUNNING"; }))
        << "state: " << serviceState();
    expectServing();
    EXPECT_EQ(kept(), before);
    const std::string newVersion = fileVersion(installedFile(QStringLiteral("MeroEsm.exe")));
    EXPECT_NE(newVersion, oldVersion) << "the program was not replaced";
    EXPECT_EQ(installedProgramsNamed(QStringLiteral("MeroEsm")), 1);
    QFile keptLog(coreLog);
    ASSERT_TRUE(keptLog.open(QIODevice::ReadOnly));
    EXPECT_TRUE(keptLog.readAll().startsWith(written)) << "the old version's log records are gone";

    const Outcome downgrade = msiexec(QStringLiteral("/i"), QStringLiteral("downgrade"));
    EXPECT_TRUE(downgrade.finished);
    EXPECT_NE(downgrade.exitCode, 0) << "an older version was installed over a newer one";
    EXPECT_EQ(fileVersion(installedFile(QStringLiteral("MeroEsm.exe"))), newVersion);
    EXPECT_EQ(serviceState(), "RUNNING");
    EXPECT_EQ(installedProgramsNamed(QStringLiteral("MeroEsm")), 1);

    const Outcome removal = msiexecWith(msiNext, QStringLiteral("/x"), QStringLiteral("remove"));
    EXPECT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    installed = !(removal.finished && removal.exitCode == 0);
    EXPECT_FALSE(serviceInstalled());
    EXPECT_EQ(installedProgramsNamed(QStringLiteral("MeroEsm")), 0);
}

// An upgrade that fails inside its transaction (here the test package's own custom action, in
// the place where the older product's removal came before it) leaves the older version
// installed and running with everything it had, and the installer's log names the action that
// failed. (Windows also logs the action's text; Wine shows it only to an installer with a user
// interface.) The allowed callers are the proof that the service runs with its settings: this
// test's account is not among them, and the service says so.
TEST_F(Installer, AFailedUpgradeLeavesTheOlderVersionRunningWithItsSettings)
{
    if (msiFailing.isEmpty() || !QFileInfo(msiFailing).isFile())
        GTEST_SKIP() << "MERO_WINDOWS_MSI_FAILING names no package: it is the failing one a "
                        "version up";
    ASSERT_NO_FATAL_FAILURE(
        installRunning(QStringLiteral("install"), {kCallers, QStringLiteral("LOGLEVEL=Debug")}));
    const auto expectRefused = [this] {
        dkkt_tspiot::EcrList registers;
        grpc::Status status;
        EXPECT_TRUE(waitUntil([&] {
            status = listRegisters(&registers);
            return status.error_code() == grpc::StatusCode::PERMISSION_DENIED;
        })) << "the service does not refuse this account: "
            << status.error_message();
    };
    expectRefused();
    const std::string version = std::string(MERO_PROJECT_VERSION) + ".0";
    const std::map<std::string, Registration> before = kept();
    ASSERT_FALSE(before.at(kParametersKey).empty());

    const Outcome upgrade =
        msiexecWith(msiFailing, QStringLiteral("/i"), QStringLiteral("upgrade-failing"));
    ASSERT_TRUE(upgrade.finished);
    EXPECT_EQ(upgrade.exitCode, unixExitCode(kInstallFailure)) << upgrade;
    QFile log(logs.filePath(QStringLiteral("upgrade-failing.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray said = log.readAll();
    EXPECT_TRUE(said.contains("FailTheUpgrade")) << "the installer's log does not say why";

    EXPECT_EQ(serviceState(), "RUNNING");
    EXPECT_EQ(fileVersion(installedFile(QStringLiteral("MeroEsm.exe"))), version);
    EXPECT_EQ(kept(), before);
    EXPECT_EQ(installedProgramsNamed(QStringLiteral("MeroEsm")), 1);
    expectRefused();
    // Still the installed product: its own removal goes through.
    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    EXPECT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    installed = !(removal.finished && removal.exitCode == 0);
    EXPECT_FALSE(serviceInstalled());
}

// ALLOWEDCALLERS given to the install is the service's AllowedCallers, one string of a
// REG_MULTI_SZ, which the service reads at its start; the removal takes it away with the
// service's key. An install without it writes none: the service is open to every local account.
TEST_F(Installer, AllowedCallersReachTheServiceAsAMultiStringAndLeaveWithIt)
{
    ASSERT_EQ(allowedCallers(), "") << "the prefix has allowed callers before the install";
    ASSERT_NO_FATAL_FAILURE(installRunning(QStringLiteral("install-callers"), {kCallers}));
    EXPECT_EQ(allowedCallers(), "REG_MULTI_SZ NT AUTHORITY\\SYSTEM;S-1-5-32-544");
    const QString restricted = nextStartsCallers();
    for (const char *sid : {"S-1-5-18", "S-1-5-32-544"}) // SYSTEM's, Administrators'
        EXPECT_TRUE(restricted.contains(QLatin1String(sid)))
            << sid << " in: " << restricted.toStdString();

    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    const Outcome parameters = runWine(
        {QStringLiteral("reg"), QStringLiteral("query"), QString::fromLatin1(kParametersKey)});
    EXPECT_NE(parameters.exitCode, 0) << "the service's Parameters stay: " << parameters;

    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    EXPECT_EQ(allowedCallers(), "");
    const QString open = nextStartsCallers();
    EXPECT_TRUE(open.contains(QLatin1String("every local account"))) << open.toStdString();
}

// A major upgrade without ALLOWEDCALLERS keeps the list the installed service has, also one an
// operator wrote there by hand since: several strings become one, joined by ';', and a plain
// string (which the service refuses) becomes the multi-string it wants. With ALLOWEDCALLERS the
// new list replaces the old. The newer service starts with that list, and its removal takes it.
// A value that holds no text cannot be kept, and opening the service to every account instead
// is not what its operator meant: that upgrade is refused and changes nothing.
TEST_F(Installer, AnUpgradeKeepsTheAllowedCallersItCanReadUnlessGivenNewOnes)
{
    if (msiNext.isEmpty() || !QFileInfo(msiNext).isFile())
        GTEST_SKIP() << "MERO_WINDOWS_MSI_NEXT names no package: it is the one a version up";
    struct Case
    {
        const char *name;
        QStringList byHand; // reg add's type and data for the value before the upgrade
        QStringList upgradeProperties;
        bool upgraded;
        std::string kept;
        const char *started; // in the newer service's "Allowed callers:" line
    };
    const std::vector<Case> cases = {
        {"strings set by hand",
         {QStringLiteral("REG_MULTI_SZ"), QStringLiteral("S-1-5-32-545\\0S-1-5-18")},
         {},
         true,
         "REG_MULTI_SZ S-1-5-32-545;S-1-5-18",
         "S-1-5-32-545"},
        {"a plain string set by hand",
         {QStringLiteral("REG_SZ"), QStringLiteral("S-1-5-32-546")},
         {},
         true,
         "REG_MULTI_SZ S-1-5-32-546",
         "S-1-5-32-546"},
        {"replaced by the upgrade's",
         {},
         {QStringLiteral("ALLOWEDCALLERS=S-1-5-19")},
         true,
         "REG_MULTI_SZ S-1-5-19",
         "S-1-5-19"},
        {"a number set by hand",
         {QStringLiteral("REG_DWORD"), QStringLiteral("7")},
         {},
         false,
         "REG_DWORD 0x7",
         nullptr},
    };
    const std::string installedVersion = std::string(MERO_PROJECT_VERSION) + ".0";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const QString step = QString::number(i);
        ASSERT_NO_FATAL_FAILURE(installRunning(QStringLiteral("install-") + step, {kCallers}));
        EXPECT_FALSE(nextStartsCallers().isEmpty()) << "the installed service's start";
        if (!c.byHand.isEmpty()) {
            const Outcome set = runWine(
                {QStringLiteral("reg"), QStringLiteral("add"), QString::fromLatin1(kParametersKey),
                 QStringLiteral("/v"), QStringLiteral("AllowedCallers"), QStringLiteral("/t"),
                 c.byHand.at(0), QStringLiteral("/d"), c.byHand.at(1), QStringLiteral("/f")});
            ASSERT_TRUE(set.finished && set.exitCode == 0) << set;
        }

        const Outcome upgrade = msiexecWith(msiNext, QStringLiteral("/i"),
                                            QStringLiteral("upgrade-") + step, c.upgradeProperties);
        ASSERT_TRUE(upgrade.finished) << upgrade;
        if (c.upgraded) {
            ASSERT_EQ(upgrade.exitCode, 0) << upgrade;
            ASSERT_TRUE(waitUntil([this] { return serviceState() == "RUNNING"; }))
                << "state: " << serviceState();
            const QString started = nextStartsCallers();
            EXPECT_TRUE(started.contains(QLatin1String(c.started))) << started.toStdString();
        } else {
            EXPECT_EQ(upgrade.exitCode, unixExitCode(kInstallFailure)) << upgrade;
            EXPECT_EQ(fileVersion(installedFile(QStringLiteral("MeroEsm.exe"))), installedVersion);
        }
        EXPECT_EQ(allowedCallers(), c.kept);

        // Whichever version is installed now.
        const Outcome removal =
            msiexecWith(installedPackage, QStringLiteral("/x"), QStringLiteral("remove-") + step);
        ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
        EXPECT_EQ(allowedCallers(), "");
    }
}

// LOGLEVEL and LOGDAYSKEPT given to the install are the service's LogLevel and LogDaysKept,
// REG_SZ values of the text given, which the service reads at its start and names in core.log;
// the removal takes them away with the service's key. An install without them writes none, and
// the service keeps its files from Info, one dated day beside each.
TEST_F(Installer, TheLogSettingsReachTheServiceAndLeaveWithIt)
{
    ASSERT_EQ(parameter("LogLevel"), "") << "the prefix has a log level before the install";
    ASSERT_NO_FATAL_FAILURE(
        installRunning(QStringLiteral("install-log"),
                       {QStringLiteral("LOGLEVEL=Debug"), QStringLiteral("LOGDAYSKEPT=7")}));
    EXPECT_EQ(parameter("LogLevel"), "REG_SZ Debug");
    EXPECT_EQ(parameter("LogDaysKept"), "REG_SZ 7");
    const QString level = nextStartsLine("Log level: ");
    EXPECT_TRUE(level.contains(QLatin1String("Log level: Debug from"))) << level.toStdString();
    const QString days = nextStartsLine("Log days kept: ");
    EXPECT_TRUE(days.contains(QLatin1String("Log days kept: 7 from"))) << days.toStdString();
    // The connector's steps, which it logs at Debug, reach its file.
    EXPECT_TRUE(waitUntil([this] {
        QFile log(installedFile(QStringLiteral("logs/merodriver_connector.log")));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains("[Debug  ]");
    })) << "no Debug record in merodriver_connector.log";

    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    EXPECT_EQ(parameter("LogLevel"), "");
    EXPECT_EQ(parameter("LogDaysKept"), "");

    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    EXPECT_EQ(parameter("LogLevel"), "");
    EXPECT_EQ(parameter("LogDaysKept"), "");
    const QString defaultLevel = nextStartsLine("Log level: ");
    EXPECT_TRUE(defaultLevel.contains(QLatin1String("Log level: Info; LogLevel is not set in")))
        << defaultLevel.toStdString();
    const QString defaultDays = nextStartsLine("Log days kept: ");
    EXPECT_TRUE(defaultDays.contains(QLatin1String("Log days kept: 1; LogDaysKept is not set in")))
        << defaultDays.toStdString();
}

// A major upgrade keeps the log settings the installed service has, also one set by hand since
// (LogDaysKept as a REG_DWORD, which becomes its text), unless the upgrade is given new ones;
// the newer service starts with them, and its removal takes them.
TEST_F(Installer, AnUpgradeKeepsTheLogSettingsUnlessGivenNewOnes)
{
    if (msiNext.isEmpty() || !QFileInfo(msiNext).isFile())
        GTEST_SKIP() << "MERO_WINDOWS_MSI_NEXT names no package: it is the one a version up";
    ASSERT_NO_FATAL_FAILURE(
        installRunning(QStringLiteral("install"), {QStringLiteral("LOGLEVEL=Debug")}));
    EXPECT_FALSE(nextStartsLine("Log days kept: ").isEmpty()) << "the installed service's start";
    const Outcome set =
        runWine({QStringLiteral("reg"), QStringLiteral("add"), QString::fromLatin1(kParametersKey),
                 QStringLiteral("/v"), QStringLiteral("LogDaysKept"), QStringLiteral("/t"),
                 QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("30"),
                 QStringLiteral("/f")});
    ASSERT_TRUE(set.finished && set.exitCode == 0) << set;

    const Outcome upgrade = msiexecWith(msiNext, QStringLiteral("/i"), QStringLiteral("upgrade"),
                                        {QStringLiteral("LOGLEVEL=warning")});
    ASSERT_TRUE(upgrade.finished && upgrade.exitCode == 0) << upgrade;
    ASSERT_TRUE(waitUntil([this] { return serviceState() == "RUNNING"; }))
        << "state: " << serviceState();
    EXPECT_EQ(parameter("LogLevel"), "REG_SZ warning");
    EXPECT_EQ(parameter("LogDaysKept"), "REG_SZ 30");
    const QString days = nextStartsLine("Log days kept: ");
    EXPECT_TRUE(days.contains(QLatin1String("Log days kept: 30 from"))) << days.toStdString();
    // Written before the level applies, so there at Warning as well.
    const QString level = nextStartsLine("Log level: ");
    EXPECT_TRUE(level.contains(QLatin1String("Log level: Warning from"))) << level.toStdString();

    const Outcome removal = msiexecWith(msiNext, QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    EXPECT_EQ(parameter("LogLevel"), "");
    EXPECT_EQ(parameter("LogDaysKept"), "");
}

TEST_F(Installer, InstallStartsTheServiceAndRemovalStopsAndDeletesItKeepingTheLogs)
{
    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    for (const QString &program : kPrograms)
        EXPECT_TRUE(QFileInfo(installedFile(program)).isFile()) << program.toStdString();
    EXPECT_FALSE(QFileInfo::exists(installedFile(kStandIn))) << "installed without being asked for";
    // The DLLs beside the programs are there too: the service loads them and answers.
    EXPECT_TRUE(QFileInfo(installedFile(QStringLiteral("Qt5Core.dll"))).isFile());

    // The event log source names the installed program, which holds its messages.
    const Registration eventSource = {
        {"EventMessageFile", "REG_EXPAND_SZ C:\\Program Files\\MeroEsm\\MeroEsm.exe"},
        {"TypesSupported", "REG_DWORD 0x7"},
    };
    EXPECT_EQ(registration(kEventSourceKey, true), eventSource);
    // Windows Error Reporting keeps the service's last minidumps in the folder beside the logs.
    const Registration localDumps = {
        {"DumpFolder", "REG_EXPAND_SZ C:\\Program Files\\MeroEsm\\dumps"},
        {"DumpCount", "REG_DWORD 0x5"},
        {"DumpType", "REG_DWORD 0x1"},
    };
    EXPECT_EQ(registration(kLocalDumpsKey, true), localDumps);
    EXPECT_TRUE(QFileInfo(installedFile(QStringLiteral("dumps"))).isDir());

    // The service has logged its start into the logs folder the installer made.
    const QDir logsDir(installedFile(QStringLiteral("logs")));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(logsDir.filePath("core.log")).size() > 0; }))
        << "no core.log in " << logsDir.path().toStdString();

    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    EXPECT_EQ(serviceState(), "") << "the service is still registered";
    const Outcome source = runWine(
        {QStringLiteral("reg"), QStringLiteral("query"), QString::fromLatin1(kEventSourceKey)});
    EXPECT_NE(source.exitCode, 0) << "the event log source is still registered: " << source;
    EXPECT_EQ(registration(kLocalDumpsKey), Registration()) << "crash dumps are still asked for";
    // Its process has ended: the port is free again.
    EXPECT_TRUE(waitUntil([] { return portFree(kServicePort); }, 10000));
    const QStringList left = QDir(installDir).entryList(QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << "left behind: " << left.join(QLatin1Char(' ')).toStdString();
    // The logs are the service's, not the installer's: they stay.
    EXPECT_TRUE(QFileInfo(logsDir.filePath("core.log")).isFile());
}

// The stand-in driver's feature, named with the main one, installs it beside the service; the
// removal takes it away with the rest.
TEST_F(Installer, InstallsTheStandInDriverOnlyWhenItsFeatureIsAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(
        installAndExpectServing({QStringLiteral("ADDLOCAL=MeroEsm,DriverSimulator")}));
    for (const QString &program : kPrograms + QStringList{kStandIn})
        EXPECT_TRUE(QFileInfo(installedFile(program)).isFile()) << program.toStdString();

    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    EXPECT_FALSE(QFileInfo::exists(installedFile(kStandIn)));
    EXPECT_FALSE(serviceInstalled());
}

// The installer's service tables register the service as "MeroEsm.exe -i" does: the same
// values after the program has removed and registered it again by itself.
TEST_F(Installer, RegistersTheServiceAsTheProgramsOwnInstallDoes)
{
    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    const Registration fromInstaller = registration();
    const Registration known = {
        {"DisplayName", "MeroEsm"},
        {"Description", "[Tarnell] MeroESM Driver via connect MeroDriver and TSPIOT::ESM"},
        {"Start", "0x2"}, // automatic
        {"ObjectName", "LocalSystem"},
    };
    for (const auto &[name, value] : known)
        EXPECT_EQ(fromInstaller.count(name) ? fromInstaller.at(name) : "(none)", value) << name;

    const Outcome stop =
        runWine({QStringLiteral("sc"), QStringLiteral("stop"), QString::fromLatin1(kServiceName)});
    ASSERT_TRUE(waitUntil([this] { return serviceState() == "STOPPED"; })) << stop;
    const QString program = QStringLiteral("C:\\Program Files\\MeroEsm\\MeroEsm.exe");
    const Outcome uninstall = runWine({program, QStringLiteral("-u")});
    ASSERT_TRUE(uninstall.finished && uninstall.exitCode == 0) << uninstall;
    ASSERT_TRUE(waitUntil([this] { return !serviceInstalled(); }));
    const Outcome install = runWine({program, QStringLiteral("-i")});
    ASSERT_TRUE(install.finished && install.exitCode == 0) << install;
    const Registration fromProgram = registration();

    const auto compared = [](const Registration &values) {
        Registration kept;
        for (const char *name : {"Type", "Start", "ErrorControl", "DisplayName", "Description",
                                 "ObjectName", "ImagePath"}) {
            const auto found = values.find(name);
            kept[name] = found == values.end() ? "(none)" : found->second;
        }
        // The program quotes the path; Wine's installer writes it bare.
        std::string &path = kept["ImagePath"];
        path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
        return kept;
    };
    EXPECT_EQ(compared(fromInstaller), compared(fromProgram));
    // The removal deletes the service under that name, whoever registered it.
    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removal.finished && removal.exitCode == 0) << removal;
    EXPECT_FALSE(serviceInstalled());
}

// What the installer refuses, it refuses with its ordinary error and leaves things as they
// were: a removal of what is not installed, then a second install of the installed version
// (the same package; a package built again gets 1638 from Windows).
TEST_F(Installer, RefusesARemovalOfWhatIsNotInstalledAndASecondInstallChangingNothing)
{
    const Outcome removal = msiexec(QStringLiteral("/x"), QStringLiteral("remove-not-installed"));
    ASSERT_TRUE(removal.finished);
    EXPECT_TRUE(removal.exitCode == unixExitCode(kUnknownProduct) ||
                removal.exitCode == unixExitCode(kInstallFailure))
        << removal;
    EXPECT_FALSE(serviceInstalled());
    EXPECT_FALSE(QFileInfo::exists(installDir));

    ASSERT_NO_FATAL_FAILURE(installAndExpectServing());
    const Registration before = registration();
    const Outcome again = msiexec(QStringLiteral("/i"), QStringLiteral("install-again"));
    ASSERT_TRUE(again.finished);
    EXPECT_TRUE(again.exitCode == unixExitCode(kInstallFailure) ||
                again.exitCode == unixExitCode(kProductVersion))
        << again;
    EXPECT_EQ(serviceState(), "RUNNING");
    EXPECT_EQ(registration(), before);
    for (const QString &program : kPrograms)
        EXPECT_TRUE(QFileInfo(installedFile(program)).isFile()) << program.toStdString();
    expectServing();

    // Still installed as the first install left it: its removal goes through.
    const Outcome removed = msiexec(QStringLiteral("/x"), QStringLiteral("remove"));
    ASSERT_TRUE(removed.finished && removed.exitCode == 0) << removed;
    EXPECT_FALSE(serviceInstalled());
}

} // namespace