// What follows a driver's refusal, through a real channel with the stand-in driver: the answers
// on a new connection, the register's errors, Connect refused in its own answer, and events that
// arrive while a request waits.
#include "server_fixture.h"

#include <QJsonArray>

#include <future>

using namespace servertest;
using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EncryptedData;
using google::protobuf::Empty;

namespace {

const char kSerial1[] = "0000000000000001";
const char kSerial2[] = "0000000000000002";

class AfterARefusal : public ServiceTest
{
protected:
    // Short answer times: a request that is wrongly left waiting fails the test quickly.
    void start()
    {
        connector = std::make_unique<MeroDriverConnector>(
            nullptr, QString::fromLatin1(meroDriverHost_), sim.port(),
            MeroDriverConnector::PollIntervals{}, MeroDriverConnector::Timeouts{5000, 2000, 2000});
        startServer(connector.get());
    }

    Answer<dkkt_tspiot::Error> connect(const std::string &serial)
    {
        return call<dkkt_tspiot::Error>(
            [serial](Stub *s, grpc::ClientContext *c, dkkt_tspiot::Error *r) {
                EcrInfo request;
                request.set_ecr_serial(serial);
                return s->Connect(c, request, r);
            });
    }
    Answer<EcrInfo> info()
    {
        return call<EcrInfo>([](Stub *s, grpc::ClientContext *c, EcrInfo *r) {
            return s->GetEcrInfo(c, Empty(), r);
        });
    }
    Answer<EncryptedData> encrypt(const std::string &text)
    {
        return call<EncryptedData>([text](Stub *s, grpc::ClientContext *c, EncryptedData *r) {
            return s->EncryptData(c, cipherRequest(text, dkkt_tspiot::CONTROLLED), r);
        });
    }

    // The stand-in's registers without the second: it no longer knows it.
    void forgetSecondRegister()
    {
        QJsonArray one = DriverSimulator::defaultRegisters();
        one.removeAt(1);
        sim.setRegisters(one);
    }

    LogRecorder linkLogs{Log::kConnector};
};

QByteArray wire(MessageType type, const QJsonObject &data)
{
    return DriverMessage(type, data, DriverSimulator::kSender).toWire();
}

} // namespace

// A refused request leaves its typed answer owed, so the next request renews the connection;
// the driver has meanwhile forgotten the register selected, so the selection made again on the
// new connection is refused too. What that refusal owes must not swallow the next request's
// answer, and the driver's state afterwards is what the terminal was told.
TEST_F(AfterARefusal, ANewConnectionOwesNothingToTheNextRequest)
{
    struct Case
    {
        const char *name;
        bool keepRefusingDetails;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"Connect to the other register", false,
         [this] {
             const auto connected = connect(kSerial1);
             ASSERT_TRUE(connected.status.ok());
             EXPECT_EQ(connected.reply.code(), 0u) << connected.reply.message();
             EXPECT_EQ(connected.reply.message(), "Connected");
             EXPECT_EQ(sim.currentSerial(), QString::fromLatin1(kSerial1));
             EXPECT_EQ(connector->getCurrentSerialSafe(), kSerial1);
         }},
        {"GetEcrInfo refused again", true,
         [this] {
             const auto details = info();
             ASSERT_TRUE(details.status.ok());
             EXPECT_EQ(details.reply.error().message(), "The driver refused: 2 Refused");
             EXPECT_TRUE(sim.currentSerial().isEmpty());
             EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
         }},
        {"EncryptData", false,
         [this] {
             const auto encrypted = encrypt("aGVsbG8=");
             ASSERT_TRUE(encrypted.status.ok()) << encrypted.status.error_message();
             EXPECT_EQ(QString::fromStdString(encrypted.reply.data()),
                       DriverSimulator::encrypt(QStringLiteral("aGVsbG8=")));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.setRegisters(DriverSimulator::defaultRegisters());
        start();
        ASSERT_EQ(connect(kSerial2).reply.code(), 0u);

        sim.setRefused(GetKktInfo, true);
        EXPECT_EQ(info().reply.error().message(), "The driver refused: 2 Refused");
        sim.setRefused(GetKktInfo, c.keepRefusingDetails);
        forgetSecondRegister();

        c.check();
        sim.setRefused(GetKktInfo, false);
        stopServer();
    }
}

// An error the driver sends of its own accord reaches the error stream whatever a refused or
// timed-out request left owed; one that came while a request waited fails that request, and
// reaches the stream once the request's own answer shows it was an event.
TEST_F(AfterARefusal, NoErrorEventIsLost)
{
    const QJsonObject paperOut{{"errorCode", 7}, {"errorMessage", "paper out"}};
    struct Case
    {
        const char *name;
        // Makes the first encryption fail; false when it leaves the error to be sent after it.
        std::function<bool()> arrange;
        const char *logged; // a line that tells what happened, or null
    };
    const std::vector<Case> cases = {
        {"after a refused request",
         [this] {
             sim.setRefused(EncryptData, true);
             return false;
         },
         nullptr},
        {"after a request that timed out",
         [this] {
             sim.setAnswersHeld(true);
             return false;
         },
         nullptr},
        {"while a request waits, its own answer right after",
         [this, paperOut] {
             sim.setBeforeAnswerHook([this, paperOut](const DriverMessage &request) {
                 if (request.type == EncryptData)
                     sim.simulator()->sendEvent(ErrorType, paperOut);
             });
             return true;
         },
         "was an event: passed on late"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const std::unique_ptr<EventReader> errors = open(ErrorType);
        const bool errorSent = c.arrange();
        EXPECT_EQ(encrypt("Zmlyc3Q=").status.error_code(), grpc::StatusCode::INTERNAL);
        sim.setRefused(EncryptData, false);
        sim.setAnswersHeld(false);
        sim.setBeforeAnswerHook({});
        if (!errorSent)
            sim.sendEvent(ErrorType, paperOut);

        ASSERT_TRUE(waitUntil([&] { return errors->count() == 1; }))
            << "the register's error never reached the terminal";
        EXPECT_NE(errors->messages().at(0).find("paper out"), std::string::npos);
        if (c.logged)
            EXPECT_TRUE(linkLogs.anyContains(QString::fromLatin1(c.logged)));
        // The next request gets its own answer.
        const auto next = encrypt("c2Vjb25k");
        EXPECT_TRUE(next.status.ok()) << next.status.error_message();
        EXPECT_EQ(errors->count(), 1);
        stopServer();
        linkLogs.clear();
    }
}

// A driver may refuse a selection in the answer's own type: an error code, or a register other
// than the one asked for. Connect says so, with the driver's reason; the selection follows the
// driver's answer.
TEST_F(AfterARefusal, AConnectAnswerThatCarriesAnErrorIsAFailure)
{
    struct Case
    {
        const char *name;
        QJsonObject answer;
        std::string reply;
        const char *selected;
    };
    const std::string failed = std::string("Failed connect to ") + kSerial1 + ": ";
    const std::vector<Case> cases = {
        {"an error code and no register",
         {{"errorCode", 3}, {"errorMessage", "register busy"}, {"ecr_serial", ""}},
         failed + "register busy",
         ""},
        {"an error code and the register asked for",
         {{"errorCode", 3}, {"errorMessage", "register busy"}, {"ecr_serial", kSerial1}},
         failed + "register busy",
         kSerial1},
        {"another register",
         {{"errorCode", 0}, {"errorMessage", ""}, {"ecr_serial", kSerial2}},
         failed + "the driver selected \"" + kSerial2 + "\"",
         kSerial2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const std::shared_ptr<void> instead =
            sim.answerInstead({ConnectPrinter}, wire(ConnectPrinter, c.answer));
        const auto connected = connect(kSerial1);
        ASSERT_TRUE(connected.status.ok());
        EXPECT_EQ(connected.reply.code(), 1u);
        EXPECT_EQ(connected.reply.message(), c.reply);
        EXPECT_EQ(connector->getCurrentSerialSafe(), c.selected);
        EXPECT_TRUE(linkLogs.anyContains(QStringLiteral("Connect refused in the answer: code=")));
        stopServer();
        linkLogs.clear();
    }
}

// The stand-in's own busy register, and the selection made again on a new connection judged by
// the same rule.
TEST_F(AfterARefusal, TheSelectionMadeAgainIsJudgedAsAConnectIs)
{
    start();
    sim.setConnectError(3, QStringLiteral("register busy"));
    const auto busy = connect(kSerial1);
    EXPECT_EQ(busy.reply.code(), 1u);
    EXPECT_EQ(busy.reply.message(),
              std::string("Failed connect to ") + kSerial1 + ": register busy");
    EXPECT_TRUE(sim.currentSerial().isEmpty());

    sim.setConnectError(0);
    ASSERT_EQ(connect(kSerial2).reply.code(), 0u);
    // The driver answers the selection made again with an error, naming the register all the
    // same: no selection.
    const std::shared_ptr<void> instead = sim.answerInstead(
        {ConnectPrinter},
        wire(ConnectPrinter,
             {{"errorCode", 3}, {"errorMessage", "register busy"}, {"ecr_serial", kSerial2}}));
    sim.disconnectClient();
    ASSERT_TRUE(waitUntil([&] {
        return linkLogs.anyContains(QStringLiteral("The driver did not select the register again"));
    }));
    EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
}

// The driver's events reach the terminal while a request waits for a slow answer: here the
// driver answers only once the terminal holds the event it sent meanwhile.
TEST_F(AfterARefusal, EventsAreNotHeldBackByASlowAnswer)
{
    start();
    const std::unique_ptr<EventReader> cashiers = open(CashierChange);
    sim.setAnswersHeld(true);
    DriverSimulator *driver = sim.simulator();
    const QMetaObject::Connection sendEvent = QObject::connect(
        driver, &DriverSimulator::messageReceived, driver,
        [driver](const DriverMessage &request) {
            if (request.type == EncryptData)
                driver->sendEvent(CashierChange, {{"name", "Ivanova"}, {"inn", "770123456789"}});
        },
        Qt::DirectConnection);
    std::thread terminal([&] {
        if (cashiers->waitForCount(1, 5000))
            sim.releaseHeldAnswers();
    });
    const auto encrypted = encrypt("aGVsbG8=");
    terminal.join();
    QObject::disconnect(sendEvent);
    EXPECT_TRUE(encrypted.status.ok())
        << "the event did not reach the terminal while the request waited";
    ASSERT_EQ(cashiers->count(), 1);
    EXPECT_NE(cashiers->messages().at(0).find("Ivanova"), std::string::npos);
}
