// The server worker on a thread of its own, wired as the program wires it (started -> onRun,
// finished -> quit), with a stand-in service answering from memory.
#include "abstractappender.h"
#include "intakelimits.h"
#include "logcategories.h"
#include "meroconnector.h"
#include "server.h"
#include "serverworker.h"
#include "pingingchannel.h"
#include "waituntil.h"

#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMutex>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Keeps the records of the server's category.
class ServerLog : public AbstractAppender
{
public:
    ServerLog()
    {
        setDetailsLevel(Logger::Trace);
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(Log::kServer), this);
    }
    ~ServerLog() override { loggerInstance()->removeAppender(this); }

    int count(Logger::LogLevel level, const char *text) const
    {
        return count(level, QString::fromLatin1(text));
    }
    int count(Logger::LogLevel level, const QString &text) const
    {
        QMutexLocker locker(&m_mutex);
        const QString line = Logger::levelToString(level) + QLatin1Char('|') + text;
        return m_lines.count(line);
    }

protected:
    void append(const QDateTime &, Logger::LogLevel level, const char *, int, const char *,
                const QString &, const QString &message) override
    {
        // A debug stream ends every piece with a space.
        QString text = message;
        if (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        QMutexLocker locker(&m_mutex);
        m_lines.append(Logger::levelToString(level) + QLatin1Char('|') + text);
    }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

class AtScopeEnd
{
public:
    explicit AtScopeEnd(std::function<void()> run)
        : m_run(std::move(run))
    {}
    ~AtScopeEnd() { m_run(); }

private:
    std::function<void()> m_run;
};

// Answers the register list from memory; its error stream stays open until the call is cancelled
// or the service is released, and then ends with UNAVAILABLE "released".
class StandInService final : public dkkt_tspiot::TSPIOTService::Service
{
public:
    grpc::Status GetConnectedEcrList(grpc::ServerContext *, const google::protobuf::Empty *,
                                     dkkt_tspiot::EcrList *reply) override
    {
        reply->add_list()->set_ecr_serial("0001");
        return grpc::Status::OK;
    }

    grpc::Status SubscribeToEcrErrors(grpc::ServerContext *context, const google::protobuf::Empty *,
                                      grpc::ServerWriter<dkkt_tspiot::Error> *writer) override
    {
        streamOpen = true;
        while (!context->IsCancelled() && !released) {
            if (errorsToSend > 0) {
                dkkt_tspiot::Error error;
                error.set_message("an error at the end");
                writer->Write(error);
                --errorsToSend;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        streamOpen = false;
        if (released)
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "released");
        return grpc::Status::OK;
    }

    grpc::Status EncryptData(grpc::ServerContext *, const dkkt_tspiot::EncryptedData *request,
                             dkkt_tspiot::EncryptedData *) override
    {
        receivedBytes = request->ByteSizeLong();
        return grpc::Status::OK;
    }

    void release()
    {
        released = true;
        ++releaseCalls;
    }

    std::atomic<bool> streamOpen{false};
    std::atomic<int> errorsToSend{0};
    std::atomic<bool> released{false};
    std::atomic<int> releaseCalls{0};
    std::atomic<std::size_t> receivedBytes{0};
};

std::unique_ptr<dkkt_tspiot::TSPIOTService::Stub> stubFor(const std::string &target)
{
    return dkkt_tspiot::TSPIOTService::NewStub(
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
}

grpc::Status listRegisters(const std::string &target, dkkt_tspiot::EcrList *reply)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stubFor(target)->GetConnectedEcrList(&context, google::protobuf::Empty(), reply);
}

// An error stream opened on a thread of its own; finish() gives its final status.
class OpenStream
{
public:
    explicit OpenStream(const std::string &target)
        : OpenStream(stubFor(target))
    {}
    explicit OpenStream(std::unique_ptr<dkkt_tspiot::TSPIOTService::Stub> stub)
        : m_stub(std::move(stub))
    {
        m_context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
        m_thread = std::thread([this] {
            auto reader = m_stub->SubscribeToEcrErrors(&m_context, google::protobuf::Empty());
            dkkt_tspiot::Error error;
            while (reader->Read(&error))
                ++m_received;
            m_status = reader->Finish();
            m_ended = true;
        });
    }
    int received() const { return m_received; }
    bool ended() const { return m_ended; }
    ~OpenStream()
    {
        m_context.TryCancel();
        if (m_thread.joinable())
            m_thread.join();
    }
    grpc::Status finish()
    {
        m_thread.join();
        return m_status;
    }

private:
    std::unique_ptr<dkkt_tspiot::TSPIOTService::Stub> m_stub;
    grpc::ClientContext m_context;
    grpc::Status m_status;
    std::atomic<int> m_received{0};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// What the worker logs when its address is taken.
QString failedStartLine(quint16 port)
{
    return QStringLiteral("Failed to start server \"127.0.0.1:%1\" \"The bound address is already "
                          "in use\"")
        .arg(port);
}

class ServerWorkerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (worker)
            worker->stop();
        // The thread's quit arrives through this thread's event loop.
        EXPECT_TRUE(waitUntil([this] { return !thread.isRunning(); }));
        worker.reset();
    }

    // Creates the worker on its own thread without starting the thread.
    void createWorker(const QString &address = QStringLiteral("127.0.0.1:0"),
                      std::function<void()> releaseHandlers = {}, grpc::Service *served = nullptr)
    {
        worker = std::make_unique<ServerWorker>(address);
        worker->setService(served ? served : &service, std::move(releaseHandlers));
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker.get(), &ServerWorker::onRun);
        QObject::connect(worker.get(), &ServerWorker::finished, &thread, &QThread::quit);
        QObject::connect(
            worker.get(), &ServerWorker::finished, worker.get(), [this] { ++finished; },
            Qt::DirectConnection);
    }

    // Starts the worker's thread and waits until the server listens.
    void serve()
    {
        thread.start();
        ASSERT_TRUE(waitUntil([this] { return worker->boundPort() != 0; }));
        ASSERT_TRUE(waitUntil([this] { return log.count(Logger::Info, "listening...") == 1; }));
    }
    void startServing(std::function<void()> releaseHandlers = {})
    {
        createWorker(QStringLiteral("127.0.0.1:0"), std::move(releaseHandlers));
        serve();
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(worker->boundPort()); }

    bool threadEnded()
    {
        return waitUntil([this] { return thread.isFinished(); });
    }

    ServerLog log;
    StandInService service;
    QThread thread;
    std::unique_ptr<ServerWorker> worker;
    std::atomic<int> finished{0};
};

TEST_F(ServerWorkerTest, ServesUntilStoppedAndFinishesTwice)
{
    startServing();
    EXPECT_EQ(log.count(Logger::Info, "ServerWorker thread started"), 1);

    dkkt_tspiot::EcrList reply;
    const grpc::Status status = listRegisters(target(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.list_size(), 1);
    EXPECT_EQ(reply.list(0).ecr_serial(), "0001");
    EXPECT_EQ(finished, 0);

    worker->stop();
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 2) << "one from stop(), one from the end of onRun";
    EXPECT_EQ(log.count(Logger::Info, "Shutting down gRPC server"), 1);
    EXPECT_EQ(log.count(Logger::Info, "server stopped"), 1);
    EXPECT_EQ(listRegisters(target(), &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ServerWorkerTest, SecondStopShutsNothingDownAgainButFinishesAgain)
{
    startServing([this] { service.release(); });
    worker->stop();
    worker->stop();
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(log.count(Logger::Info, "Shutting down gRPC server"), 2);
    EXPECT_EQ(log.count(Logger::Info, "server stopped"), 1);
    EXPECT_EQ(service.releaseCalls, 1);

    worker.reset();
    EXPECT_EQ(service.releaseCalls, 1) << "the destructor must not reach the service again";
    EXPECT_EQ(log.count(Logger::Error, "~ServerWorker() destroyed"), 1);
}

TEST_F(ServerWorkerTest, TakenPortFailsTheStartAndFinishes)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    createWorker(QStringLiteral("127.0.0.1:%1").arg(occupant.serverPort()));
    thread.start();

    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(log.count(Logger::Error, failedStartLine(occupant.serverPort())), 1);
    EXPECT_EQ(log.count(Logger::Info, "listening..."), 0);
    EXPECT_EQ(worker->boundPort(), 0);

    worker->stop();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(log.count(Logger::Info, "Shutting down gRPC server"), 0);
}

// gRPC would let a second server share the port, and the terminal's calls would be split
// between two services.
TEST_F(ServerWorkerTest, ASecondServerOnTheSameAddressFailsToStart)
{
    startServing();
    const quint16 port = static_cast<quint16>(worker->boundPort());

    StandInService otherService;
    ServerWorker second(QStringLiteral("127.0.0.1:%1").arg(port));
    second.setService(&otherService, {});
    std::atomic<bool> returned{false};
    // onRun returns at once when the start fails; a server that started waits until stopped.
    std::thread run([&] {
        second.onRun();
        returned = true;
    });
    const bool started =
        !waitUntil([&] { return returned || second.boundPort() != 0; }) || second.boundPort() != 0;
    if (started)
        second.stop();
    run.join();
    EXPECT_FALSE(started);
    EXPECT_EQ(log.count(Logger::Error, failedStartLine(port)), 1);
}

TEST_F(ServerWorkerTest, StopBeforeRunIsRememberedAndNothingIsBuilt)
{
    createWorker();
    worker->stop();
    EXPECT_EQ(finished, 1);

    thread.start();
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(worker->boundPort(), 0);
    EXPECT_EQ(log.count(Logger::Info, "listening..."), 0);
    EXPECT_EQ(log.count(Logger::Error, "Failed to start server"), 0);
    EXPECT_EQ(log.count(Logger::Info, "Shutting down gRPC server"), 0);
}

// The listening sockets on a port, from the kernel's tables: "address:port" as the kernel
// writes it (hexadecimal, in the machine's byte order for IPv4).
std::vector<std::string> listenersOnPort(int port)
{
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const bool listening = state == "0A";
            if (listening && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                found.push_back(local);
        }
    }
    return found;
}

TEST_F(ServerWorkerTest, ListensOnTheIpv4LoopbackAlone)
{
    startServing();
    const int port = worker->boundPort();

    // One listening socket, bound to 127.0.0.1: 0100007F in the kernel's IPv4 table, or the
    // same address mapped into IPv6 (::ffff:127.0.0.1), which is how gRPC binds it. None on
    // ::1, on every address, or on any other.
    char ipv4[16];
    std::snprintf(ipv4, sizeof ipv4, "0100007F:%04X", port);
    char mapped[48];
    std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF00000100007F:%04X", port);
    const std::vector<std::string> listeners = listenersOnPort(port);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_TRUE(listeners.front() == ipv4 || listeners.front() == mapped) << listeners.front();

    // Other loopback addresses are not served either.
    const std::string text = std::to_string(port);
    for (const std::string &refused : {"ipv6:[::1]:" + text, "127.0.0.2:" + text}) {
        SCOPED_TRACE(refused);
        dkkt_tspiot::EcrList reply;
        EXPECT_EQ(listRegisters(refused, &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    dkkt_tspiot::EcrList reply;
    EXPECT_TRUE(listRegisters(target(), &reply).ok());
}

// The driver takes no cipher text beyond its line cap, so a larger request is refused by gRPC
// before it costs the service anything.
TEST_F(ServerWorkerTest, RequestsUpToTheLargestServableAreTakenAndLargerOnesRefused)
{
    startServing();
    struct Case
    {
        const char *name;
        std::size_t messageBytes;
        grpc::StatusCode code;
    };
    const Case cases[] = {
        {"the largest", IntakeLimits::kMaxRequestMessageBytes, grpc::StatusCode::OK},
        {"a byte more", IntakeLimits::kMaxRequestMessageBytes + 1,
         grpc::StatusCode::RESOURCE_EXHAUSTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dkkt_tspiot::EncryptedData request;
        // The text's length prefix takes four bytes at this size, its field tag one.
        request.set_data(std::string(c.messageBytes - 5, 'A'));
        ASSERT_EQ(request.ByteSizeLong(), c.messageBytes);
        service.receivedBytes = 0;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        dkkt_tspiot::EncryptedData reply;
        EXPECT_EQ(stubFor(target())->EncryptData(&context, request, &reply).error_code(), c.code);
        EXPECT_EQ(service.receivedBytes, c.code == grpc::StatusCode::OK ? c.messageBytes : 0u);
    }
}

TEST_F(ServerWorkerTest, ShutdownEndsAStreamThatNeverEndsByItself)
{
    startServing();
    OpenStream stream(target());
    ASSERT_TRUE(waitUntil([this] { return service.streamOpen.load(); }));

    worker->stop();
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 2);
    EXPECT_FALSE(stream.finish().ok());
}

TEST_F(ServerWorkerTest, ServiceIsReleasedBeforeTheServerShutsDown)
{
    startServing([this] { service.release(); });
    OpenStream stream(target());
    ASSERT_TRUE(waitUntil([this] { return service.streamOpen.load(); }));

    worker->stop();
    // Had gRPC cancelled the call first, the terminal would see CANCELLED instead.
    const grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "released");
    EXPECT_TRUE(threadEnded());
}

TEST_F(ServerWorkerTest, DestroyingAServingWorkerShutsTheServerDown)
{
    startServing([this] { service.release(); });
    OpenStream stream(target());
    ASSERT_TRUE(waitUntil([this] { return service.streamOpen.load(); }));

    worker.reset();
    EXPECT_EQ(service.releaseCalls, 1);
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 1) << "only the end of onRun";
    EXPECT_EQ(log.count(Logger::Info, "server stopped"), 1);
    EXPECT_EQ(log.count(Logger::Info, "Shutting down gRPC server"), 0);
    EXPECT_EQ(log.count(Logger::Error, "~ServerWorker() destroyed"), 1);
}

// As the program runs it: the real service, its connector on this thread, and the stop coming
// from this thread while a request waits for it and a stream is open.
TEST_F(ServerWorkerTest, StopFromTheConnectorsThreadReleasesTheServiceHandlers)
{
    registerMessageTypeMetaType();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 driverPort = closed.serverPort();
    closed.close();
    MeroDriverConnector connector(nullptr, QString::fromLatin1(meroDriverHost_), driverPort);
    TspiotServiceImpl impl(nullptr, &connector);
    // Should an assertion end the test early, the server must still stop before impl goes.
    const AtScopeEnd stopFirst([this] {
        if (worker)
            worker->stop();
    });
    createWorker();
    worker->setServiceImpl(&impl);
    serve();

    OpenStream stream(target());
    ASSERT_TRUE(waitUntil([&impl] { return impl.openStreamCount(ErrorType) == 1; }));

    grpc::Status requestStatus;
    std::thread request([this, &requestStatus] {
        grpc::ClientContext context;
        dkkt_tspiot::EcrInfo reply;
        requestStatus = stubFor(target())->GetEcrInfo(&context, google::protobuf::Empty(), &reply);
    });
    // This thread must not run its events now, or the request would be served.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.count(Logger::Trace, "Waiting for the connector's thread") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(log.count(Logger::Trace, "Waiting for the connector's thread"), 1);

    worker->stop();
    request.join();
    EXPECT_EQ(requestStatus.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(finished, 2);
}

} // namespace

// A terminal pinging every 10 s keeps its stream past the third ping, where gRPC's defaults end
// the connection ("too_many_pings"), and the event the service sends at the end reaches it.
TEST_F(ServerWorkerTest, ATerminalPingingEveryTenSecondsKeepsItsStreamAndGetsTheNextEvent)
{
    startServing();
    OpenStream stream(dkkt_tspiot::TSPIOTService::NewStub(pingingChannel(target(), 10000)));
    ASSERT_TRUE(waitUntil([this] { return service.streamOpen.load(); }));

    EXPECT_FALSE(waitUntil([&] { return stream.ended(); }, 70000))
        << "the stream ended: " << stream.finish().error_message();
    service.errorsToSend = 1;
    EXPECT_TRUE(waitUntil([&] { return stream.received() == 1; }));
}

// A client pinging faster than the service takes is still told to calm down: its connection
// ends, and its stream with it.
TEST_F(ServerWorkerTest, AClientPingingEverySecondIsToldToCalmDown)
{
    startServing();
    OpenStream stream(dkkt_tspiot::TSPIOTService::NewStub(pingingChannel(target(), 1000)));
    ASSERT_TRUE(waitUntil([this] { return service.streamOpen.load(); }));

    ASSERT_TRUE(waitUntil([&] { return stream.ended(); }, 30000));
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A terminal that hangs without closing its socket: it has opened its HTTP/2 connection and
// answers nothing from then on. The server's own pings find it out and close the connection.
TEST_F(ServerWorkerTest, AConnectionThatAnswersNoPingIsClosed)
{
    createWorker();
    KeepAlive quick;
    quick.pingMs = 500;
    quick.answerMs = 500;
    worker->setKeepAlive(quick);
    serve();

    QTcpSocket hung;
    hung.connectToHost(QHostAddress::LocalHost, quint16(worker->boundPort()));
    ASSERT_TRUE(hung.waitForConnected(5000));
    // The client's preface, its (empty) settings and the acknowledgement of the server's.
    QByteArray opening("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    opening += QByteArray::fromHex("000000040000000000");
    opening += QByteArray::fromHex("000000040100000000");
    hung.write(opening);
    ASSERT_TRUE(hung.waitForBytesWritten(5000));

    // What the server sends is read (its settings, its pings) and never answered.
    EXPECT_TRUE(waitUntil(
        [&] {
            hung.readAll();
            return hung.state() == QAbstractSocket::UnconnectedState;
        },
        20000));
}
