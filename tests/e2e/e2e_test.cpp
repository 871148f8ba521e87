// The MeroEsm executable, run with -e beside the stand-in driver (merodriver-sim), as a terminal
// sees it: requests and a streamed event over the fixed ports, the log files it writes, a stop by
// signal with streams open, and a start before the driver is there.
#include "programtest.h"
#include "streamreader.h"

#include "drivermessage.h"
#include "driversimulator.h"
#include "simulatorthread.h"

#include "dkkt_tspiot.grpc.pb.h"
#include "health.grpc.pb.h"
#include "reflection.grpc.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

using google::protobuf::Empty;
using Stub = dkkt_tspiot::TSPIOTService::Stub;

namespace {

using e2e::in;
using e2e::kDriverPort;
using e2e::kServiceAddress;
using e2e::kServicePort;
using e2e::readText;
using e2e::waitUntil;

class EndToEnd : public e2e::ProgramTest
{
protected:
    // The stand-in driver on the fixed port, its commands read from the test.
    bool startDriver()
    {
        return programwaits::startStandIn(driver, QStringLiteral(MERODRIVER_SIM_EXE), dir.path());
    }
    bool driverSaid(const QString &text) const
    {
        return programwaits::standInSaid(dir.path(), text);
    }
    bool startService()
    {
        service.setStandardOutputFile(dir.filePath(QStringLiteral("meroesm.out")));
        service.setStandardErrorFile(dir.filePath(QStringLiteral("meroesm.err")));
        service.start(executable, {QStringLiteral("-e")});
        return service.waitForStarted(10000);
    }

    // Lists the registers; the status tells whether the service answered.
    grpc::Status list(dkkt_tspiot::EcrList *reply, int timeoutMs = 5000)
    {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::milliseconds(timeoutMs)));
        return stub->GetConnectedEcrList(&context, Empty(), reply);
    }
    // Until the service answers a listing: the list it gave.
    bool waitForService(dkkt_tspiot::EcrList *reply, int timeoutMs = 30000)
    {
        // A channel that tried too early backs off for seconds; so the first call waits until
        // the port takes connections.
        const QDeadlineTimer deadline(timeoutMs);
        const bool listening = waitUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, kServicePort);
                return service.state() == QProcess::Running && probe.waitForConnected(1000);
            },
            timeoutMs);
        if (!listening)
            return false;
        if (!stub) {
            channel = grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials());
            stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
        }
        return waitUntil([&] { return list(reply, 1000).ok(); },
                         static_cast<int>(deadline.remainingTime()));
    }

    QString logPath(const char *name) const
    {
        return dir.filePath(QStringLiteral("logs/%1.log").arg(QLatin1String(name)));
    }

    std::unique_ptr<StreamReader> openCashierStream()
    {
        return StreamReader::start<dkkt_tspiot::CashierInfo>([this](grpc::ClientContext *c) {
            return stub->SubscribeToCashierRegistrationEvents(c, Empty());
        });
    }
    std::unique_ptr<StreamReader> openShiftOpeningStream()
    {
        return StreamReader::start<Empty>([this](grpc::ClientContext *c) {
            return stub->SubscribeToShiftOpeningEvents(c, Empty());
        });
    }

    // Sends the signal and waits for the end of the process: whether it ended in time with 0.
    void expectCleanStopOn(int signalNumber)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), signalNumber), 0);
        ASSERT_TRUE(service.waitForFinished(5000)) << "still running 5 s after the signal";
        EXPECT_LT(elapsed.elapsed(), 5000);
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0);
    }

    static constexpr uid_t kNobody = 65534;

    // The copy in the test's folder under uid 65534, which owns the logs folder beside it; the
    // test is skipped where that cannot be had.
    void startServiceAsNobody()
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "starting the program under another account needs root";
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        // The account reaches the copy and owns the logs folder beside it.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString logs = dir.filePath(QStringLiteral("logs"));
        ASSERT_TRUE(QDir().mkpath(logs));
        ASSERT_EQ(::chown(QFile::encodeName(logs).constData(), kNobody, kNobody), 0);
        service.setStandardOutputFile(dir.filePath(QStringLiteral("meroesm.out")));
        service.setStandardErrorFile(dir.filePath(QStringLiteral("meroesm.err")));
        // setpriv takes the account and then becomes the program (the same process).
        service.start(setpriv,
                      {QStringLiteral("--reuid=%1").arg(kNobody),
                       QStringLiteral("--regid=%1").arg(kNobody), QStringLiteral("--clear-groups"),
                       executable, QStringLiteral("-e")});
        ASSERT_TRUE(service.waitForStarted(10000));
    }

    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<Stub> stub;
};

// A file line: time stamp, level padded to seven in brackets, cleaned function name, message.
const QRegularExpression kFileLine(QStringLiteral(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[(Info   |Warning|Error  |Fatal  )\] )"
    R"(<[^<>]+> .*$)"));

const QRegularExpression kRecordStart(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:)"));

TEST_F(EndToEnd, RequestsAndAStreamedEventCrossTheBridge)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    ASSERT_EQ(registers.list_size(), 2) << registers.ShortDebugString();
    const std::string serial = registers.list(1).ecr_serial();
    ASSERT_FALSE(serial.empty());

    {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::seconds(20)));
        dkkt_tspiot::EcrInfo request;
        request.set_ecr_serial(serial);
        dkkt_tspiot::Error reply;
        ASSERT_TRUE(stub->Connect(&context, request, &reply).ok());
        EXPECT_EQ(reply.code(), 0u) << reply.ShortDebugString();
    }
    {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::seconds(20)));
        dkkt_tspiot::EcrInfo reply;
        ASSERT_TRUE(stub->GetEcrInfo(&context, Empty(), &reply).ok());
        EXPECT_EQ(reply.ecr_serial(), serial);
    }
    std::string cipher;
    {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::seconds(20)));
        dkkt_tspiot::EncryptedData request;
        request.set_data("aGVsbG8=");
        dkkt_tspiot::EncryptedData reply;
        ASSERT_TRUE(stub->EncryptData(&context, request, &reply).ok());
        ASSERT_EQ(reply.Value_case(), dkkt_tspiot::EncryptedData::kData) << reply.DebugString();
        cipher = reply.data();
        EXPECT_FALSE(cipher.empty());
        EXPECT_NE(cipher, "aGVsbG8=");
    }
    {
        grpc::ClientContext context;
        context.set_deadline(in(std::chrono::seconds(20)));
        dkkt_tspiot::EncryptedData request;
        request.set_data(cipher);
        dkkt_tspiot::EncryptedData reply;
        ASSERT_TRUE(stub->DecryptData(&context, request, &reply).ok());
        EXPECT_EQ(reply.data(), "aGVsbG8=");
    }

    std::unique_ptr<StreamReader> cashiers = openCashierStream();
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("cashierChange=on")); }));
    tellDriver("cashier Ivanova Anna 770123456789");
    ASSERT_TRUE(cashiers->waitForMessages(1));
    const std::string event = cashiers->received().at(0);
    EXPECT_NE(event.find("Ivanova Anna"), std::string::npos) << event;
    EXPECT_NE(event.find("770123456789"), std::string::npos) << event;
}

TEST_F(EndToEnd, TheThreeLogFilesGetTheirLinesInTheFileFormat)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    std::unique_ptr<StreamReader> cashiers = openCashierStream();
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("cashierChange=on")); }));
    tellDriver("cashier Petrov 7701");
    ASSERT_TRUE(cashiers->waitForMessages(1));
    expectCleanStopOn(SIGTERM);

    for (const char *name : {"core", "server_gprc", "merodriver_connector"}) {
        SCOPED_TRACE(name);
        const QString text = readText(logPath(name));
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        // A record starts with its time stamp; a message of several lines (a protobuf
        // rendering) carries on below it.
        EXPECT_TRUE(kRecordStart.match(lines.first()).hasMatch()) << lines.first().toStdString();
        for (const QString &line : lines) {
            if (kRecordStart.match(line).hasMatch()) {
                EXPECT_TRUE(kFileLine.match(line).hasMatch()) << line.toStdString();
            }
        }
    }
    // Each area's lines in its own file: the forwarding line is the connector's, the version
    // line the core's, the server's start its own.
    EXPECT_TRUE(readText(logPath("merodriver_connector"))
                    .contains(QRegularExpression(
                        QStringLiteral(R"(\[Error  \] <[^>]+> onMeroEventReceived\s*$)"),
                        QRegularExpression::MultilineOption)));
    EXPECT_TRUE(readText(logPath("core")).contains(QStringLiteral("Windows current version: ")));
    EXPECT_TRUE(readText(logPath("server_gprc")).contains(QStringLiteral("listening...")));
    EXPECT_FALSE(readText(logPath("core")).contains(QStringLiteral("onMeroEventReceived")));
}

// A clean-up that removes the logs folder under the running program (rm -rf logs): within
// seconds the requests are logged again, in a folder made anew, whose files say why they start
// there. The service answers all along.
TEST_F(EndToEnd, ALogsFolderRemovedUnderTheProgramIsMadeAgainAndTheRequestsLoggedThere)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(logPath("server_gprc")); }));
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("logs"))).removeRecursively());

    // A listing's record is the terminal API's; those of the second after the removal may still
    // go into the removed file.
    const auto listingLogged = [&] {
        EXPECT_TRUE(list(&registers).ok());
        return readText(logPath("server_gprc")).contains(QStringLiteral("GetConnectedEcrList"));
    };
    ASSERT_TRUE(waitUntil(listingLogged, 30000)) << "no listing logged in a new file";

    const QStringList lines =
        readText(logPath("server_gprc")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(kFileLine.match(lines.first()).hasMatch()) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("[Warning] <FileAppender::append> The log "
                                                      "file was removed while in use;")))
        << lines.first().toStdString();
    expectCleanStopOn(SIGTERM);
}

class StopBySignal : public EndToEnd, public ::testing::WithParamInterface<int>
{
};

TEST_P(StopBySignal, WithStreamsOpenEndsTheProcessWithZeroWithinFiveSeconds)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    std::unique_ptr<StreamReader> cashiers = openCashierStream();
    std::unique_ptr<StreamReader> shifts = openShiftOpeningStream();
    ASSERT_TRUE(waitUntil([&] {
        return driverSaid(QStringLiteral("cashierChange=on")) &&
               driverSaid(QStringLiteral("shiftOpen=on"));
    }));

    expectCleanStopOn(GetParam());

    EXPECT_TRUE(cashiers->waitForEnd(5000));
    EXPECT_TRUE(shifts->waitForEnd(5000));
    const QString core = readText(logPath("core"));
    const int stopping = core.indexOf(
        QRegularExpression(QStringLiteral(R"(\[Error  \] <[^>]+> Service stopping\.\.\.\s*$)"),
                           QRegularExpression::MultilineOption));
    const int requested = core.indexOf(
        QRegularExpression(QStringLiteral(R"(\[Error  \] <[^>]+> Service stop requested\.\s*$)"),
                           QRegularExpression::MultilineOption));
    EXPECT_GE(stopping, 0) << core.toStdString();
    EXPECT_GT(requested, stopping) << core.toStdString();
    EXPECT_EQ(core.count(QStringLiteral("Service stopping...")), 1) << core.toStdString();
    // The streams close after the link; switching their kinds off then would only fail.
    const QString connector = readText(logPath("merodriver_connector"));
    EXPECT_FALSE(connector.contains(QStringLiteral("sendSubscribe failed")))
        << connector.toStdString();
}

INSTANTIATE_TEST_SUITE_P(SigtermAndSigint, StopBySignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A driver that takes the requests and never answers must not hold the stop up: the request
// under way gives up and the ones queued behind it are released, not run.
TEST_F(EndToEnd, AStopWhileRequestsWaitForAHungDriverEndsWithinFiveSeconds)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    tellDriver("hold");
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("holding answers")); }));

    constexpr int kCalls = 4;
    std::mutex mutex;
    std::vector<grpc::Status> statuses;
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.emplace_back([&] {
            grpc::ClientContext context;
            context.set_deadline(in(std::chrono::seconds(60)));
            dkkt_tspiot::EncryptedData request;
            request.set_data("aGVsbG8=");
            dkkt_tspiot::EncryptedData reply;
            const grpc::Status status = stub->EncryptData(&context, request, &reply);
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(status);
        });
    }
    // One request waits at the driver, the others behind it in the service.
    ASSERT_TRUE(waitUntil([&] {
        return driverSaid(QStringLiteral("holding the answer to EncryptData")) &&
               readText(logPath("server_gprc"))
                       .count(QStringLiteral("TspiotServiceImpl::EncryptData")) >= kCalls;
    }));

    expectCleanStopOn(SIGTERM);
    for (std::thread &call : calls)
        call.join();
    ASSERT_EQ(statuses.size(), static_cast<size_t>(kCalls));
    for (const grpc::Status &status : statuses) {
        EXPECT_FALSE(status.ok());
    }
}

TEST_F(EndToEnd, WithoutTheDriverItServesAtOnceAndFindsTheRegistersWhenTheDriverAppears)
{
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    EXPECT_EQ(registers.list_size(), 0);

    ASSERT_TRUE(startDriver());
    // Each listing asks the driver afresh, connecting first when the link is down.
    EXPECT_TRUE(waitUntil([&] {
        dkkt_tspiot::EcrList now;
        return list(&now).ok() && now.list_size() == 2;
    }));
    expectCleanStopOn(SIGTERM);
}

TEST_F(EndToEnd, ASignalDuringTheStartIsActedOnOnceTheEventLoopRuns)
{
    // A driver that accepts the connection and never answers holds the start up in the
    // register-list request.
    QTcpServer silentDriver;
    ASSERT_TRUE(silentDriver.listen(QHostAddress::LocalHost, kDriverPort));
    ASSERT_TRUE(startService());
    ASSERT_TRUE(silentDriver.waitForNewConnection(20000));
    std::unique_ptr<QTcpSocket> link(silentDriver.nextPendingConnection());

    ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), SIGTERM), 0);
    ASSERT_TRUE(service.waitForFinished(60000));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    const QString core = readText(logPath("core"));
    EXPECT_TRUE(core.contains(QStringLiteral("Service stopping...")));
    EXPECT_TRUE(core.contains(QStringLiteral("Service stop requested.")));
}

// gRPC's standard health service: the server as a whole, and the terminal service by the
// driver's connection.
grpc::health::v1::HealthCheckResponse::ServingStatus health(grpc::Channel &channel,
                                                            const std::string &service)
{
    auto stub = grpc::health::v1::Health::NewStub(
        std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel *) {}));
    grpc::ClientContext context;
    context.set_deadline(in(std::chrono::seconds(2)));
    grpc::health::v1::HealthCheckRequest request;
    request.set_service(service);
    grpc::health::v1::HealthCheckResponse reply;
    if (!stub->Check(&context, request, &reply).ok())
        return grpc::health::v1::HealthCheckResponse::UNKNOWN;
    return reply.status();
}

TEST_F(EndToEnd, HealthFollowsTheDriversConnection)
{
    using Status = grpc::health::v1::HealthCheckResponse;
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    EXPECT_EQ(health(*channel, ""), Status::SERVING);
    EXPECT_TRUE(waitUntil(
        [&] { return health(*channel, "dkkt_tspiot.TSPIOTService") == Status::SERVING; }));

    // The driver goes away for a while; the service itself keeps serving.
    tellDriver("restart 1500");
    EXPECT_TRUE(waitUntil(
        [&] { return health(*channel, "dkkt_tspiot.TSPIOTService") == Status::NOT_SERVING; }));
    EXPECT_EQ(health(*channel, ""), Status::SERVING);
    // Back once the link has reconnected on its own.
    EXPECT_TRUE(waitUntil(
        [&] { return health(*channel, "dkkt_tspiot.TSPIOTService") == Status::SERVING; }));
    EXPECT_EQ(health(*channel, "no.such.Service"), Status::UNKNOWN); // NOT_FOUND
    expectCleanStopOn(SIGTERM);
}

TEST_F(EndToEnd, ReflectionListsTheTerminalServiceAndItsFifteenMethods)
{
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));

    auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(in(std::chrono::seconds(5)));
    auto stream = stub->ServerReflectionInfo(&context);
    grpc::reflection::v1alpha::ServerReflectionRequest request;
    request.set_list_services("");
    ASSERT_TRUE(stream->Write(request));
    request.set_file_containing_symbol("dkkt_tspiot.TSPIOTService");
    ASSERT_TRUE(stream->Write(request));
    stream->WritesDone();

    grpc::reflection::v1alpha::ServerReflectionResponse listed;
    ASSERT_TRUE(stream->Read(&listed));
    std::vector<std::string> services;
    for (const auto &service : listed.list_services_response().service())
        services.push_back(service.name());
    EXPECT_NE(std::find(services.begin(), services.end(), "dkkt_tspiot.TSPIOTService"),
              services.end());

    grpc::reflection::v1alpha::ServerReflectionResponse file;
    ASSERT_TRUE(stream->Read(&file));
    ASSERT_GT(file.file_descriptor_response().file_descriptor_proto_size(), 0);
    // The first file is the one that holds the symbol; the others are what it imports.
    google::protobuf::FileDescriptorProto schema;
    ASSERT_TRUE(schema.ParseFromString(file.file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(schema.package(), "dkkt_tspiot");
    ASSERT_EQ(schema.service_size(), 1);
    EXPECT_EQ(schema.service(0).name(), "TSPIOTService");
    EXPECT_EQ(schema.service(0).method_size(), 15);
    EXPECT_TRUE(stream->Finish().ok());
    expectCleanStopOn(SIGTERM);
}

// What systemd would receive on its notify socket: a datagram socket of the test's own.
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path)
        : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(),
                    std::min<std::size_t>(name.size(), sizeof address.sun_path - 1));
        bound = fd >= 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isBound() const { return bound; }

    // Every message received so far, in order.
    const QStringList &messages()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(QString::fromUtf8(buffer, static_cast<int>(n)));
        }
        return received;
    }

private:
    int fd;
    bool bound = false;
    QStringList received;
};

TEST_F(EndToEnd, UnderSystemdItNotifiesReadyWithTheDriversStateAndStoppingOnSigterm)
{
    ASSERT_TRUE(startDriver());
    NotifySocket notify(dir.filePath(QStringLiteral("notify.sock")));
    ASSERT_TRUE(notify.isBound());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"),
                       dir.filePath(QStringLiteral("notify.sock")));
    service.setProcessEnvironment(environment);
    service.setStandardOutputFile(dir.filePath(QStringLiteral("meroesm.out")));
    service.setStandardErrorFile(dir.filePath(QStringLiteral("meroesm.err")));
    // No switch: as systemd starts it.
    service.start(executable, QStringList());
    ASSERT_TRUE(service.waitForStarted(10000));

    ASSERT_TRUE(waitUntil([&] { return !notify.messages().isEmpty(); }))
        << "no notification; stderr: "
        << readText(dir.filePath(QStringLiteral("meroesm.err"))).toStdString();
    EXPECT_EQ(notify.messages().first(),
              QStringLiteral("READY=1\nSTATUS=Serving on 127.0.0.1:4042; driver reachable"));
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    EXPECT_EQ(registers.list_size(), 2);

    expectCleanStopOn(SIGTERM);
    EXPECT_TRUE(notify.messages().contains(QStringLiteral("STOPPING=1")));
}

// The branch where the service lacks administrator rights, as under an account named with
// User= in the unit: it says so and serves all the same.
TEST_F(EndToEnd, UnderAnAccountWithoutAdministratorRightsItStillServes)
{
    ASSERT_TRUE(startDriver());
    ASSERT_NO_FATAL_FAILURE(startServiceAsNobody());
    if (IsSkipped())
        return;
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers))
        << readText(dir.filePath(QStringLiteral("meroesm.err"))).toStdString();
    EXPECT_EQ(registers.list_size(), 2);
    EXPECT_TRUE(waitUntil([&] {
        return readText(logPath("core")).contains(QStringLiteral("Need admin rights"));
    })) << readText(logPath("core")).toStdString();
    // A copy started with more rights would be given the switch this one was started with.
    EXPECT_TRUE(readText(logPath("core")).contains(QStringLiteral("with arguments \" -e\" :")))
        << readText(logPath("core")).toStdString();

    expectCleanStopOn(SIGTERM);
    const QFileInfo coreLog(logPath("core"));
    EXPECT_EQ(coreLog.ownerId(), kNobody);
}

// A run killed under root (kill -9, as by a crash) leaves nothing that refuses the next run
// under another account, which cannot open what root made for itself: the guard goes with its
// holder.
TEST_F(EndToEnd, ARunKilledUnderRootDoesNotRefuseTheNextUnderAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a run under root and one under another account need root";
    // Root's run from a copy of its own, so that its log files are not in the other's way.
    QTemporaryDir rootFolder;
    ASSERT_TRUE(rootFolder.isValid());
    const QString rootCopy = rootFolder.filePath(QStringLiteral("MeroEsm"));
    ASSERT_TRUE(QFile::copy(executable, rootCopy));
    QFile::setPermissions(rootCopy, QFile(executable).permissions());
    ASSERT_TRUE(startDriver());
    service.setStandardErrorFile(rootFolder.filePath(QStringLiteral("meroesm.err")));
    service.start(rootCopy, {QStringLiteral("-e")});
    ASSERT_TRUE(service.waitForStarted(10000));
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers))
        << readText(rootFolder.filePath(QStringLiteral("meroesm.err"))).toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), SIGKILL), 0);
    ASSERT_TRUE(service.waitForFinished(5000));
    ASSERT_TRUE(waitUntil([] { return e2e::portFree(kServicePort); }));
    // A new channel: the old one backs off after losing its server.
    stub.reset();
    channel.reset();

    ASSERT_NO_FATAL_FAILURE(startServiceAsNobody());
    ASSERT_TRUE(waitForService(&registers))
        << readText(dir.filePath(QStringLiteral("meroesm.err"))).toStdString();
    EXPECT_EQ(registers.list_size(), 2);
    expectCleanStopOn(SIGTERM);
}

// A control switch answers and says nothing more: no record of the service's own.
TEST_F(EndToEnd, AControlSwitchPrintsItsAnswerAlone)
{
    for (const QStringList &arguments :
         {QStringList{QStringLiteral("-v")}, QStringList{QStringLiteral("-h")},
          QStringList{QStringLiteral("-p")}, QStringList{QStringLiteral("-r")},
          QStringList{QStringLiteral("-c"), QStringLiteral("5")}}) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        QProcess control;
        control.start(executable, arguments);
        ASSERT_TRUE(control.waitForFinished(20000));
        const QString out = QString::fromLocal8Bit(control.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(control.readAllStandardError());
        EXPECT_FALSE((out + err).trimmed().isEmpty()) << "no answer";
        for (const QString &noise :
             {QStringLiteral("No appenders"), QStringLiteral("<CoreService::"),
              QStringLiteral("[Info   ]")}) {
            EXPECT_FALSE(out.contains(noise)) << out.toStdString();
            EXPECT_FALSE(err.contains(noise)) << err.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("logs"))));
    }
}

// The guard is held for the whole run: a second copy is refused, while a switch that only talks
// to the service manager is not.
TEST_F(EndToEnd, ASecondCopyBesideARunningOneIsRefused)
{
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));

    QProcess second;
    second.start(executable, {QStringLiteral("-e")});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second copy keeps running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    // It names the copy that runs.
    const QString refusal = QString::fromLocal8Bit(second.readAllStandardError());
    EXPECT_TRUE(refusal.contains(QRegularExpression(
        QStringLiteral(R"(already running with pid:\s+%1\s+!)").arg(service.processId()))))
        << refusal.toStdString();

    QProcess version;
    version.start(executable, {QStringLiteral("-v")});
    ASSERT_TRUE(version.waitForFinished(20000));
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_TRUE(list(&registers).ok()) << "the first copy no longer serves";
    expectCleanStopOn(SIGTERM);
}

// Without its API the service is of no use: a start whose port is taken fails, with the reason
// in the log, exit code -4 and, under systemd, no readiness.
TEST_F(EndToEnd, AStartWhosePortIsTakenFailsWithMinusFour)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, kServicePort));
    ASSERT_TRUE(startDriver());
    NotifySocket notify(dir.filePath(QStringLiteral("notify.sock")));
    ASSERT_TRUE(notify.isBound());
    for (const bool underSystemd : {false, true}) {
        SCOPED_TRACE(underSystemd ? "under systemd" : "with -e");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (underSystemd)
            environment.insert(QStringLiteral("NOTIFY_SOCKET"),
                               dir.filePath(QStringLiteral("notify.sock")));
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(executable, underSystemd ? QStringList() : QStringList{QStringLiteral("-e")});
        ASSERT_TRUE(program.waitForFinished(30000)) << "still running without its API";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 256 - 4);
        EXPECT_TRUE(
            readText(logPath("server_gprc")).contains(QStringLiteral("Failed to start server")));
        EXPECT_TRUE(
            readText(logPath("core"))
                .contains(QStringLiteral("The terminal API could not listen; the service ends")));
    }
    for (const QString &message : notify.messages())
        EXPECT_FALSE(message.contains(QStringLiteral("READY=1"))) << message.toStdString();
}

// A stop that comes while the service still waits for a hung driver's first answer, before
// its parts are all built, is acted on at once.
TEST_F(EndToEnd, AStopDuringTheFirstWaitForAHungDriverIsPrompt)
{
    ASSERT_TRUE(startDriver());
    tellDriver("hold");
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("holding answers")); }));
    ASSERT_TRUE(startService());
    ASSERT_TRUE(waitUntil(
        [&] { return driverSaid(QStringLiteral("holding the answer to GetKktInfoList")); }));
    expectCleanStopOn(SIGTERM);
}

// The records of a pass of work reach the file before its events leave for the terminals, so a
// process killed in the middle of a burst leaves in its file every record of every event a
// terminal received, each one whole and in order.
TEST_F(EndToEnd, AProcessKilledInABurstLeavesTheRecordsOfEveryEventDelivered)
{
    SimulatorThread standIn;
    ASSERT_TRUE(standIn.start(kDriverPort));
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    std::unique_ptr<StreamReader> cashiers = StreamReader::start<dkkt_tspiot::CashierInfo>(
        [this](grpc::ClientContext *c) {
            return stub->SubscribeToCashierRegistrationEvents(c, Empty());
        },
        [](const google::protobuf::Message &message) {
            return static_cast<const dkkt_tspiot::CashierInfo &>(message).operator_name();
        });
    ASSERT_TRUE(waitUntil(
        [&] { return standIn.subscriptions().value(QStringLiteral("cashierChange")).toBool(); }));

    // Under the streams' queue limit, so that nothing is dropped for a slow reader.
    constexpr int kBurst = 8000;
    QByteArray burst;
    for (int i = 0; i < kBurst; ++i) {
        QJsonObject data = DriverSimulator::sampleEventData(CashierChange);
        data.insert(QStringLiteral("name"),
                    QStringLiteral("burst-%1").arg(i, 5, 10, QLatin1Char('0')));
        burst += DriverMessage(CashierChange, data, DriverSimulator::kSender).toWire();
    }
    standIn.sendRaw(burst);
    ASSERT_TRUE(cashiers->waitForMessages(kBurst / 10));
    ASSERT_EQ(::kill(static_cast<pid_t>(service.processId()), SIGKILL), 0);
    ASSERT_TRUE(service.waitForFinished(5000));
    const std::vector<std::string> delivered = cashiers->received();
    ASSERT_LT(delivered.size(), static_cast<size_t>(kBurst)) << "the burst ended before the kill";

    const QString text = readText(logPath("server_gprc"));
    ASSERT_TRUE(text.endsWith(QLatin1Char('\n'))) << "the last record is cut short";
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        if (kRecordStart.match(line).hasMatch())
            ASSERT_TRUE(kFileLine.match(line).hasMatch()) << line.toStdString();
    }
    int at = 0;
    for (const std::string &name : delivered) {
        const QString sent =
            QStringLiteral("> CashierChange sent:  \"%1\" ").arg(QString::fromStdString(name));
        while (at < lines.size() && !lines.at(at).endsWith(sent))
            ++at;
        ASSERT_LT(at + 1, lines.size()) << "no records of the delivered event " << name;
        EXPECT_TRUE(
            lines.at(at - 1).endsWith(QStringLiteral("> Event received:  \"CashierChange\" ")));
        EXPECT_TRUE(
            lines.at(at + 1).endsWith(QStringLiteral("> Event received end  \"CashierChange\" ")));
    }
}

} // namespace

// Who may call, with the settings file the service reads at start. The second account is a real
// one: the client runs under uid 65534 by setpriv, so the service reads its owner from the
// kernel's table as it would a stranger's.
class AllowedCallers : public EndToEnd
{
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "running a client under another account needs root";
        setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        // The other account reaches a copy of the client in the test's folder.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        client = dir.filePath(QStringLiteral("tspiot-cli"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(TSPIOT_CLI_EXE), client));
        QFile::setPermissions(client, QFile(QStringLiteral(TSPIOT_CLI_EXE)).permissions());
    }

    void writeSettings(const QByteArray &text)
    {
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    struct Run
    {
        int exitCode = -1;
        QString output;
    };
    // The client under uid 65534: its exit code and what it printed.
    Run asNobody(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(setpriv,
                      QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), client} +
                          arguments);
        Run run;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            run.output = QStringLiteral("still running after 30 s");
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromUtf8(process.readAll());
        return run;
    }

    QString setpriv;
    QString client;
};

TEST_F(AllowedCallers, TheNamedAccountIsServedAndAnotherUidIsRefusedBeforeTheDriver)
{
    writeSettings("# who may use the terminal API\nAllowedCallers = root\n");
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers)) << "root, the named account, is not served";
    EXPECT_EQ(registers.list_size(), 2);
    EXPECT_TRUE(readText(logPath("core")).contains(QStringLiteral("Allowed callers: \"root (0)\"")))
        << readText(logPath("core")).toStdString();

    // Three connections of the other account, each refused; none of it reaches the driver.
    const QStringList attempts[] = {
        {QStringLiteral("encrypt"), QStringLiteral("hello")},
        {QStringLiteral("permission"), QStringLiteral("allow")},
        {QStringLiteral("watch"), QStringLiteral("cashier")},
    };
    for (const QStringList &arguments : attempts) {
        SCOPED_TRACE(qPrintable(arguments.join(QLatin1Char(' '))));
        const Run run = asNobody(arguments);
        EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QStringLiteral("PERMISSION_DENIED")))
            << run.output.toStdString();
    }
    const QStringList warnings =
        readText(logPath("server_gprc"))
            .split(QLatin1Char('\n'))
            .filter(QStringLiteral("Caller refused, not among the allowed callers"));
    ASSERT_EQ(warnings.size(), 3) << readText(logPath("server_gprc")).toStdString();
    for (const QString &line : warnings) {
        EXPECT_TRUE(line.contains(QStringLiteral("[Warning]"))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("account \"nobody (65534)\"")))
            << line.toStdString();
        // The service runs as root here, so it can name the client's process and program.
        EXPECT_TRUE(line.contains(QStringLiteral("program \"%1\"").arg(client)))
            << line.toStdString();
    }
    for (const char *kind :
         {"received EncryptData", "received SetPermission", "received SetSubscribe"})
        EXPECT_FALSE(driverSaid(QLatin1String(kind))) << kind;

    // The allowed account goes on being served.
    EXPECT_TRUE(list(&registers).ok());
    expectCleanStopOn(SIGTERM);
}

TEST_F(AllowedCallers, WithNoCallersNamedEveryAccountIsServed)
{
    // As the package ships the file: every setting commented, and one left empty.
    writeSettings("# AllowedCallers = root, cashier\nAllowedCallers =\n");
    ASSERT_TRUE(startDriver());
    ASSERT_TRUE(startService());
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(waitForService(&registers));
    const Run run = asNobody({QStringLiteral("list")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("0000000000000002")))
        << run.output.toStdString();
    EXPECT_TRUE(
        readText(logPath("core")).contains(QStringLiteral("Allowed callers: every local account")));
    EXPECT_FALSE(readText(logPath("server_gprc")).contains(QStringLiteral("Caller refused")));
    expectCleanStopOn(SIGTERM);
}

// An operator who meant to limit the callers never gets an open service by a typo: the start
// fails with the reason in the log and exit code -5, and nothing listens.
TEST_F(EndToEnd, ASettingThatCannotBeReadStopsTheStartWithMinusFive)
{
    struct Case
    {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {"AllowedCaller = root\n", "unknown setting \\\"AllowedCaller\\\""},
        {"AllowedCallers = root, no-such-account-here\n",
         "\\\"no-such-account-here\\\" is not a known account"},
        {"LogLevel = Verbose\n",
         "line 1: LogLevel \\\"Verbose\\\" is not a level: Trace, Debug, Info, Warning or Error"},
        {"LogLevel = Debug\nLogDaysKept = 0\n",
         "line 2: LogDaysKept \\\"0\\\" is not a number of days from 1 to 3650"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QFile::remove(logPath("core"));
        {
            QFile file(settingsPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.text);
        }
        QProcess program;
        program.start(executable, {QStringLiteral("-e")});
        ASSERT_TRUE(program.waitForFinished(30000)) << "still running with a broken setting";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 256 - 5);
        const QString core = readText(logPath("core"));
        EXPECT_TRUE(core.contains(QStringLiteral(
            "[Error  ] <CoreService::readSettings> The settings cannot be read, the service "
            "does not start:")))
            << core.toStdString();
        EXPECT_TRUE(core.contains(QLatin1String(c.reason))) << core.toStdString();
        EXPECT_FALSE(readText(logPath("server_gprc")).contains(QStringLiteral("listening")));
    }
}

// What support asks for, set in the settings file: the level the three files keep and the days
// they keep, each with its line at the start. At every level what goes through the register's
// encryption stays out of the logs: requests and answers are there by size alone.
TEST_F(EndToEnd, TheLogSettingsAreLoggedAtTheStartAndTheLevelReachesTheFiles)
{
    struct Case
    {
        const char *settings;
        QStringList startLines; // in core.log, each with the settings file's path after it
        bool debugInFiles;
    };
    const Case cases[] = {
        {"# LogLevel = Debug\n",
         {QStringLiteral("Log level: Info; LogLevel is not set in"),
          QStringLiteral("Log days kept: 1; LogDaysKept is not set in")},
         false},
        {"LogLevel = debug\nLogDaysKept = 5\n",
         {QStringLiteral("Log level: Debug from"), QStringLiteral("Log days kept: 5 from")},
         true},
        {"LogLevel = Trace\n",
         {QStringLiteral("Log level: Trace from"),
          QStringLiteral("Log days kept: 1; LogDaysKept is not set in")},
         true},
        // The start's own lines are there above the level set.
        {"LogLevel = Error\n",
         {QStringLiteral("Log level: Error from"),
          QStringLiteral("Allowed callers: every local account; none are named in")},
         false},
    };
    ASSERT_TRUE(startDriver());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        QDir(dir.filePath(QStringLiteral("logs"))).removeRecursively();
        {
            QFile file(settingsPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.settings);
        }
        ASSERT_TRUE(startService());
        dkkt_tspiot::EcrList registers;
        ASSERT_TRUE(waitForService(&registers));
        std::string cipher;
        {
            grpc::ClientContext context;
            context.set_deadline(in(std::chrono::seconds(20)));
            dkkt_tspiot::EncryptedData request;
            request.set_data("c2VjcmV0IHBsYWlu");
            dkkt_tspiot::EncryptedData reply;
            ASSERT_TRUE(stub->EncryptData(&context, request, &reply).ok());
            cipher = reply.data();
            ASSERT_FALSE(cipher.empty());
        }
        {
            grpc::ClientContext context;
            context.set_deadline(in(std::chrono::seconds(20)));
            dkkt_tspiot::EncryptedData request;
            request.set_data(cipher);
            dkkt_tspiot::EncryptedData reply;
            ASSERT_TRUE(stub->DecryptData(&context, request, &reply).ok());
            EXPECT_EQ(reply.data(), "c2VjcmV0IHBsYWlu");
        }
        expectCleanStopOn(SIGTERM);

        const QString core = readText(logPath("core"));
        for (const QString &line : c.startLines)
            EXPECT_TRUE(
                core.contains(QStringLiteral("[Info   ] <CoreService::readSettings> %1 \"%2\"")
                                  .arg(line, settingsPath())))
                << line.toStdString() << " in:\n"
                << core.toStdString();
        const QString connector = readText(logPath("merodriver_connector"));
        EXPECT_EQ(connector.contains(QStringLiteral(
                      "[Debug  ] <MeroDriverConnector::connectLocked> Successfully connected")),
                  c.debugInFiles)
            << connector.toStdString();
        for (const QString &file :
             {logPath("core"), logPath("server_gprc"), logPath("merodriver_connector"),
              dir.filePath(QStringLiteral("meroesm.err"))}) {
            const QString text = readText(file);
            EXPECT_FALSE(text.contains(QStringLiteral("c2VjcmV0IHBsYWlu"))) << file.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(cipher))) << file.toStdString();
        }
        stub.reset();
        channel.reset();
        ASSERT_TRUE(waitUntil([] { return e2e::portFree(kServicePort); }));
    }
}
