// Core's line for operators: sent once its server listens (the service reports ready then),
// naming where it listens and whether the driver is reachable, and again as the driver comes
// and goes.
#include "core.h"
#include "server_fixture.h"
#include "serverworker.h"

#include <QTcpServer>

using namespace servertest;

namespace {

// A port on which nobody listens: taken from the system, then let go.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class ServingStatus : public ::testing::TestWithParam<bool>
{
protected:
    void TearDown() override { EXPECT_TRUE(Core::waitForServerThreads(10000)); }

    SimulatorThread sim;
};

TEST_P(ServingStatus, ComesOnceTheServerListensAndFollowsTheDriver)
{
    const bool driverUp = GetParam();
    ASSERT_NE(sim.port(), 0);
    Core core(QString::fromLatin1(meroDriverHost_), driverUp ? sim.port() : closedPort(),
              QStringLiteral("127.0.0.1:0"));
    EXPECT_EQ(core.servingStatus(), QString());
    QStringList statuses;
    QObject::connect(&core, &Core::servingStatusChanged,
                     [&](const QString &status) { statuses.append(status); });

    ASSERT_TRUE(waitUntil([&] { return !statuses.isEmpty(); }));
    const int port = core.serverWorker().lock()->boundPort();
    ASSERT_NE(port, 0);
    const QString serving = QStringLiteral("Serving on 127.0.0.1:%1; ").arg(port);
    const QString first = serving + (driverUp ? "driver reachable" : "driver not reachable");
    EXPECT_EQ(statuses, QStringList{first});
    EXPECT_EQ(core.servingStatus(), first);

    if (driverUp) {
        sim.disconnectClient();
        ASSERT_TRUE(waitUntil([&] { return statuses.size() >= 2; }));
        EXPECT_EQ(statuses.at(1), serving + "driver not reachable");
    }
    emit core.aboutToQuit();
}

INSTANTIATE_TEST_SUITE_P(Driver, ServingStatus, ::testing::Values(true, false));

} // namespace
