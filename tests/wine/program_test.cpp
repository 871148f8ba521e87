// MeroEsm.exe -e under Wine beside the Linux stand-in driver, as a Linux terminal sees it: the
// requests, every kind of event, a stop by Ctrl+C, the log files beside the executable, a second
// copy refused, and figures for reference.
#include "pingingchannel.h"
#include "winetest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <cstdio>

#include <signal.h>

using google::protobuf::Empty;

namespace winetest {
namespace {

class ProgramUnderWine : public WineTest
{
protected:
    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
        WineTest::TearDown();
    }

    // The test's copy with -e, started by Wine from its Unix path.
    bool startProgram()
    {
        program.setProcessEnvironment(wineSetup().environment);
        program.setStandardOutputFile(dir.filePath(QStringLiteral("meroesm.out")));
        program.setStandardErrorFile(dir.filePath(QStringLiteral("meroesm.err")));
        program.start(wineSetup().wine, {executable, QStringLiteral("-e")});
        return program.waitForStarted(10000);
    }
    bool waitForProgram(dkkt_tspiot::EcrList *registers)
    {
        return waitForService(registers, [this] { return program.state() == QProcess::Running; });
    }
    QString programOutput() const
    {
        return readText(dir.filePath(QStringLiteral("meroesm.out"))) +
               readText(dir.filePath(QStringLiteral("meroesm.err")));
    }

    // Wine makes the Unix process of the program from the wine64 it was started as.
    QProcess program;
};

TEST_F(ProgramUnderWine, TheRequestsAnswerAsTheLinuxBuildAnswersThem)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();
    expectTheRequestsAnsweredAsOnLinux();
}

TEST_F(ProgramUnderWine, EveryKindOfEventReachesItsLinuxStream)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();
    expectEveryEventKindOnItsStream();
}

// A terminal pinging every 10 s, as gRPC's keepalive guide has clients of long-lived streams do,
// keeps its stream past the third ping, where gRPC's defaults would end the connection, and
// receives the event sent at the end.
TEST_F(ProgramUnderWine, ATerminalPingingEveryTenSecondsKeepsItsStreamAndGetsTheEventAtTheEnd)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();

    auto pinging = dkkt_tspiot::TSPIOTService::NewStub(pingingChannel(kServiceAddress, 10000));
    std::unique_ptr<StreamReader> cashiers = StreamReader::start<dkkt_tspiot::CashierInfo>(
        [&pinging](grpc::ClientContext *c) {
            return pinging->SubscribeToCashierRegistrationEvents(c, Empty());
        },
        text);
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("cashierChange=on")); }));
    EXPECT_FALSE(cashiers->waitForEnd(70000)) << "the stream ended";
    tellDriver("cashier Petrov 7701");
    EXPECT_TRUE(cashiers->waitForMessages(1));
}

// A record starts with its time stamp: level padded to seven in brackets, the function, the
// message; a message of several lines carries on below it.
const QRegularExpression kRecordStart(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:)"));
const QRegularExpression kFileLine(QStringLiteral(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[(Info   |Warning|Error  |Fatal  )\] <[^<>]+> .*$)"));

// Wine turns SIGINT to the program's process into the console's Ctrl+C (CTRL_C_EVENT on a
// thread of its own), which the program's console handler takes as the stop.
TEST_F(ProgramUnderWine, CtrlCEndsItWithZeroAndItsThreeLogFilesAreInLogsBesideIt)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();
    // An event, so that the connector's forwarding is logged as well.
    std::unique_ptr<StreamReader> cashiers;
    receiveOneCashierEvent(cashiers);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGINT), 0);
    ASSERT_TRUE(program.waitForFinished(kWineWaitMs)) << "still running after Ctrl+C";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << programOutput();
    EXPECT_TRUE(cashiers->waitForEnd(5000));

    const QString core = readText(logPath("core"));
    EXPECT_TRUE(core.contains(QStringLiteral("Stop requested by console event"))) << core;
    EXPECT_EQ(core.count(QStringLiteral("Service stopping...")), 1) << core;
    EXPECT_TRUE(core.contains(QStringLiteral("Service stop requested."))) << core;
    for (const char *name : {"core", "server_gprc", "merodriver_connector"}) {
        SCOPED_TRACE(name);
        const QStringList lines =
            readText(logPath(name))
                .split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty()) << "no " << name << ".log in logs\\ beside the executable";
        EXPECT_TRUE(kRecordStart.match(lines.first()).hasMatch()) << lines.first();
        for (const QString &line : lines) {
            if (kRecordStart.match(line).hasMatch()) {
                EXPECT_TRUE(kFileLine.match(line).hasMatch()) << line;
            }
        }
    }
    // Each area's lines in its own file.
    EXPECT_TRUE(core.contains(QStringLiteral("Windows current version: ")));
    EXPECT_TRUE(readText(logPath("server_gprc")).contains(QStringLiteral("listening...")));
    EXPECT_TRUE(readText(logPath("merodriver_connector"))
                    .contains(QRegularExpression(QStringLiteral(R"(> onMeroEventReceived\s*$)"),
                                                 QRegularExpression::MultilineOption)));
    EXPECT_FALSE(core.contains(QStringLiteral("onMeroEventReceived")));
}

// The instance guard is the Windows one here: a second copy in the same prefix is refused,
// and the first goes on serving.
TEST_F(ProgramUnderWine, ASecondCopyBesideTheRunningOneIsRefusedWithOne)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();

    const WineRun second = runProgram({QStringLiteral("-e")});
    ASSERT_TRUE(second.finished) << "the second copy keeps running";
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    EXPECT_TRUE(second.err.contains(QStringLiteral("already running"))) << second.err;
    EXPECT_TRUE(list(&registers).ok()) << "the first copy no longer serves";
    EXPECT_EQ(program.state(), QProcess::Running);
}

// Who may call, with the allowed callers in the service's registry key. Wine's TCP table names
// no owning process (0) for any connection, so with callers limited every caller's owner is
// unknown and refused; how a known owner is judged is tested through the lookup's seam.
class CallersUnderWine : public ProgramUnderWine
{
protected:
    void SetUp() override
    {
        ProgramUnderWine::SetUp();
        clearCallers();
    }
    void TearDown() override
    {
        ProgramUnderWine::TearDown();
        // The prefix is shared by every scenario: the limit goes with this one.
        clearCallers();
    }
    static QString parametersKey()
    {
        return QStringLiteral("HKLM\\SYSTEM\\CurrentControlSet\\Services\\MeroEsm\\Parameters");
    }
    static void clearCallers()
    {
        runWine({QStringLiteral("reg"), QStringLiteral("delete"), parametersKey(),
                 QStringLiteral("/v"), QStringLiteral("AllowedCallers"), QStringLiteral("/f")});
    }
    int driverListings() const
    {
        return readText(dir.filePath(QStringLiteral("driver.out")))
            .count(QStringLiteral("received GetKktInfoList"));
    }
    // Until the port takes connections (the program cannot answer a listing here).
    bool waitForListening()
    {
        return waitUntil([this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, kServicePort);
            return program.state() == QProcess::Running && probe.waitForConnected(1000);
        });
    }
};

TEST_F(CallersUnderWine, WithCallersLimitedACallerWhoseOwnerIsUnknownIsRefused)
{
    const WineRun set = runWine(
        {QStringLiteral("reg"), QStringLiteral("add"), parametersKey(), QStringLiteral("/v"),
         QStringLiteral("AllowedCallers"), QStringLiteral("/t"), QStringLiteral("REG_MULTI_SZ"),
         QStringLiteral("/d"), QStringLiteral("S-1-5-18"), QStringLiteral("/f")});
    ASSERT_TRUE(set.finished && set.exitCode == 0) << set.out << set.err;
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(waitForListening()) << programOutput();
    EXPECT_TRUE(readText(logPath("core")).contains(QStringLiteral("Allowed callers: \"S-1-5-18\"")))
        << readText(logPath("core"));

    // The program asks the driver for its registers at start, on its own.
    ASSERT_TRUE(waitUntil([this] { return driverListings() > 0; }));
    const int listingsBefore = driverListings();
    channel = grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials());
    stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
    dkkt_tspiot::EcrList registers;
    for (int call = 0; call < 2; ++call) {
        const grpc::Status status = list(&registers, 10000);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED)
            << status.error_message();
    }
    const QStringList warnings =
        readText(logPath("server_gprc"))
            .split(QLatin1Char('\n'))
            .filter(QStringLiteral("Caller refused, not among the allowed callers"));
    ASSERT_EQ(warnings.size(), 1) << readText(logPath("server_gprc"));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("[Warning]")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("the TCP table names no owning process")))
        << warnings[0];
    EXPECT_EQ(driverListings(), listingsBefore) << "a refused listing reached the driver";
}

TEST_F(CallersUnderWine, WithNoCallersSetTheWindowsClientIsServed)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startProgram());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();
    EXPECT_TRUE(
        readText(logPath("core")).contains(QStringLiteral("Allowed callers: every local account")));
    const WineRun client =
        runWine({QDir(wineSetup().binDir).filePath(QStringLiteral("tspiot-cli.exe")),
                 QStringLiteral("list")});
    ASSERT_TRUE(client.finished);
    EXPECT_EQ(client.exitCode, 0) << client.out << client.err;
    EXPECT_TRUE(client.out.contains(QStringLiteral("0000000000000002"))) << client.out;
}

qint64 median(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Printed for reference, never asserted: how long Wine takes to bring the program to
// listening, its resident memory idle and after the request and event runs, and a request's
// round trip through Wine.
TEST_F(ProgramUnderWine, FiguresForReference)
{
    ASSERT_TRUE(startDriver());
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(startProgram());
    // Probed by connecting: a probe that listened could take the port from the program.
    ASSERT_TRUE(waitUntil([] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, kServicePort);
        return probe.waitForConnected(200);
    })) << programOutput();
    const qint64 toListening = sinceStart.elapsed();
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForProgram(&registers)) << programOutput();
    const qint64 pid = programProcess();
    ASSERT_NE(pid, 0) << "no Unix process runs " << executable;
    // Settled after its start.
    QTest::qWait(2000);
    const qint64 idleKiB = residentKiB(pid);

    expectTheRequestsAnsweredAsOnLinux();
    expectEveryEventKindOnItsStream();
    const qint64 busyKiB = residentKiB(pid);

    constexpr int kCalls = 200;
    std::vector<qint64> roundTrips;
    for (int i = 0; i < kCalls; ++i) {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::seconds(10)));
        dkkt_tspiot::EcrInfo reply;
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(stub->GetEcrInfo(&context, Empty(), &reply).ok());
        roundTrips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - before)
                                 .count());
    }

    std::printf("figure: start-to-listening %lld ms\n", static_cast<long long>(toListening));
    std::printf("figure: working set idle %lld KiB\n", static_cast<long long>(idleKiB));
    std::printf("figure: working set after the requests and events %lld KiB\n",
                static_cast<long long>(busyKiB));
    std::printf("figure: GetEcrInfo round trip median %.2f ms over %d calls\n",
                static_cast<double>(median(roundTrips)) / 1000.0, kCalls);
}

} // namespace
} // namespace winetest
