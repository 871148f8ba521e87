// MeroEsm.exe as a service of Wine's service manager: installed from the test's copy with -i,
// started with sc, serving a Linux terminal, answering -v, -p and -r, stopped with -t (also
// while requests wait for a hung driver, after a user command that the busy service took at
// once) and removed with -u (its crash dump settings, which -i wrote, with it); a start that
// fails reaches the manager as a service-specific error.
#include "winetest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <thread>
#include <vector>

using google::protobuf::Empty;

namespace winetest {
namespace {

// EncryptData requests on threads of their own. Those still waiting when the object goes (a
// test that ended early) are cancelled, so that none outlives it.
class EncryptionCalls
{
public:
    EncryptionCalls(dkkt_tspiot::TSPIOTService::Stub *stub, int count)
        : contexts(static_cast<size_t>(count))
        , statuses(static_cast<size_t>(count))
    {
        for (size_t i = 0; i < contexts.size(); ++i) {
            contexts[i].set_deadline(in(std::chrono::seconds(60)));
            threads.emplace_back([this, stub, i] {
                dkkt_tspiot::EncryptedData request;
                request.set_data("aGVsbG8=");
                dkkt_tspiot::EncryptedData reply;
                statuses[i] = stub->EncryptData(&contexts[i], request, &reply);
            });
        }
    }
    ~EncryptionCalls()
    {
        for (grpc::ClientContext &context : contexts)
            context.TryCancel();
        join();
    }
    // Once every call has ended: how each ended.
    std::vector<grpc::Status> finish()
    {
        join();
        return statuses;
    }

private:
    void join()
    {
        for (std::thread &thread : threads)
            if (thread.joinable())
                thread.join();
    }

    std::vector<grpc::ClientContext> contexts;
    std::vector<grpc::Status> statuses;
    std::vector<std::thread> threads;
};

const QString kDumpsKey = QStringLiteral(
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\MeroEsm.exe");

class ServiceUnderWine : public WineTest
{
protected:
    void SetUp() override
    {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Wine's service manager ends its services once the prefix runs no program of the
        // user's any more; a command shell waiting for input keeps one running between the
        // test's commands.
        keeper.setProcessEnvironment(wineSetup().environment);
        keeper.start(wineSetup().wine, {QStringLiteral("cmd.exe")});
        ASSERT_TRUE(keeper.waitForStarted(10000));
    }

    void TearDown() override
    {
        if (!wineSetup().skipReason.isEmpty())
            return;
        if (!executable.isEmpty() && scQuery().exitCode == 0) {
            runProgram({QStringLiteral("-t")});
            runProgram({QStringLiteral("-u")});
        }
        if (keeper.state() != QProcess::NotRunning) {
            keeper.write("exit\r\n");
            keeper.closeWriteChannel();
            if (!keeper.waitForFinished(10000)) {
                keeper.kill();
                keeper.waitForFinished(5000);
            }
        }
        WineTest::TearDown();
    }

    static WineRun scQuery()
    {
        return runWine(
            {QStringLiteral("sc"), QStringLiteral("query"), QLatin1String(kServiceName)});
    }
    // The state the service manager reports ("RUNNING", "STOPPED", ...); empty when it knows
    // no such service.
    static QString managerState()
    {
        static const QRegularExpression state(QStringLiteral(R"(STATE\s*:\s*\d+\s+(\w+))"));
        return state.match(scQuery().out).captured(1);
    }

    // Installed from the test's copy, so that the manager runs the executable in the test's
    // folder (and its logs go there), then started and waited for.
    void installAndStart()
    {
        const WineRun installed = runProgram({QStringLiteral("-i")});
        ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
        EXPECT_EQ(installed.out.trimmed(),
                  QStringLiteral("The service MeroEsm has been installed under: Z:") +
                      QString(executable).replace(QLatin1Char('/'), QLatin1Char('\\')));
        EXPECT_EQ(versionReport(), QStringLiteral("is installed and not running"));

        const WineRun started =
            runWine({QStringLiteral("sc"), QStringLiteral("start"), QLatin1String(kServiceName)});
        ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
        dkkt_tspiot::EcrList registers;
        ASSERT_TRUE(waitForService(&registers, [this] { return programProcess() != 0; }))
            << "manager: " << managerState() << "; core log: " << readText(logPath("core"));
    }

    // The process's end first: it is what a stop waits for, and seen without starting Wine.
    bool waitForStop(qint64 *processEndedMs = nullptr)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        if (!waitUntil([this] { return programProcess() == 0; }))
            return false;
        if (processEndedMs)
            *processEndedMs = elapsed.elapsed();
        return waitUntil([] { return managerState() == QLatin1String("STOPPED"); });
    }

    QProcess keeper;
};

TEST_F(ServiceUnderWine, InstalledStartedServedControlledStoppedAndRemoved)
{
    EXPECT_EQ(versionReport(), QStringLiteral("is not installed and not running"));
    ASSERT_TRUE(startDriver());
    installAndStart();
    ASSERT_FALSE(HasFatalFailure());
    // Windows Error Reporting keeps the program's minidumps in the folder beside it.
    const WineRun dumpSettings =
        runWine({QStringLiteral("reg"), QStringLiteral("query"), kDumpsKey});
    EXPECT_EQ(dumpSettings.exitCode, 0) << dumpSettings.err;
    const QString dumps = dir.filePath(QStringLiteral("dumps"));
    for (const QString &value : {QStringLiteral("DumpFolder    REG_EXPAND_SZ    Z:") +
                                     QString(dumps).replace(QLatin1Char('/'), QLatin1Char('\\')),
                                 QStringLiteral("DumpCount    REG_DWORD    0x5"),
                                 QStringLiteral("DumpType    REG_DWORD    0x1")})
        EXPECT_TRUE(dumpSettings.out.contains(value)) << value << "\n" << dumpSettings.out;
    EXPECT_TRUE(QFileInfo(dumps).isDir());

    expectTheRequestsAnsweredAsOnLinux();
    std::unique_ptr<StreamReader> cashiers;
    receiveOneCashierEvent(cashiers);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(cashiers->received().at(0), R"(operator_name: "Petrov" operator_vatin: "7701")");
    EXPECT_EQ(versionReport(), QStringLiteral("is installed and running"));

    // The service does not take pausing (its flags accept stop and shutdown only): the manager
    // refuses both controls, and it goes on running and serving.
    for (const char *option : {"-p", "-r"}) {
        SCOPED_TRACE(option);
        const WineRun run = runProgram({QLatin1String(option)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(managerState(), QStringLiteral("RUNNING"));
        EXPECT_EQ(versionReport(), QStringLiteral("is installed and running"));
        dkkt_tspiot::EcrList registers;
        EXPECT_TRUE(list(&registers).ok());
    }

    const WineRun stopped = runProgram({QStringLiteral("-t")});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    ASSERT_TRUE(waitForStop()) << managerState();
    EXPECT_TRUE(cashiers->waitForEnd(5000));
    EXPECT_TRUE(
        scQuery().out.contains(QRegularExpression(QStringLiteral(R"(WIN32_EXIT_CODE\s*:\s*0\b)"))))
        << scQuery().out;
    EXPECT_EQ(readText(logPath("core")).count(QStringLiteral("Service stopping...")), 1);
    EXPECT_EQ(versionReport(), QStringLiteral("is installed and not running"));

    const WineRun removed = runProgram({QStringLiteral("-u")});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out.trimmed(), QStringLiteral("The service MeroEsm has been uninstalled."));
    EXPECT_NE(scQuery().exitCode, 0) << "the manager still knows the service";
    EXPECT_NE(runWine({QStringLiteral("reg"), QStringLiteral("query"), kDumpsKey}).exitCode, 0)
        << "the crash dump settings are still there";
    EXPECT_EQ(versionReport(), QStringLiteral("is not installed and not running"));
}

// A driver that takes the requests and never answers must not hold the manager's stop up: the
// request under way gives up and the ones queued behind it are released, not run.
TEST_F(ServiceUnderWine, AStopWhileRequestsWaitForAHungDriverEndsWithinFiveSeconds)
{
    ASSERT_TRUE(startDriver());
    installAndStart();
    ASSERT_FALSE(HasFatalFailure());
    tellDriver("hold");
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("holding answers")); }));

    constexpr int kCalls = 4;
    EncryptionCalls calls(stub.get(), kCalls);
    // One at the driver, the others behind it in the service.
    ASSERT_TRUE(waitUntil([&] {
        return driverSaid(QStringLiteral("holding the answer to EncryptData")) &&
               readText(logPath("server_gprc"))
                       .count(QStringLiteral("TspiotServiceImpl::EncryptData")) >= kCalls;
    }));

    // The manager waits for the control handler and meanwhile delivers nothing else: a user
    // command, which the main thread cannot take up while a request waits for the driver, is
    // acknowledged at once, and the stop after it gets through.
    QElapsedTimer commandTime;
    commandTime.start();
    const WineRun command = runProgram({QStringLiteral("-c"), QStringLiteral("5")});
    EXPECT_EQ(command.exitCode, 0) << command.out << command.err;
    EXPECT_LT(commandTime.elapsed(), 5000) << "the user command waited for the busy service";

    // The stop command runs beside the wait for its effect.
    QProcess stop;
    stop.setProcessEnvironment(wineSetup().environment);
    stop.start(wineSetup().wine, {executable, QStringLiteral("-t")});
    ASSERT_TRUE(stop.waitForStarted(10000));
    qint64 endedMs = -1;
    ASSERT_TRUE(waitForStop(&endedMs)) << managerState();
    EXPECT_LT(endedMs, 5000) << "from -t to the end of the service's process";
    // The wait above served the events: the command may have been seen to end already.
    ASSERT_TRUE(stop.state() == QProcess::NotRunning || stop.waitForFinished(kWineWaitMs));
    EXPECT_EQ(stop.exitCode(), 0);
    for (const grpc::Status &status : calls.finish())
        EXPECT_FALSE(status.ok());
}

// The terminal API's port taken: the run ends with its own code, which the manager shows as a
// service-specific error (not as a Windows error code that does not exist).
TEST_F(ServiceUnderWine, AFailedStartReachesTheManagerAsAServiceSpecificError)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, kServicePort));
    ASSERT_TRUE(startDriver());
    const WineRun installed = runProgram({QStringLiteral("-i")});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    runWine({QStringLiteral("sc"), QStringLiteral("start"), QLatin1String(kServiceName)});
    ASSERT_TRUE(waitUntil([this] {
        return readText(logPath("core")).contains(QStringLiteral("could not listen"));
    })) << readText(logPath("core"));
    ASSERT_TRUE(waitForStop()) << managerState();
    const QString query = scQuery().out;
    EXPECT_TRUE(
        query.contains(QRegularExpression(QStringLiteral(R"(WIN32_EXIT_CODE\s*:\s*1066\b)"))))
        << query;
    EXPECT_TRUE(query.contains(
        QRegularExpression(QStringLiteral(R"(SERVICE_EXIT_CODE\s*:\s*(4294967292|-4)\b)"))))
        << query;
}

} // namespace
} // namespace winetest
