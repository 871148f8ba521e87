// The connector against the in-process stand-in driver, running on a thread of its own so that
// the connector's blocking waits on this thread still get their answers.
#include "abstractappender.h"
#include "cipherrequest.h"
#include "driversimulator.h"
#include "logcategories.h"
#include "meroconnector.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using servertest::cipherRequest;

namespace {

// Keeps every record of the connector's categories, at every level.
class LogRecorder
{
public:
    // Each category gets its own appender, set to the lowest level so that the appender itself
    // holds nothing back. The recorder owns them and takes them down again in its destructor.
    LogRecorder()
    {
        for (const char *category : {Log::kConnector, Log::kCore, Log::kServer}) {
            auto *appender = new Appender(this);
            appender->setDetailsLevel(Logger::Trace);
            loggerInstance()->registerCategoryAppender(QString::fromLatin1(category), appender);
            m_appenders.push_back(appender);
        }
    }
    ~LogRecorder()
    {
        // For reading what a test logged: MERO_TEST_PRINT_LOGS=1.
        if (qEnvironmentVariableIsSet("MERO_TEST_PRINT_LOGS")) {
            for (const QString &line : lines())
                std::fprintf(stderr, "%s\n", qUtf8Printable(line));
        }
        for (Appender *appender : m_appenders) {
            // As long as it is registered, the logger may call the appender, so removal comes
            // before the delete.
            loggerInstance()->removeAppender(appender);
            delete appender;
        }
    }

    // Gives a copy, so callers can walk the lines while other threads go on logging.
    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    // The level must match exactly, while the text may lie anywhere after it, even across the bar
    // between category and message: "[Core]|exit" is looked for that way.
    bool contains(Logger::LogLevel level, const QString &text) const
    {
        const QString prefix = Logger::levelToString(level) + QLatin1Char('|');
        for (const QString &line : lines()) {
            if (line.startsWith(prefix) && line.contains(text))
                return true;
        }
        return false;
    }
    // Counts lines that contain the text, at whatever level; a line that holds it twice counts
    // once.
    int count(const QString &text) const { return lines().filter(text).size(); }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
    }

private:
    class Appender : public AbstractAppender
    {
    public:
        explicit Appender(LogRecorder *recorder)
            : m_recorder(recorder)
        {}

    protected:
        void append(const QDateTime &, Logger::LogLevel level, const char *, int, const char *,
                    const QString &category, const QString &message) override
        {
            QMutexLocker locker(&m_recorder->m_mutex);
            // The message is kept as logged, including a space that a debug stream leaves at its
            // end. Tests that compare whole lines have to expect that space.
            m_recorder->m_lines.append(Logger::levelToString(level) + QLatin1Char('|') + category +
                                       QLatin1Char('|') + message);
        }

    private:
        LogRecorder *m_recorder;
    };

    mutable QMutex m_mutex;
    QStringList m_lines;
    std::vector<Appender *> m_appenders;
};

// A peer that records the exact bytes it receives, up to a number of lines, and then hangs up.
class RawPeer
{
public:
    // The server and its socket are made on the thread that uses them, since Qt sockets belong to
    // their thread. The constructor returns without waiting for it; port() does the waiting.
    explicit RawPeer(int lines)
    {
        std::promise<quint16> port;
        m_port = port.get_future();
        m_thread = std::thread([this, lines, promise = std::move(port)]() mutable {
            QTcpServer server;
            server.listen(QHostAddress::LocalHost, 0);
            promise.set_value(server.serverPort());
            if (!server.waitForNewConnection(10000))
                return;
            QTcpSocket *socket = server.nextPendingConnection();
            // Ends at the wanted number of line feeds, or when ten seconds bring nothing or the
            // other side closes. Bytes beyond the last wanted line are kept if they came in the
            // same read.
            while (m_bytes.count('\n') < lines && socket->waitForReadyRead(10000))
                m_bytes.append(socket->readAll());
            socket->disconnectFromHost();
            delete socket;
        });
    }
    ~RawPeer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Blocks until the peer listens. A future gives its value once, so this may be called once per
    // peer.
    quint16 port() { return m_port.get(); }
    // The join comes before the read, so the bytes need no lock. It also means that a second call
    // is not possible; the destructor checks for a thread already joined.
    QByteArray bytes()
    {
        m_thread.join();
        return m_bytes;
    }

private:
    std::future<quint16> m_port;
    std::thread m_thread;
    QByteArray m_bytes;
};

// The listener closes when the function returns, so a connect to this port is refused at once
// instead of running into a timeout.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A loopback listener that never accepts, its queue of accepted connections full from the start:
// the handshake of any further connection goes unanswered, as with a driver host that is away.
class SilentListener
{
public:
    SilentListener()
    {
        // Close-on-exec keeps the descriptor out of any program the test process starts, where it
        // would hold the port open.
        m_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A backlog of 0 still queues one connection: the filler takes that place.
        if (m_descriptor < 0 ||
            ::bind(m_descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_descriptor, 0) != 0 ||
            ::getsockname(m_descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The kernel completes this handshake without an accept, so the filler counts as connected
        // although nobody serves it. It must stay a member: closing it could free the place in the
        // queue.
        m_filler.connectToHost(QHostAddress::LocalHost, m_port);
        m_filled = m_filler.waitForConnected(5000);
    }
    // A socket that could not be made leaves the descriptor at -1, and there is nothing to close.
    ~SilentListener()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    // A copy would close the same descriptor a second time.
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    // 0 unless the listener is up and its queue full.
    quint16 port() const { return m_filled ? m_port : 0; }

private:
    int m_descriptor = -1;
    quint16 m_port = 0;
    QTcpSocket m_filler;
    bool m_filled = false;
};

QByteArray wire(MessageType type, const QJsonObject &data)
{
    return DriverMessage(type, data, DriverSimulator::kSender).toWire();
}

class ConnectorLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMessageTypeMetaType();
        ASSERT_NE(sim.port(), 0);
    }

    // Defaults apply where a test passes {}. In the intervals the fourth value is the first retry
    // after a drop and the third the cap that the retries grow to; the first timeout bounds the
    // connect.
    void connectDriver(MeroDriverConnector::PollIntervals intervals = {},
                       MeroDriverConnector::Timeouts timeouts = {})
    {
        connector = std::make_unique<MeroDriverConnector>(
            nullptr, QString::fromLatin1(meroDriverHost_), sim.port(), intervals, timeouts);
        // The spy starts after the constructor's first poll, so what was emitted during that poll
        // is not counted.
        spy = std::make_unique<QSignalSpy>(connector.get(), &MeroDriverConnector::eventReceived);
    }

    QList<DriverMessage> receivedOfType(MessageType type) const
    {
        QList<DriverMessage> result;
        for (const DriverMessage &message : sim.received()) {
            if (message.type == type)
                result.append(message);
        }
        return result;
    }

    // One full exchange: everything the connector wrote before it has reached the driver.
    void roundTrip() { ASSERT_EQ(connector->readDeviceList().size(), 2); }

    // Argument 0 of the signal is the type and argument 1 the data, as the tests below read them.
    std::vector<MessageType> eventTypes() const
    {
        std::vector<MessageType> types;
        for (const QList<QVariant> &arguments : qAsConst(*spy))
            types.push_back(arguments.at(0).value<MessageType>());
        return types;
    }

    // Declared first and so destroyed last: the lines the connector logs while it goes down are
    // still recorded.
    LogRecorder logs;
    SimulatorThread sim;
    std::unique_ptr<MeroDriverConnector> connector;
    std::unique_ptr<QSignalSpy> spy;
};

} // namespace

// The peer answers nothing and hangs up after two lines, so the connector's constructor gets no
// list. The expected bytes have their keys in alphabetical order because QJsonObject keeps them
// sorted.
TEST(ConnectorWire, GreetsThenAsksForTheListWithExactBytes)
{
    registerMessageTypeMetaType();
    RawPeer peer(2);
    MeroDriverConnector connector(nullptr, QString::fromLatin1(meroDriverHost_), peer.port());
    // Reading the bytes waits for the peer's thread, so both lines have arrived or its waiting
    // time has run out.
    EXPECT_EQ(peer.bytes(), QByteArray("{\"data\":{\"plant_number\":\"\"},\"sender\":\"dkkt\","
                                       "\"type\":15}\n"
                                       "{\"data\":{},\"sender\":\"dkkt\",\"type\":14}\n"));
    EXPECT_TRUE(connector.getDevicesSafe().isEmpty());
}

TEST(ConnectorWire, NobodyListeningFailsAtOnceWithAnEmptyList)
{
    LogRecorder logs;
    MeroDriverConnector connector(nullptr, QString::fromLatin1(meroDriverHost_), closedPort());
    EXPECT_TRUE(
        logs.contains(Logger::Error, QStringLiteral("Cannot establish connection in pollLoop")));
    EXPECT_TRUE(
        logs.contains(Logger::Error, QStringLiteral("Failed to connect to \"127.0.0.1\" :")));
    EXPECT_TRUE(connector.getDevicesSafe().isEmpty());
    // The first retry after a failed connect is due in 1000 ms when no intervals are given.
    EXPECT_EQ(connector.pollInterval(), 1000);

    // Nothing goes out while the link is down.
    QString out;
    EXPECT_FALSE(connector.encryptData(cipherRequest("x", dkkt_tspiot::CONTROLLED), out));
    EXPECT_FALSE(connector.decryptData(cipherRequest("x", dkkt_tspiot::CONTROLLED), out));
    EXPECT_FALSE(connector.connectToEcr("0000000000000001"));
    EXPECT_TRUE(out.isEmpty());
}

TEST(ConnectorWire, AStopEndsAConnectThatGetsNoAnswer)
{
    LogRecorder logs;
    SilentListener driver;
    ASSERT_NE(driver.port(), 0);
    // The flag is shared between the two threads, hence atomic; the shared pointer keeps it alive
    // for whoever uses it last.
    const MeroDriverConnector::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    // Starts as true so that false at the end proves the thread got as far as asking again after
    // the stop.
    std::atomic<bool> connectedAfterStop{true};
    // Built on a thread of its own, as the service builds it: the stop comes from another.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        MeroDriverConnector connector(nullptr, QString::fromLatin1(meroDriverHost_), driver.port(),
                                      {}, {30000, 3000, 10000}, stop);
        connectedAfterStop = connector.ensureSocketConnection();
    }));
    thread->start();
    // The stop must hit a connect under way. This log line shows that the constructor has got
    // there; setting the flag earlier would test a stop before the attempt.
    ASSERT_TRUE(waitUntil([&] { return logs.count(QStringLiteral("Connecting to")) > 0; }));
    *stop = true;
    // Well before the 30 s the connect may take.
    const bool ended = thread->wait(5000);
    // The lambda uses locals of this test and a running QThread must not be destroyed, so a late
    // thread is waited for before the failure is reported.
    if (!ended)
        thread->wait();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(connectedAfterStop);
    EXPECT_TRUE(
        logs.contains(Logger::Info, QStringLiteral("Gave up connecting: the service is stopping")));
    // Giving up on request is logged as information, not as a failed connect.
    EXPECT_FALSE(logs.contains(Logger::Error, QStringLiteral("Failed to connect to")));
}

TEST(ConnectorWire, AConnectThatGetsNoAnswerFailsWhenItsTimeIsUp)
{
    LogRecorder logs;
    SilentListener driver;
    ASSERT_NE(driver.port(), 0);
    // The first timeout of 300 ms belongs to the connect. The constructor returns once it has
    // passed, so the log can be checked straight away.
    MeroDriverConnector connector(nullptr, QString::fromLatin1(meroDriverHost_), driver.port(), {},
                                  {300, 3000, 10000});
    EXPECT_TRUE(
        logs.contains(Logger::Error, QStringLiteral("Failed to connect to \"127.0.0.1\" :")));
    EXPECT_TRUE(
        logs.contains(Logger::Error, QStringLiteral("Cannot establish connection in pollLoop")));
    EXPECT_FALSE(connector.driverReachable());
}

TEST_F(ConnectorLink, FirstPollReadsTheRegisterList)
{
    connectDriver();
    const QVector<EcrInfo> devices = connector->getDevicesSafe();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices.at(0).ecr_serial(), "0000000000000001");
    EXPECT_EQ(devices.at(0).shift_state(), dkkt_tspiot::OPENED);
    EXPECT_FALSE(devices.at(0).has_error());
    EXPECT_EQ(devices.at(1).shift_state(), dkkt_tspiot::EXPIRED);
    EXPECT_EQ(devices.at(1).error().code(), 3u);
    EXPECT_EQ(devices.at(1).error().message(), "cover_open paper_out");

    ASSERT_TRUE(sim.waitForReceived(2));
    const QList<DriverMessage> received = sim.received();
    EXPECT_EQ(received.at(0).type, UnknownMessageType);
    EXPECT_EQ(received.at(1).type, GetKktInfoList);
    // The poll's own answer is traffic: the next poll is due after the longer interval.
    EXPECT_EQ(connector->pollInterval(), 180000);
}

TEST_F(ConnectorLink, ErrorCode13AnswerEmptiesTheList)
{
    connectDriver();
    // Set after the first poll, so the list holds two registers before the refusal. The hook runs
    // ahead of the real answer: the waiting request meets the error first and the list comes too
    // late.
    sim.setBeforeAnswerHook([this](const DriverMessage &request) {
        if (request.type == GetKktInfoList)
            sim.simulator()->sendRaw(wire(ErrorType, {{"errorCode", 13}, {"errorMessage", "no"}}));
    });
    EXPECT_TRUE(connector->readDeviceList().isEmpty());
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
    // The list answer that followed the error is still owed, and dropped when it comes.
    EXPECT_TRUE(waitUntil([&] {
        return logs.contains(Logger::Info,
                             QStringLiteral(" Dropped a late answer: \"GetKktInfoList\""));
    }));
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
}

TEST_F(ConnectorLink, ConnectMakesARegisterCurrentAndSkipsTheCurrentOne)
{
    connectDriver();
    EXPECT_TRUE(connector->connectToEcr("0000000000000002"));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "0000000000000002");
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000002"));

    // The exchange makes sure that the earlier selection has been recorded, so clearing removes it
    // and it cannot turn up later as a false repeat.
    roundTrip();
    sim.clearReceived();
    EXPECT_TRUE(connector->connectToEcr("0000000000000002"));
    EXPECT_TRUE(
        logs.contains(Logger::Debug, QStringLiteral("\"0000000000000002\"  уже подключен")));
    // Proves the absence: the connection keeps its order, so a selection sent by the second call
    // would have been recorded by now.
    roundTrip();
    EXPECT_TRUE(receivedOfType(ConnectPrinter).isEmpty());

    // An unknown register is refused by the driver; the current one stays.
    EXPECT_FALSE(connector->connectToEcr("nope"));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "0000000000000002");
}

TEST_F(ConnectorLink, CreateSocketProbeOnlyAsksWhetherTheDriverAnswers)
{
    connectDriver();
    ASSERT_TRUE(connector->connectToEcr("0000000000000001"));
    roundTrip();
    sim.clearReceived();

    // This serial succeeds on any answer, even a refusal, while an ordinary unknown serial such as
    // "nope" fails.
    EXPECT_TRUE(connector->connectToEcr("createSocket"));
    // The driver refused that serial; the refusal is neither applied nor passed on as an event.
    EXPECT_EQ(connector->getCurrentSerialSafe(), "0000000000000001");
    roundTrip();
    const QList<DriverMessage> sent = receivedOfType(ConnectPrinter);
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.at(0).data.value("ecr_serial").toString(), QStringLiteral("createSocket"));
    // An error taken as the answer leaves only the typed answer owed: a request of another type
    // cannot take it for its own, and goes on the same connection.
    EXPECT_EQ(sent.size(), 1);
    EXPECT_EQ(connector->owedAnswerCount(), 1);
    EXPECT_FALSE(logs.contains(Logger::Info, QStringLiteral(" Reconnecting:")));
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000001"));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "0000000000000001");
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(ConnectorLink, LateAnswerIsOnlyLogged)
{
    // With answer timeouts of one second the held answer outlives its request quickly.
    connectDriver({}, {5000, 1000, 1000});
    // The answer is kept until the request has given up, then sent.
    sim.setAnswersHeld(true);
    EXPECT_FALSE(connector->connectToEcr("0000000000000001"));
    EXPECT_TRUE(logs.contains(Logger::Error, QStringLiteral(" timeout answer:")));
    // Ending the hold affects new answers; those already held go out with the release.
    sim.setAnswersHeld(false);
    sim.releaseHeldAnswers();
    EXPECT_TRUE(waitUntil([&] {
        return logs.contains(Logger::Info,
                             QStringLiteral(" Dropped a late answer: \"ConnectPrinter\""));
    }));
    EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(ConnectorLink, DropClearsTheListAndRetriesSoon)
{
    // The third and fourth interval, 200 and 100 ms, govern the retries. The 60 s ones make sure
    // that no regular poll reads the list back in their place.
    connectDriver({60000, 60000, 200, 100});
    ASSERT_EQ(connector->getDevicesSafe().size(), 2);

    sim.disconnectClient();
    ASSERT_TRUE(waitUntil([&] { return connector->getDevicesSafe().isEmpty(); }));
    EXPECT_EQ(connector->pollInterval(), 100);
    EXPECT_TRUE(logs.contains(Logger::Error, QStringLiteral(" meroDriverSocket disconnected")));

    // The short retry reconnects, greets again and reads the list back.
    sim.clearReceived();
    ASSERT_TRUE(waitUntil([&] { return connector->getDevicesSafe().size() == 2; }));
    // Cleared after the drop, so the first record belongs to the new connection and must be the
    // greeting.
    EXPECT_EQ(sim.received().value(0).type, UnknownMessageType);
    EXPECT_EQ(connector->pollInterval(), 60000);
}

// A request whose answer comes after its deadline fails; the answer, when it comes, belongs to
// nobody. Whether it comes before the next request of the same type or while that request
// waits, the next request gets its own answer.
TEST_F(ConnectorLink, ALateAnswerIsNeverTakenByTheNextRequest)
{
    const QJsonArray registers = DriverSimulator::defaultRegisters();
    const std::string first =
        registers.at(0).toObject().value("plant_number").toString().toStdString();
    const std::string second =
        registers.at(1).toObject().value("plant_number").toString().toStdString();

    struct Request
    {
        const char *name;
        // Returns the request's own result, which has to be false while the answers are held.
        std::function<bool(MeroDriverConnector &)> late; // the one that times out
        // Returns nothing because ASSERT_TRUE can be used only in functions without a result.
        std::function<void(MeroDriverConnector &)> next; // must get its own answer
    };
    const std::vector<Request> requests = {
        {"EncryptData",
         [](MeroDriverConnector &c) {
             QString out;
             return c.encryptData(cipherRequest("Zmlyc3Q=", dkkt_tspiot::CONTROLLED), out);
         },
         [](MeroDriverConnector &c) {
             QString out;
             ASSERT_TRUE(c.encryptData(cipherRequest("c2Vjb25k", dkkt_tspiot::CONTROLLED), out));
             EXPECT_EQ(out, DriverSimulator::encrypt(QStringLiteral("c2Vjb25k")));
         }},
        {"ConnectPrinter", [&](MeroDriverConnector &c) { return c.connectToEcr(first); },
         [&](MeroDriverConnector &c) {
             EXPECT_TRUE(c.connectToEcr(second));
             EXPECT_EQ(c.getCurrentSerialSafe(), second);
         }},
    };
    for (const Request &request : requests) {
        // Two requests in two orders of events make four rounds, each with a connector of its own.
        for (const bool whileTheNextWaits : {false, true}) {
            SCOPED_TRACE(std::string(request.name) + (whileTheNextWaits
                                                          ? ", late answer while the next waits"
                                                          : ", late answer before the next"));
            // Room for a reconnect under the sanitizers with other tests running beside.
            connectDriver({}, {5000, 1500, 1500});
            sim.setAnswersHeld(true);
            EXPECT_FALSE(request.late(*connector));
            EXPECT_EQ(connector->owedAnswerCount(), 1);
            sim.setAnswersHeld(false);

            std::atomic<bool> released{false};
            if (whileTheNextWaits) {
                // The driver gets to the old answer just as the next request arrives.
                sim.setBeforeAnswerHook([&](const DriverMessage &) {
                    if (!released.exchange(true))
                        sim.releaseHeldAnswers();
                });
            } else {
                sim.releaseHeldAnswers();
                ASSERT_TRUE(waitUntil([&] { return connector->owedAnswerCount() == 0; }));
                EXPECT_TRUE(
                    logs.contains(Logger::Info, QStringLiteral(" Dropped a late answer: \"") +
                                                    request.name + "\""));
            }
            request.next(*connector);
            // The hook refers to a local of this round and must be gone before the round ends.
            sim.setBeforeAnswerHook({});
            EXPECT_EQ(spy->count(), 0) << "a late answer is no event";
            // A driver that is merely slow keeps its connection; only an answer still owed when
            // the next request goes out costs a fresh one.
            EXPECT_EQ(logs.contains(Logger::Info, QStringLiteral(" Reconnecting:")),
                      whileTheNextWaits);
            // Without the reset the next connectDriver() would build the new connector while the
            // old one is still connected. The log is cleared so that a reconnect in one round is
            // not found in the next.
            connector.reset();
            logs.clear();
        }
    }
}

TEST_F(ConnectorLink, ARestartedDriverIsFoundAtOnceAndSubscribedAgain)
{
    // The retry after one second is what finds the driver, which is away for 300 ms. The 30 s cap
    // lies well beyond the 3 s the test allows.
    connectDriver({60000, 60000, 30000, 1000});
    connector->setSubscribe(CashierChange, true);
    ASSERT_TRUE(waitUntil([&] { return sim.subscriptions().value("cashierChange").toBool(); }));

    // The driver goes away for a moment and comes back knowing nothing of the subscriptions.
    sim.restart(300);
    // Confirms that the restart wiped the flag, so that the next wait can succeed only through a
    // new subscription.
    ASSERT_FALSE(sim.subscriptions().value("cashierChange").toBool());
    ASSERT_TRUE(
        waitUntil([&] { return sim.subscriptions().value("cashierChange").toBool(); }, 3000));
    sim.sendEvent(CashierChange, {{"name", "Back"}});
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(connector->getDevicesSafe().size(), 2);
    EXPECT_EQ(connector->pollInterval(), 60000);
}

TEST_F(ConnectorLink, WhileTheDriverStaysAwayTheAttemptsBackOff)
{
    // The drop sets 100 ms; failed attempts then raise it to 200, 400 and 800, where the third
    // interval caps it. The 800 is thus reached after the third failure.
    connectDriver({60000, 60000, 800, 100});
    const quint16 port = sim.port();
    sim.restart(600000); // gone for longer than the test

    // 100, 200, 400, then the cadence after a drop: three failed attempts on the way.
    ASSERT_TRUE(waitUntil([&] { return connector->pollInterval() == 800; }, 5000));
    EXPECT_EQ(logs.count(QStringLiteral("Cannot establish connection in pollLoop")), 3);

    // The same port is needed, since the connector keeps trying the one it was built with.
    ASSERT_TRUE(sim.start(port));
    ASSERT_TRUE(waitUntil([&] { return connector->getDevicesSafe().size() == 2; }, 5000));
    EXPECT_EQ(connector->pollInterval(), 60000);
}

TEST_F(ConnectorLink, AnAnswerThatIsNotUtf8IsReadWithReplacements)
{
    connectDriver();
    // A model name in a legacy 8-bit code page.
    const QByteArray answer =
        "{\"data\":{\"infoArray\":[{\"plant_number\":\"0042\","
        "\"model_name\":\"\xCC\xE5\xF0\xEE\"}]},\"sender\":\"x\",\"type\":14}\n";
    QVector<EcrInfo> list;
    {
        // The substitute answer stays in force while this object lives, so the block limits it to
        // one request.
        const auto instead = sim.answerInstead({GetKktInfoList}, answer);
        list = connector->readDeviceList();
    }
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0).ecr_serial(), "0042");
    // Four bytes that form no valid UTF-8 become four replacement characters; the serial beside
    // them is read unharmed and the message is not thrown away.
    EXPECT_EQ(QString::fromStdString(list.at(0).model_name()), QString(4, QChar(0xFFFD)));
    EXPECT_TRUE(logs.contains(Logger::Warning, QStringLiteral(" Message is not valid UTF-8")));
}

TEST_F(ConnectorLink, AnErrorAnswerToACipherRequestIsLoggedBySize)
{
    connectDriver();
    const QByteArray secret = "c2SborM4GRWnvDT=";
    // A driver that echoes the request's text in its error.
    const QByteArray refusal = "{\"data\":{\"errorCode\":7,\"errorMessage\":\"cannot encrypt " +
                               secret + "\"},\"sender\":\"x\",\"type\":-1}\n";
    {
        const auto instead = sim.answerInstead({EncryptData, DecryptData}, refusal);
        QString out;
        EXPECT_FALSE(connector->encryptData(
            cipherRequest(secret.toStdString(), dkkt_tspiot::CONTROLLED), out));
        EXPECT_FALSE(connector->decryptData(
            cipherRequest(secret.toStdString(), dkkt_tspiot::CONTROLLED), out));
    }
    roundTrip();

    // One failure for the encryption and one for the decryption.
    EXPECT_EQ(logs.count(QStringLiteral(" answer fail ")), 2);
    // The 31 is the length of the error text: 15 characters of "cannot encrypt " with its space
    // and 16 of the echoed text. The length is logged in place of the words.
    EXPECT_TRUE(logs.contains(Logger::Error,
                              QStringLiteral("ErrorType message, errorCode: 7, errorMessage: 31")));
    for (const QString &line : logs.lines())
        EXPECT_FALSE(line.contains(QString::fromLatin1(secret))) << line.toStdString();
}

TEST_F(ConnectorLink, ExitStopsPollingAndCloses)
{
    connectDriver({50, 50, 50});
    // Connected before the exit so that the disconnect cannot slip past the spy.
    QSignalSpy gone(sim.simulator(), &DriverSimulator::clientDisconnected);
    emit connector->aboutToQuit();
    EXPECT_FALSE(connector->isPolling());
    EXPECT_TRUE(logs.contains(Logger::Info, QStringLiteral("[Core]|exit")));
    // wait() looks for a further signal and would miss one that has already come, so the count is
    // checked first.
    ASSERT_TRUE(gone.count() > 0 || gone.wait(5000));

    // With the timer stopped nobody reconnects, however short the intervals.
    sim.clearReceived();
    // A wait that is meant to fail: 300 ms would hold six intervals of 50 ms, and in none of them
    // may a message reach the driver.
    EXPECT_FALSE(waitUntil([&] { return !sim.received().isEmpty(); }, 300));
    EXPECT_FALSE(connector->isPolling());
}

TEST_F(ConnectorLink, EveryEventKindArrives)
{
    connectDriver();
    // The second register is made current because its shift state was EXPIRED at first. The last
    // check can then see that the shift events changed it to OPENED.
    ASSERT_TRUE(connector->connectToEcr("0000000000000002"));
    const MessageType kinds[] = {ErrorType,           CloseShift,         CheckCodeMarkInFn,
                                 CheckCodeMarkInOism, CloseReceiptWithKm, CashierChange,
                                 IsmNoticeData,       SetSubscribe,       OpenShift};
    for (MessageType type : kinds)
        sim.sendEvent(type, DriverSimulator::sampleEventData(type));
    // Nine events are sent and ten arrive: a PermissionRequests event that the loop does not send
    // follows the OpenShift one.
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 10; }));

    EXPECT_EQ(eventTypes(), (std::vector<MessageType>{ErrorType, CloseShift, CheckCodeMarkInFn,
                                                      CheckCodeMarkInOism, CloseReceiptWithKm,
                                                      CashierChange, IsmNoticeData, SetSubscribe,
                                                      OpenShift, PermissionRequests}));
    // Positions count from 0 in the order of arrival, so 6 is the seventh event and 5 the sixth.
    EXPECT_EQ(spy->at(6).at(1).toJsonObject(), DriverSimulator::sampleEventData(IsmNoticeData));
    EXPECT_EQ(spy->at(5).at(1).toJsonObject(), DriverSimulator::sampleEventData(CashierChange));
    EXPECT_EQ(connector->getDevicesSafe().at(1).shift_state(), dkkt_tspiot::OPENED);
}

TEST_F(ConnectorLink, TwoMessagesInOneWriteAreTwoEvents)
{
    connectDriver();
    // Joined into one write, both lines can come in with a single read; neither may be lost or
    // swallowed by the other.
    sim.sendRaw(wire(CashierChange, {{"name", "A"}}) + wire(CashierChange, {{"name", "B"}}));
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 2; }));
    EXPECT_EQ(spy->at(0).at(1).toJsonObject().value("name").toString(), QStringLiteral("A"));
    EXPECT_EQ(spy->at(1).at(1).toJsonObject().value("name").toString(), QStringLiteral("B"));
}

TEST_F(ConnectorLink, TrafficDumpsShowTheMessageAsADebugStreamQuotesIt)
{
    connectDriver();
    const QByteArray event =
        wire(CashierChange, {{"name", QStringLiteral("Меро \"ККТ\" \\ \t end")}});
    sim.sendRaw(event);
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));

    // The logged text is the line without its line feed. Building the expectation with QDebug
    // itself gives the same quotes, escapes and spaces as the log should show.
    const QString text = QString::fromUtf8(event.chopped(1));
    QString arrived;
    QDebug(&arrived) << " meroDriverSocket readyRead: " << text;
    QString handled;
    QDebug(&handled) << text;
    const QString prefix = QStringLiteral("Debug|") + QLatin1String(Log::kConnector) + "|";
    // Counts equal lines, not lines that contain the text, so a difference in one escape makes it
    // 0.
    EXPECT_EQ(logs.lines().count(prefix + arrived), 1);
    EXPECT_EQ(logs.lines().count(prefix + handled), 1);
}

TEST_F(ConnectorLink, MessageSplitAcrossWritesIsOneEvent)
{
    connectDriver();
    const QByteArray bytes = wire(CashierChange, {{"name", "Split"}});
    // Integer division leaves the remainder to the last piece: 62 bytes would go out as 20, 20 and
    // 22.
    const int third = bytes.size() / 3;
    sim.sendRaw(bytes.left(third));
    // Gives the connector a chance to read the fragment on its own, before the next one joins it.
    QCoreApplication::processEvents();
    sim.sendRaw(bytes.mid(third, third));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy->count(), 0);
    sim.sendRaw(bytes.mid(2 * third));
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(spy->at(0).at(1).toJsonObject().value("name").toString(), QStringLiteral("Split"));

    // After a full exchange the count is still 1, so the pieces have not been handled a second
    // time as parts.
    roundTrip();
    EXPECT_EQ(spy->count(), 1);
    EXPECT_EQ(logs.count(QStringLiteral(" JSON parse error:")), 0);
}

TEST_F(ConnectorLink, UnterminatedCompleteMessageIsTaken)
{
    connectDriver();
    QByteArray bytes = wire(CashierChange, {{"name", "NoLf"}});
    // Without the line feed the bytes are still a complete JSON object, and that has to be enough:
    // nothing more follows that would end the line.
    bytes.chop(1);
    sim.sendRaw(bytes);
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    // The link goes on as before.
    roundTrip();
    EXPECT_EQ(spy->count(), 1);
}

TEST_F(ConnectorLink, OverlongLineIsDroppedAndTheLinkStaysUp)
{
    connectDriver();
    // The line has 16,777,216 + 1,024 characters of text behind a 9-byte beginning, so it passes
    // 16 MiB before its line feed arrives.
    QByteArray huge = "{\"name\":\"" + QByteArray(16 * 1024 * 1024 + 1024, 'x');
    huge.append('\n');
    sim.sendRaw(huge);
    sim.sendRaw(wire(CashierChange, {{"name", "after"}}));
    // More time than usual, as the large line has to cross the connection before the event behind
    // it.
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }, 20000));
    EXPECT_EQ(spy->at(0).at(1).toJsonObject().value("name").toString(), QStringLiteral("after"));
    EXPECT_TRUE(logs.contains(Logger::Error, QStringLiteral("longer than 16 MiB")));
    roundTrip();
}

TEST_F(ConnectorLink, EventsDuringAnExchangeArriveInOrder)
{
    connectDriver();
    // Both events go out before the list answer, so they reach the connector while it is still
    // waiting for that answer.
    sim.setBeforeAnswerHook([this](const DriverMessage &request) {
        if (request.type == GetKktInfoList) {
            sim.simulator()->sendEvent(CashierChange, {{"name", "first"}});
            sim.simulator()->sendEvent(CloseShift, {});
        }
    });
    // Receivers run while the exchange waits, without the register list's lock, so they may
    // read the list.
    int devicesSeen = -1;
    QObject::connect(connector.get(), &MeroDriverConnector::eventReceived, connector.get(),
                     [&](MessageType type, const QJsonObject &) {
                         if (type == CashierChange)
                             devicesSeen = connector->getDevicesSafe().size();
                     });

    EXPECT_EQ(connector->readDeviceList().size(), 2);
    EXPECT_EQ(eventTypes(), (std::vector<MessageType>{CashierChange, CloseShift}));
    EXPECT_EQ(devicesSeen, 2);
    // Events met during the wait must go to their receivers and not be logged as answers nobody
    // knows.
    EXPECT_EQ(logs.count(QStringLiteral("Unknown or unhandled")), 0);
}

TEST_F(ConnectorLink, DetailsAnswerIsNotTakenFromAnotherRequestType)
{
    connectDriver();
    ASSERT_TRUE(connector->connectToEcr("0000000000000001"));
    // A list answer slipping in ahead of the details answer must not satisfy the details request.
    sim.setBeforeAnswerHook([this](const DriverMessage &request) {
        if (request.type == GetKktInfo)
            sim.simulator()->sendRaw(wire(GetKktInfoList, {{"infoArray", QJsonArray()}}));
    });
    EcrInfo info;
    connector->getKktInfo(info);
    // The details come from the right answer although the list answer arrived first.
    EXPECT_EQ(info.ecr_serial(), "0000000000000001");
    EXPECT_EQ(info.shift_state(), dkkt_tspiot::OPENED);
    EXPECT_TRUE(logs.contains(Logger::Info, QStringLiteral(" success")));
    // The stray answer held an empty array. Had it been applied, the list would now be empty.
    EXPECT_EQ(connector->getDevicesSafe().size(), 2);
    EXPECT_TRUE(
        logs.contains(Logger::Error, QStringLiteral(" Unknown or unhandled message type: 14")));

    // The subscription set went out first.
    roundTrip();
    const QList<DriverMessage> received = sim.received();
    int details = -1;
    // Finds the position of the last details request. The check for at least 1 comes before the
    // entry ahead of it is read.
    for (int i = 0; i < received.size(); ++i) {
        if (received.at(i).type == GetKktInfo)
            details = i;
    }
    ASSERT_GE(details, 1);
    EXPECT_EQ(received.at(details - 1).type, SetSubscribe);
    EXPECT_EQ(received.at(details).data.value("plant_number").toString(),
              QStringLiteral("0000000000000001"));
}

TEST_F(ConnectorLink, SubscriptionSetIsSentOnChangeOnly)
{
    connectDriver();
    // Of these five calls three send something: switching OpenShift on, then CashierChange on and
    // off. The repeat changes nothing, and EncryptData is no kind one can subscribe to.
    connector->setSubscribe(OpenShift, true);
    connector->setSubscribe(OpenShift, true);
    connector->setSubscribe(EncryptData, true);
    connector->setSubscribe(CashierChange, true);
    connector->setSubscribe(CashierChange, false);
    roundTrip();

    const QList<DriverMessage> sent = receivedOfType(SetSubscribe);
    ASSERT_EQ(sent.size(), 3);
    // The whole set of nine flags goes out at a change, not the changed flag alone. After
    // CashierChange is on and off again, the third message therefore equals the first.
    QJsonObject want = SubscriptionFlags().toJson();
    want.insert("shiftOpen", true);
    EXPECT_EQ(sent.at(0).data, want);
    EXPECT_EQ(sent.at(2).data, want);
    EXPECT_EQ(sent.at(0).data.size(), 9);
    EXPECT_TRUE(logs.contains(Logger::Debug, QStringLiteral("subscribe not change:  1")));
    EXPECT_TRUE(logs.contains(Logger::Error, QStringLiteral("subscribe WRONG:  9")));
}

TEST_F(ConnectorLink, EveryPermissionDecisionIsForwarded)
{
    connectDriver();
    // The last two decisions are the same and both must arrive. Unlike subscriptions, a repeated
    // decision is sent again, as it may answer another request.
    for (bool success : {false, true, false, false}) {
        ImcPermission permission;
        permission.set_success(success);
        permission.set_reason(success ? "ok" : "code not valid");
        connector->setImcPermission(permission);
    }
    roundTrip();
    const QList<DriverMessage> sent = receivedOfType(SetPermission);
    ASSERT_EQ(sent.size(), 4);
    EXPECT_EQ(sent.at(0).data,
              QJsonObject({{"isPermission", false}, {"reason", "code not valid"}}));
    EXPECT_EQ(sent.at(1).data, QJsonObject({{"isPermission", true}, {"reason", "ok"}}));
    EXPECT_EQ(sent.at(3).data.value("isPermission"), QJsonValue(false));
}

TEST_F(ConnectorLink, EncryptionAndDecryptionRoundTrip)
{
    connectDriver();
    QString cipher;
    ASSERT_TRUE(connector->encryptData(cipherRequest("YWI=", dkkt_tspiot::TRUSTED), cipher));
    EXPECT_EQ(cipher, DriverSimulator::encrypt(QStringLiteral("YWI=")));

    struct Case
    {
        dkkt_tspiot::ProtocolType protocol;
        const char *extra;
        const char *want;
    };
    // The extra data counts only with TRUSTED and when it is not empty: "Yw==" then turns "YWI="
    // into "YWJj". The other three cases give the decrypted text back as it was.
    const Case cases[] = {
        {dkkt_tspiot::TRUSTED, "Yw==", "YWJj"},
        {dkkt_tspiot::TRUSTED, "", "YWI="},
        {dkkt_tspiot::TRUSTED, nullptr, "YWI="},
        {dkkt_tspiot::CONTROLLED, "Yw==", "YWI="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(no extra data)");
        QString plain;
        ASSERT_TRUE(connector->decryptData(cipherRequest(cipher.toStdString(), c.protocol, c.extra),
                                           plain));
        EXPECT_EQ(plain, QString::fromLatin1(c.want));
    }
    roundTrip();
    const QList<DriverMessage> sent = receivedOfType(EncryptData);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.at(0).data, QJsonObject({{"data", "YWI="}, {"type", 1}}));
    // The first decryption had extra data, yet its request holds the cipher text alone. The join
    // is the connector's work and the driver does not see the extra text.
    EXPECT_EQ(receivedOfType(DecryptData).value(0).data, QJsonObject({{"data", cipher}}));
}

TEST_F(ConnectorLink, CipherFailures)
{
    connectDriver();
    QString out = QStringLiteral("untouched");

    sim.clearReceived();
    // Refused before anything is sent, which the count at the end confirms: the one recorded
    // encryption is the later one for "abc".
    EXPECT_FALSE(connector->encryptData(cipherRequest("", dkkt_tspiot::CONTROLLED), out));
    EXPECT_TRUE(logs.contains(Logger::Error, QStringLiteral(" encryptData failed: empty input")));

    // A driver error is the answer to a decryption it cannot do.
    EXPECT_FALSE(connector->decryptData(cipherRequest("not ours", dkkt_tspiot::CONTROLLED), out));

    // An answer whose buffer is no text fails the request.
    sim.setBeforeAnswerHook([this](const DriverMessage &request) {
        if (request.type == EncryptData)
            sim.simulator()->sendRaw(wire(EncryptData, {{"buffer", 5}}));
    });
    EXPECT_FALSE(connector->encryptData(cipherRequest("abc", dkkt_tspiot::CONTROLLED), out));
    // None of the three failures may write to the caller's string.
    EXPECT_EQ(out, QStringLiteral("untouched"));
    roundTrip();
    EXPECT_TRUE(receivedOfType(EncryptData).size() == 1);
}

TEST_F(ConnectorLink, CipherTextsNeverReachTheLog)
{
    connectDriver();
    const std::string secret = "TopSecretPlainText";
    // Both forms are searched for, since a log could show the text as given or in its encoded
    // form.
    const QString secretB64 = QString::fromLatin1(QByteArray(secret.data()).toBase64());

    QString cipher;
    ASSERT_TRUE(connector->encryptData(cipherRequest(secret, dkkt_tspiot::CONTROLLED), cipher));
    QString plain;
    ASSERT_TRUE(connector->decryptData(cipherRequest(cipher.toStdString(), dkkt_tspiot::CONTROLLED),
                                       plain));
    EXPECT_EQ(plain.toStdString(), secret);

    // Through the Base64 join, including a decrypted text that is no Base64 at all.
    ASSERT_TRUE(connector->encryptData(
        cipherRequest(secretB64.toStdString(), dkkt_tspiot::CONTROLLED), cipher));
    ASSERT_TRUE(connector->decryptData(
        cipherRequest(cipher.toStdString(), dkkt_tspiot::TRUSTED, "Yw=="), plain));
    ASSERT_TRUE(connector->encryptData(cipherRequest("!!" + secret + "!!", dkkt_tspiot::CONTROLLED),
                                       cipher));
    ASSERT_TRUE(connector->decryptData(
        cipherRequest(cipher.toStdString(), dkkt_tspiot::TRUSTED, "Yw=="), plain));

    // Late, malformed and envelope-less cipher traffic goes through the intake's logs.
    const QByteArray qsecret = QByteArray::fromStdString(secret);
    // None of these three lines answers a waiting request. One is complete, one has no sender and
    // one is not valid JSON, so each takes another way through the intake.
    sim.sendRaw(wire(DecryptData, {{"buffer", QString::fromLatin1(qsecret)}}));
    sim.sendRaw("{\"type\":10,\"data\":{\"buffer\":\"" + qsecret + "\"}}\n");
    sim.sendRaw("{\"sender\":\"x\",\"type\":10,\"data\":{\"buffer\":\"" + qsecret + "\"} junk\n");
    // The malformed line was sent last, so once its error is logged the two before it have been
    // handled as well.
    ASSERT_TRUE(waitUntil([&] { return logs.count(QStringLiteral(" JSON parse error:")) == 1; }));

    const QStringList lines = logs.lines();
    EXPECT_FALSE(lines.isEmpty());
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
        EXPECT_FALSE(line.contains(secretB64)) << line.toStdString();
    }
    EXPECT_TRUE(logs.contains(Logger::Debug, QStringLiteral("DecryptData message, data: 0")));
}

// An error that arrives while a request waits fails that request (an error event and an error
// answer look the same); should the request's own answer come after it, the error was an event
// and is passed on then. An error that arrives after a request gave up is an event. Either way
// the next request gets its own answer.
TEST_F(ConnectorLink, AnErrorIsPassedOnOnceItProvesToBeAnEvent)
{
    const QByteArray paperOut = wire(ErrorType, {{"errorCode", 4}, {"errorMessage", "paper out"}});
    for (const bool errorWhileWaiting : {true, false}) {
        SCOPED_TRACE(errorWhileWaiting ? "error while A waits" : "error after A timed out");
        connectDriver({}, {5000, 1000, 1000});
        sim.setAnswersHeld(true);
        DriverSimulator *driver = sim.simulator();
        // Stays empty in the second round; disconnecting an empty connection does nothing.
        QMetaObject::Connection sendError;
        if (errorWhileWaiting) {
            sendError = QObject::connect(
                driver, &DriverSimulator::messageReceived, driver,
                [driver, paperOut](const DriverMessage &request) {
                    if (request.type == EncryptData)
                        driver->sendRaw(paperOut);
                },
                Qt::DirectConnection);
        }
        QString out;
        EXPECT_FALSE(
            connector->encryptData(cipherRequest("Zmlyc3Q=", dkkt_tspiot::CONTROLLED), out));
        QObject::disconnect(sendError);
        EXPECT_EQ(connector->owedAnswerCount(), 1);
        sim.setAnswersHeld(false);

        if (errorWhileWaiting) {
            // At this point the error could still be the answer, so nothing may be passed on yet.
            EXPECT_EQ(spy->count(), 0);
            // A's own answer: the error was the register's, not A's.
            sim.releaseHeldAnswers();
            ASSERT_TRUE(waitUntil([&] { return connector->owedAnswerCount() == 0; }));
            EXPECT_TRUE(
                logs.contains(Logger::Warning, QStringLiteral("was an event: passed on late")));
        } else {
            sim.sendRaw(paperOut);
        }
        ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
        EXPECT_EQ(spy->at(0).at(0).value<MessageType>(), ErrorType);
        EXPECT_EQ(spy->at(0).at(1).toJsonObject().value("errorCode").toInt(), 4);

        ASSERT_TRUE(
            connector->encryptData(cipherRequest("c2Vjb25k", dkkt_tspiot::CONTROLLED), out));
        EXPECT_EQ(out, DriverSimulator::encrypt(QStringLiteral("c2Vjb25k")));
        roundTrip();
        // The second request's exchange must not bring the same error out again.
        EXPECT_EQ(spy->count(), 1);
        connector.reset();
        logs.clear();
    }
}

// Renewing the connection because an answer is owed is no change of reachability, and what the
// old connection carried reaches the intake first.
TEST_F(ConnectorLink, ARenewalKeepsReachabilityAndTheEventsAlreadySent)
{
    connectDriver({}, {5000, 1000, 1000});
    // Starts after the first connect, so it sees changes made by the renewal and not the initial
    // one.
    QSignalSpy reachability(connector.get(), &MeroDriverConnector::driverReachableChanged);
    sim.setAnswersHeld(true);
    QString out;
    EXPECT_FALSE(connector->encryptData(cipherRequest("Zmlyc3Q=", dkkt_tspiot::CONTROLLED), out));
    // The held answer is not released, so it is still owed when the second request goes out. That
    // is what makes the connector renew the connection.
    sim.setAnswersHeld(false);
    // Sent while nobody reads: it waits on the old connection.
    sim.sendEvent(CashierChange, {{"name", "Before"}});

    ASSERT_TRUE(connector->encryptData(cipherRequest("c2Vjb25k", dkkt_tspiot::CONTROLLED), out));
    EXPECT_TRUE(logs.contains(Logger::Info, QStringLiteral(" Reconnecting:")));
    // The renewal succeeds within the request, so listeners must not hear of the driver going and
    // coming back.
    EXPECT_EQ(reachability.count(), 0);
    EXPECT_TRUE(connector->driverReachable());
    ASSERT_TRUE(waitUntil([&] { return spy->count() == 1; }));
    EXPECT_EQ(spy->at(0).at(1).toJsonObject().value("name").toString(), QStringLiteral("Before"));
}

// A renewal that finds the driver gone takes the path of a drop: soon a retry, no list.
TEST_F(ConnectorLink, ARenewalThatCannotConnectIsADrop)
{
    // The one-second timeouts keep the failing calls short, and 100 ms is the first retry that the
    // drop must lead to.
    connectDriver({60000, 60000, 30000, 100}, {1000, 1000, 1000});
    QSignalSpy reachability(connector.get(), &MeroDriverConnector::driverReachableChanged);
    sim.setAnswersHeld(true);
    QString out;
    EXPECT_FALSE(connector->encryptData(cipherRequest("Zmlyc3Q=", dkkt_tspiot::CONTROLLED), out));
    sim.setAnswersHeld(false);
    const quint16 port = sim.port();
    // The driver goes away while an answer is owed, so the next request has to renew the
    // connection and cannot.
    sim.restart(600000);

    EXPECT_FALSE(connector->encryptData(cipherRequest("c2Vjb25k", dkkt_tspiot::CONTROLLED), out));
    EXPECT_FALSE(connector->driverReachable());
    // Exactly one change is reported, to unreachable, although the request and the lost connection
    // both meet the same outage.
    ASSERT_EQ(reachability.count(), 1);
    EXPECT_FALSE(reachability.at(0).at(0).toBool());
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
    EXPECT_EQ(connector->pollInterval(), 100);

    ASSERT_TRUE(sim.start(port));
    EXPECT_TRUE(waitUntil([&] { return connector->getDevicesSafe().size() == 2; }));
}

// After a long outage the next attempt may be far off; a request connects at once instead.
TEST_F(ConnectorLink, EveryRequestConnectsAtOnceWhenTheLinkIsDown)
{
    struct Request
    {
        const char *name;
        std::function<bool(MeroDriverConnector &)> call;
        // The type the driver must see once the request has connected by itself.
        MessageType sent;
    };
    const std::vector<Request> requests = {
        {"EncryptData",
         [](MeroDriverConnector &c) {
             QString out;
             return c.encryptData(cipherRequest("Zmlyc3Q=", dkkt_tspiot::CONTROLLED), out);
         },
         EncryptData},
        {"DecryptData",
         [](MeroDriverConnector &c) {
             QString out;
             const QString cipher = DriverSimulator::encrypt(QStringLiteral("Zmlyc3Q="));
             return c.decryptData(cipherRequest(cipher.toStdString(), dkkt_tspiot::CONTROLLED),
                                  out);
         },
         DecryptData},
        {"SetImcPermission",
         [](MeroDriverConnector &c) {
             ImcPermission permission;
             permission.set_success(true);
             return c.setImcPermission(permission);
         },
         SetPermission},
        {"Connect", [](MeroDriverConnector &c) { return c.connectToEcr("0000000000000002"); },
         ConnectPrinter},
        {"GetEcrInfo",
         [](MeroDriverConnector &c) {
             EcrInfo info;
             return c.getKktInfo(info);
         },
         GetKktInfo},
    };
    for (const Request &request : requests) {
        SCOPED_TRACE(request.name);
        // Attempts far apart, as after an outage longer than the cap.
        connectDriver({600000, 600000, 600000, 600000});
        const quint16 port = sim.port();
        sim.restart(600000);
        // The connector notices the loss while it serves events. Waiting for that makes the call
        // below start with the link known to be down.
        ASSERT_TRUE(waitUntil([&] { return !connector->driverReachable(); }));
        // While it is away the request fails at once, as a failure.
        EXPECT_FALSE(request.call(*connector));

        ASSERT_TRUE(sim.start(port));
        // Clears what earlier rounds left, so the count of 1 refers to this request.
        sim.clearReceived();
        EXPECT_TRUE(request.call(*connector));
        EXPECT_TRUE(connector->driverReachable());
        // The stand-in records a request once it has answered it.
        EXPECT_TRUE(waitUntil([&] { return receivedOfType(request.sent).size() == 1; }));
        connector.reset();
    }
}

// The driver's register selection lives with its connection: a restarted driver is told the
// selection again, and with the driver away nothing is claimed.
TEST_F(ConnectorLink, TheSelectionIsMadeAgainOnANewConnection)
{
    connectDriver({60000, 60000, 30000, 100});
    ASSERT_TRUE(connector->connectToEcr("0000000000000002"));
    const quint16 port = sim.port();

    sim.restart(600000);
    ASSERT_TRUE(waitUntil([&] { return !connector->driverReachable(); }));
    // The serial is the one selected before the outage. Answering from memory would give true, so
    // the shortcut for the current register must not apply here.
    EXPECT_FALSE(connector->connectToEcr("0000000000000002")) << "no driver, no selection";

    ASSERT_TRUE(sim.start(port));
    ASSERT_TRUE(waitUntil([&] { return connector->getDevicesSafe().size() == 2; }));
    // No test call selected it again: the connector did so itself after reconnecting.
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000002"));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "0000000000000002");

    // A driver that no longer knows the register: the selection is forgotten.
    QJsonArray one = DriverSimulator::defaultRegisters();
    // Index 1 is the register ending in 2, the one selected. It has to be missing when the
    // connector comes back after the disconnect.
    one.removeAt(1);
    sim.setRegisters(one);
    sim.disconnectClient();
    ASSERT_TRUE(waitUntil([&] { return connector->getDevicesSafe().size() == 1; }));
    EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
}

// The register's details: every failure says why, and never gives the details of before.
TEST_F(ConnectorLink, DetailsFailuresSayWhyAndGiveNothingStale)
{
    connectDriver({}, {5000, 1000, 1000});
    ASSERT_TRUE(connector->connectToEcr("0000000000000001"));
    EcrInfo info;
    // One successful read first, so that there are earlier details which a later failure could
    // wrongly hand out.
    ASSERT_TRUE(connector->getKktInfo(info));
    ASSERT_EQ(info.ecr_serial(), "0000000000000001");

    struct Case
    {
        const char *name;
        // Sets up the failure and returns an object whose end undoes it, so that one case does not
        // reach into the next.
        std::function<std::shared_ptr<void>()> arrange;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"an answer without the details",
         [&] { return sim.answerInstead({GetKktInfo}, wire(GetKktInfo, {})); },
         "The driver's answer holds no register details"},
        {"a refusal",
         [&] {
             return sim.answerInstead(
                 {GetKktInfo},
                 wire(ErrorType, {{"errorCode", 2}, {"errorMessage", "No register"}}));
         },
         "The driver refused: 2 No register"},
        {"no answer",
         [&] {
             sim.setAnswersHeld(true);
             // A shared pointer runs its deleter even for a null pointer, which makes it a plain
             // guard: the hold ends with the round.
             return std::shared_ptr<void>(nullptr, [&](void *) { sim.setAnswersHeld(false); });
         },
         "The driver did not answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<void> arranged = c.arrange();
        EcrInfo left;
        // The marker shows that a failure leaves the caller's structure as it was, neither emptied
        // nor filled with the details read above.
        left.set_ecr_serial("untouched");
        QString why;
        EXPECT_FALSE(connector->getKktInfo(left, &why));
        EXPECT_EQ(why, QString::fromLatin1(c.why));
        EXPECT_EQ(left.ecr_serial(), "untouched");
    }
}
