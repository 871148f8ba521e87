// Core against the in-process stand-in driver and a gRPC server on an ephemeral port: driver
// events reach the open streams through the forwarding line, and the way out stops the server
// thread and destroys the worker once, after onRun has returned.
#include "core.h"
#include "server_fixture.h"
#include "serverworker.h"

#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <atomic>

using namespace servertest;

namespace {

// Watches a worker's end: how often it was destroyed and whether its thread was still running
// (that is, inside run(), where onRun is) at that moment.
struct WorkerEnd
{
    explicit WorkerEnd(Core &core)
        : thread(core.serverThreadObject())
    {
        std::shared_ptr<ServerWorker> worker = core.serverWorker().lock();
        QObject::connect(worker.get(), &QObject::destroyed, [this] {
            threadWasRunning = thread && thread->isRunning();
            destroyed.fetch_add(1);
        });
    }

    QPointer<QThread> thread;
    std::atomic<int> destroyed{0};
    std::atomic<bool> threadWasRunning{false};
};

// The functions behind the lines, as their signatures name them.
const QString kForwarder = QStringLiteral("Core::forwardMeroEvent(");
const QString kExit = QStringLiteral("Core::exit(");
const QString kDestructor = QStringLiteral("Core::~Core(");

class CoreTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(sim.port(), 0); }

    std::unique_ptr<Core> makeCore(const QString &serverAddress = QStringLiteral("127.0.0.1:0"))
    {
        return std::make_unique<Core>(QString::fromLatin1(meroDriverHost_), sim.port(),
                                      serverAddress);
    }

    // The port the core's gRPC server listens on, once it does.
    static int servedPort(Core &core)
    {
        std::shared_ptr<ServerWorker> worker = core.serverWorker().lock();
        int port = 0;
        waitUntil([&] { return (port = worker ? worker->boundPort() : 0) != 0; });
        return port;
    }

    bool driverSubscribed(MessageType kind) const
    {
        return sim.subscriptions().value(QLatin1String(SubscriptionFlags::keyFor(kind))).toBool();
    }

    LogRecorder logs{Log::kCore, Log::kConnector};
    SimulatorThread sim;
};

TEST_F(CoreTest, DriverEventsReachOpenStreamsEachAfterOneForwardingLine)
{
    std::unique_ptr<Core> core = makeCore();
    const int port = servedPort(*core);
    ASSERT_NE(port, 0);
    auto stub = dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    // The stream's subscription travels from a gRPC thread to the connector as a queued call.
    std::unique_ptr<EventReader> cashiers = openStream(stub.get(), CashierChange);
    ASSERT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }));

    sim.sendEvent(CashierChange, QJsonObject{{QStringLiteral("name"), QStringLiteral("Ivanova")},
                                             {QStringLiteral("inn"), QStringLiteral("7701")}});
    // A kind nobody listens to is forwarded all the same.
    sim.sendEvent(CheckCodeMarkInFn, DriverSimulator::sampleEventData(CheckCodeMarkInFn));
    ASSERT_TRUE(waitUntil([&] {
        return cashiers->count() == 1 && logs.count(Logger::Error, Log::kConnector, kForwarder,
                                                    QStringLiteral("onMeroEventReceived")) == 2;
    }));
    ASSERT_EQ(cashiers->messages().size(), 1u);
    EXPECT_NE(cashiers->messages()[0].find("Ivanova"), std::string::npos);
    EXPECT_NE(cashiers->messages()[0].find("7701"), std::string::npos);

    // The way out ends the open stream rather than waiting for the terminal.
    emit core->aboutToQuit();
    core.reset();
    cashiers->finish();
    EXPECT_TRUE(cashiers->ended());
    EXPECT_TRUE(Core::waitForServerThreads(10000));
}

TEST_F(CoreTest, ExitStopsTheServerThreadAndTheWorkerGoesOnceAfterOnRun)
{
    std::unique_ptr<Core> core = makeCore();
    ASSERT_NE(servedPort(*core), 0);
    WorkerEnd end(*core);
    ASSERT_TRUE(end.thread);

    // As the service's stop does it: exit at once, Core destroyed in the same call, no wait.
    emit core->aboutToQuit();
    core.reset();

    EXPECT_TRUE(Core::waitForServerThreads(10000));
    EXPECT_TRUE(end.thread.isNull()) << "the thread object deletes itself once finished";
    EXPECT_EQ(end.destroyed.load(), 1);
    EXPECT_FALSE(end.threadWasRunning.load());
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kExit, QStringLiteral("exit")), 1);
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kExit, QStringLiteral("~exit")), 1);
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kDestructor, QStringLiteral("~Core()")), 1);
}

TEST_F(CoreTest, AServerThatNeverStartedStillLetsExitRunAndTheWorkerGoesWithCore)
{
    // An address the server cannot listen on: onRun returns at once and the thread finishes
    // long before the stop, while Core still holds the worker.
    std::unique_ptr<Core> core = makeCore(QStringLiteral("unix:/nonexistent/core_test.sock"));
    WorkerEnd end(*core);
    ASSERT_TRUE(waitUntil([&] { return end.thread.isNull(); }));
    EXPECT_EQ(end.destroyed.load(), 0);

    emit core->aboutToQuit();
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kExit, QStringLiteral("exit")), 1);
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kExit, QStringLiteral("~exit")), 1);
    core.reset();
    EXPECT_EQ(end.destroyed.load(), 1);
    EXPECT_TRUE(Core::waitForServerThreads(10000));
}

// An owner that lets go of a Core without stopping it (an event loop that ended without the
// service's stop) still gets the parts stopped, once, before Core goes.
TEST_F(CoreTest, ACoreLetGoWithoutExitIsStoppedFirst)
{
    std::unique_ptr<Core> core = makeCore();
    ASSERT_NE(servedPort(*core), 0);
    WorkerEnd end(*core);

    core.reset();
    EXPECT_TRUE(Core::waitForServerThreads(10000));
    EXPECT_EQ(end.destroyed.load(), 1);
    const QStringList lines = logs.lines();
    const int exitLine = lines.indexOf(QRegularExpression(QStringLiteral(".*\\|~exit$")));
    const int destructorLine =
        lines.indexOf(QRegularExpression(QStringLiteral(".*\\|~Core\\(\\)$")));
    EXPECT_GE(exitLine, 0);
    EXPECT_GT(destructorLine, exitLine);
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, kExit, QStringLiteral("exit")), 1);
}

} // namespace
