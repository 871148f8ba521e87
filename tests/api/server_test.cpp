// The six requests of the terminal API, through a real channel, with and without a driver.
#include "server_fixture.h"

#include <QSignalSpy>

#include <future>

using namespace servertest;
using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EcrList;
using dkkt_tspiot::EncryptedData;
using dkkt_tspiot::ImcPermission;
using google::protobuf::Empty;

namespace {

const char kSerial1[] = "0000000000000001";
// The same text is expected in the log for a list and in the error of Connect and GetEcrInfo, so a
// changed wording shows in both places.
const char kNoConnector[] = "MeroDriverConnector is not initialized or invalid";

EcrInfo serialRequest(const std::string &serial)
{
    EcrInfo request;
    request.set_ecr_serial(serial);
    return request;
}

// Used for success as well: Connect answers with an Error message whose code 0 and text
// "Connected" mean that it worked.
void expectError(const dkkt_tspiot::Error &error, std::uint32_t code, const std::string &message)
{
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.module(), "DKKT");
}

// Wraps each request so that a test gets its status and reply together. The connector lives in the
// test's own thread, so a request that needs it can finish only while this thread serves events;
// waitingList makes use of that by not serving them.
class Requests : public ServiceTest
{
protected:
    Answer<EcrList> list()
    {
        return call<EcrList>([](Stub *s, grpc::ClientContext *c, EcrList *r) {
            return s->GetConnectedEcrList(c, Empty(), r);
        });
    }
    Answer<dkkt_tspiot::Error> connect(const std::string &serial)
    {
        return call<dkkt_tspiot::Error>(
            [serial](Stub *s, grpc::ClientContext *c, dkkt_tspiot::Error *r) {
                return s->Connect(c, serialRequest(serial), r);
            });
    }
    Answer<EcrInfo> info()
    {
        return call<EcrInfo>([](Stub *s, grpc::ClientContext *c, EcrInfo *r) {
            return s->GetEcrInfo(c, Empty(), r);
        });
    }
    // The reply is Empty, so the status is the one place where a failure can show.
    Answer<Empty> permit(const ImcPermission &permission)
    {
        return call<Empty>([permission](Stub *s, grpc::ClientContext *c, Empty *r) {
            return s->SetImcPermission(c, permission, r);
        });
    }
    Answer<EncryptedData> encrypt(const EncryptedData &request)
    {
        return call<EncryptedData>([request](Stub *s, grpc::ClientContext *c, EncryptedData *r) {
            return s->EncryptData(c, request, r);
        });
    }
    Answer<EncryptedData> decrypt(const EncryptedData &request)
    {
        return call<EncryptedData>([request](Stub *s, grpc::ClientContext *c, EncryptedData *r) {
            return s->DecryptData(c, request, r);
        });
    }

    // A GetConnectedEcrList from another thread, once the service says it waits for this
    // thread, which serves nothing meanwhile.
    std::future<grpc::Status> waitingList(grpc::ClientContext *context)
    {
        // The context stays in use by the other thread after this returns. Callers declare it
        // before the future, whose destructor waits for that thread, so the context is destroyed
        // last.
        context->set_deadline(callDeadline());
        // launch::async forces a thread of its own. A deferred call would not start until get(),
        // and the wait below would run out.
        auto done = std::async(std::launch::async, [this, context] {
            EcrList reply;
            return stub->GetConnectedEcrList(context, Empty(), &reply);
        });
        const QString waiting = QStringLiteral("Waiting for the connector's thread");
        const QDeadlineTimer deadline(10000);
        // Yields without processing Qt events on purpose. Serving them here would run the
        // request's work and leave nothing waiting.
        while (logs.count(Logger::Trace, Log::kServer, waiting) == 0 && !deadline.hasExpired())
            std::this_thread::yield();
        EXPECT_EQ(logs.count(Logger::Trace, Log::kServer, waiting), 1);
        return done;
    }

    int sentOfType(MessageType type) const
    {
        int n = 0;
        for (const DriverMessage &message : sim.received())
            n += message.type == type ? 1 : 0;
        return n;
    }
};

TEST_F(Requests, WithoutConnectorEachRequestAnswersOnItsOwn)
{
    startServer(nullptr);

    const Answer<EcrList> listed = list();
    EXPECT_TRUE(listed.status.ok());
    EXPECT_EQ(listed.reply.list_size(), 0);
    // Requests differ in how they report the missing connector: a list is empty and OK with this
    // line in the log, while Connect and GetEcrInfo put the text into their reply.
    EXPECT_EQ(logs.count(Logger::Error, Log::kServer, QLatin1String(kNoConnector)), 1);

    const Answer<dkkt_tspiot::Error> connected = connect(kSerial1);
    EXPECT_TRUE(connected.status.ok());
    expectError(connected.reply, 1, kNoConnector);

    const Answer<EcrInfo> details = info();
    EXPECT_TRUE(details.status.ok());
    expectError(details.reply.error(), 1, kNoConnector);
    EXPECT_TRUE(details.reply.ecr_serial().empty());

    // A decision is accepted when there is no connector at all. With a connector whose driver is
    // away the same request ends UNAVAILABLE.
    EXPECT_TRUE(permit(ImcPermission()).status.ok());

    for (const bool encrypting : {true, false}) {
        const EncryptedData request = cipherRequest("YWI=", dkkt_tspiot::CONTROLLED);
        const Answer<EncryptedData> answer = encrypting ? encrypt(request) : decrypt(request);
        EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_EQ(answer.status.error_message(), "Connector not initialized");
        EXPECT_EQ(answer.reply.ByteSizeLong(), 0u); // a failed call carries no reply
    }
    // One line for each direction of the cipher. The wording lacks the "is" of kNoConnector, so
    // the errors of the other requests are not counted.
    EXPECT_EQ(logs.lines().filter(QStringLiteral("MeroDriverConnector not initialized")).size(), 2);
}

TEST_F(Requests, ListGivesTheDriversRegistersAndLogsThreeLinesEach)
{
    startWithDriver();
    // Leaves out what the start-up wrote, so that the lines collected below come from this one
    // request.
    logs.clear();

    const Answer<EcrList> listed = list();
    ASSERT_TRUE(listed.status.ok());
    const QVector<EcrInfo> devices = connector->getDevicesSafe();
    ASSERT_EQ(listed.reply.list_size(), 2);
    ASSERT_EQ(devices.size(), 2);

    // One line with empty text comes first, then three per register: with two registers that makes
    // 1 + 2 * 3 = 7 lines, in the order of the list.
    QStringList expected = {QString()};
    for (int i = 0; i < devices.size(); ++i) {
        // Comparing the serialized form covers all fields at once, including those that a new
        // version of the message might add.
        EXPECT_EQ(listed.reply.list(i).SerializeAsString(), devices.at(i).SerializeAsString());
        EXPECT_FALSE(devices.at(i).ecr_serial().empty());
        expected << QStringLiteral(" ecr_serial:  \"%1\"")
                        .arg(QString::fromStdString(devices.at(i).ecr_serial()))
                 << QStringLiteral(" ecr_fw_version:  \"%1\"")
                        .arg(QString::fromStdString(devices.at(i).ecr_fw_version()))
                 << QStringLiteral("ecr.DebugString:  ") +
                        QString::fromStdString(devices.at(i).DebugString());
    }
    QStringList written;
    // A recorded line has the parts level, category, function and text, split by "|". Taking
    // section 3 to the end keeps a text whole even if it contains that sign itself.
    for (const QString &line : logs.lines()) {
        if (line.startsWith(QStringLiteral("Info|[Server_gprc]|")) &&
            line.section(QLatin1Char('|'), 2, 2).contains(QStringLiteral("GetConnectedEcrList")))
            written << line.section(QLatin1Char('|'), 3);
    }
    EXPECT_EQ(written, expected);
}

TEST_F(Requests, ConnectAnswersAndSkipsTheDriverForTheCurrentRegister)
{
    startWithDriver();

    // Nothing is current yet, so an empty serial is the current one.
    expectError(connect("").reply, 0, "Connected");
    // The answer came from the service's own knowledge of the current register; the driver was not
    // asked.
    EXPECT_EQ(sentOfType(ConnectPrinter), 0);

    const Answer<dkkt_tspiot::Error> first = connect(kSerial1);
    ASSERT_TRUE(first.status.ok());
    expectError(first.reply, 0, "Connected");
    EXPECT_EQ(sim.currentSerial(), QLatin1String(kSerial1));
    EXPECT_EQ(sentOfType(ConnectPrinter), 1);

    // Same serial as before, so the count of ConnectPrinter messages stays at 1.
    expectError(connect(kSerial1).reply, 0, "Connected");
    EXPECT_EQ(sentOfType(ConnectPrinter), 1);

    const Answer<dkkt_tspiot::Error> unknown = connect("9999");
    ASSERT_TRUE(unknown.status.ok());
    expectError(unknown.reply, 1, "Failed connect to 9999");
    // A failed attempt leaves the earlier selection in place.
    EXPECT_EQ(sim.currentSerial(), QLatin1String(kSerial1));
}

// With the driver away nothing is claimed: each request says it failed, and each tries to
// reach the driver first, so one that is back serves at once.
TEST_F(Requests, WithTheDriverAwayEachRequestSaysSo)
{
    startWithDriver();
    expectError(connect(kSerial1).reply, 0, "Connected");
    // Remembered so that the driver can come back on the port the connector already knows.
    const quint16 port = sim.port();
    // Ten minutes is longer than the test runs, so the driver stays away until start() is called
    // below.
    sim.restart(10 * 60 * 1000);
    ASSERT_TRUE(waitUntil([&] { return !connector->driverReachable(); }));

    expectError(connect(kSerial1).reply, 1, std::string("Failed connect to ") + kSerial1);
    const Answer<EcrInfo> details = info();
    // GetEcrInfo has an error field and keeps the call itself OK. SetImcPermission has no such
    // field and must use the status.
    ASSERT_TRUE(details.status.ok());
    EXPECT_EQ(details.reply.error().message(), "The driver is not reachable");
    EXPECT_TRUE(details.reply.ecr_serial().empty());
    const Answer<Empty> decision = permit(ImcPermission());
    EXPECT_EQ(decision.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(decision.status.error_message(),
              "The decision was not delivered: the driver is not reachable");

    ASSERT_TRUE(sim.start(port));
    // Called without waiting for a reconnection first, so the request itself has to bring the link
    // back.
    EXPECT_TRUE(permit(ImcPermission()).status.ok());
    EXPECT_TRUE(waitUntil([&] { return sentOfType(SetPermission) == 1; }));
    // The restarted driver was given the selection again.
    expectError(connect(kSerial1).reply, 0, "Connected");
    EXPECT_EQ(sim.currentSerial(), QLatin1String(kSerial1));
}

TEST_F(Requests, EcrInfoIsTheCurrentRegistersOrAnErrorThatSaysWhy)
{
    startWithDriver();
    ASSERT_EQ(connect(kSerial1).reply.code(), 0u);

    const Answer<EcrInfo> details = info();
    ASSERT_TRUE(details.status.ok());
    EXPECT_EQ(details.reply.ecr_serial(), kSerial1);
    // The reply is the connector's latest stored information, field for field.
    EXPECT_EQ(details.reply.SerializeAsString(), connector->lastKktInfoCopy().SerializeAsString());

    // Still OK, as callers expect, but with the error filled in and nothing of before.
    sim.setAnswersEnabled(false);
    // The driver is still connected but silent, which gives another text than a driver that cannot
    // be reached. The empty serial shows that the stored information from the first call is not
    // passed off as current.
    const Answer<EcrInfo> silent = info();
    ASSERT_TRUE(silent.status.ok());
    ASSERT_TRUE(silent.reply.has_error());
    EXPECT_EQ(silent.reply.error().code(), 1u);
    EXPECT_EQ(silent.reply.error().message(), "The driver did not answer");
    EXPECT_EQ(silent.reply.error().module(), "DKKT");
    EXPECT_TRUE(silent.reply.ecr_serial().empty());
}

TEST_F(Requests, PermissionDecisionsReachTheDriver)
{
    startWithDriver();
    for (const bool allowed : {true, false}) {
        ImcPermission permission;
        permission.set_success(allowed);
        // The refusal carries Cyrillic text, so the check of the reason below also covers its way
        // through UTF-8 and back.
        permission.set_reason(allowed ? "ok" : "Код не найден");
        ASSERT_TRUE(permit(permission).status.ok());
    }
    ASSERT_TRUE(waitUntil([&] { return sentOfType(SetPermission) == 2; }));
    QList<DriverMessage> decisions;
    for (const DriverMessage &message : sim.received()) {
        if (message.type == SetPermission)
            decisions.append(message);
    }
    EXPECT_EQ(decisions.at(0).data.value("isPermission").toBool(), true);
    EXPECT_EQ(decisions.at(1).data.value("isPermission").toBool(), false);
    EXPECT_EQ(decisions.at(1).data.value("reason").toString(), QStringLiteral("Код не найден"));
}

TEST_F(Requests, CipherRepliesEchoProtocolAndExtraDataOnlyWhenPresent)
{
    startWithDriver();
    // A null extra leaves the field out, while "" sets it to an empty text. The reply has to
    // preserve that difference.
    struct Case
    {
        dkkt_tspiot::ProtocolType protocol;
        const char *extra;
    };
    const Case cases[] = {
        {dkkt_tspiot::CONTROLLED, nullptr},
        {dkkt_tspiot::TRUSTED, nullptr},
        {dkkt_tspiot::CONTROLLED, ""},
        {dkkt_tspiot::TRUSTED, "ZXh0cmE="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra ? c.extra : "(absent)");
        const Answer<EncryptedData> sealed = encrypt(cipherRequest("YWI=", c.protocol, c.extra));
        ASSERT_TRUE(sealed.status.ok()) << sealed.status.error_message();
        EXPECT_EQ(sealed.reply.data(),
                  DriverSimulator::encrypt(QStringLiteral("YWI=")).toStdString());
        EXPECT_EQ(sealed.reply.protocol_type(), c.protocol);
        // Both checks are needed: extra_data() gives an empty text for an absent field too, so the
        // value alone cannot tell the two cases apart.
        EXPECT_EQ(sealed.reply.has_extra_data(), c.extra != nullptr);
        EXPECT_EQ(sealed.reply.extra_data(), c.extra ? c.extra : "");

        // Takes the encrypted text from the reply above, so the two calls together must give back
        // the original "YWI=".
        const Answer<EncryptedData> opened =
            decrypt(cipherRequest(sealed.reply.data(), dkkt_tspiot::CONTROLLED, c.extra));
        ASSERT_TRUE(opened.status.ok()) << opened.status.error_message();
        EXPECT_EQ(opened.reply.data(), "YWI=");
        EXPECT_EQ(opened.reply.has_extra_data(), c.extra != nullptr);
    }
}

TEST_F(Requests, FailedCipherEndsInternalWithItsText)
{
    startWithDriver();
    logs.clear();

    // The connector refuses an empty text; the driver refuses what it did not encrypt.
    const Answer<EncryptedData> sealed = encrypt(cipherRequest("", dkkt_tspiot::CONTROLLED));
    EXPECT_EQ(sealed.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(sealed.status.error_message(), "Encryption failed");
    // The client gets the status and its text but no message body; the error message checked
    // further down exists in the log only.
    EXPECT_EQ(sealed.reply.ByteSizeLong(), 0u);

    const Answer<EncryptedData> opened = decrypt(cipherRequest("not ours", dkkt_tspiot::TRUSTED));
    EXPECT_EQ(opened.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(opened.status.error_message(), "DecryptData failed");

    EXPECT_EQ(logs.count(Logger::Info, Log::kServer, QStringLiteral(" failed")), 2);
    // Reused for both texts, which works because each round sets the same three fields anew. The
    // code is 2 here, where a failed Connect uses 1.
    dkkt_tspiot::EncryptedData reply;
    for (const char *text : {"Encryption failed", "DecryptData failed"}) {
        reply.mutable_error()->set_code(2);
        reply.mutable_error()->set_message(text);
        reply.mutable_error()->set_module("DKKT");
        EXPECT_TRUE(logs.has(Logger::Error, QString::fromStdString(reply.DebugString()))) << text;
    }
}

TEST_F(Requests, CipherTextsAreLoggedAsSizesOnly)
{
    startWithDriver();
    logs.clear();
    const std::string secret = "c2CfzmC0KZJaIIik"; // 16 bytes
    const Answer<EncryptedData> sealed =
        encrypt(cipherRequest(secret, dkkt_tspiot::TRUSTED, "ZXh0cmE="));
    ASSERT_TRUE(sealed.status.ok());
    const Answer<EncryptedData> opened =
        decrypt(cipherRequest(sealed.reply.data(), dkkt_tspiot::CONTROLLED));
    ASSERT_TRUE(opened.status.ok());
    ASSERT_EQ(opened.reply.data(), secret);

    // Looks for the plain text, the encrypted text and the extra data across all recorded lines,
    // whatever their level or category.
    for (const std::string &hidden : {secret, sealed.reply.data(), std::string("ZXh0cmE=")})
        EXPECT_FALSE(logs.anyContains(QString::fromStdString(hidden))) << hidden;

    // The request as it should appear in the log: the same message with each text replaced by its
    // length. "ZXh0cmE=" has 8 characters, so it shows as <8 bytes>, while the protocol type stays
    // readable.
    EncryptedData shown = cipherRequest("<16 bytes>", dkkt_tspiot::TRUSTED, "<8 bytes>");
    EXPECT_TRUE(logs.has(Logger::Info, QString::fromStdString(shown.DebugString())));
    EXPECT_EQ(logs.count(Logger::Info, Log::kServer, QStringLiteral(" success")), 2);
}

TEST_F(Requests, RequestsWaitingForTheConnectorAreReleasedByShutdown)
{
    startWithDriver();
    // This thread, the connector's, serves nothing while the request waits.
    grpc::ClientContext context;
    std::future<grpc::Status> done = waitingList(&context);

    service->shutdown();
    // The request ends although this thread has served no events since it began to wait, so
    // shutdown() itself must have released it.
    EXPECT_EQ(done.get().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(logs.count(Logger::Warning, Log::kServer,
                         QStringLiteral("Request released: Service is stopping")),
              1);

    // The work handed over is dropped, not done late, and later requests are refused at once.
    const int listsBefore = sentOfType(GetKktInfoList);
    // Refused before any work is handed to this thread; otherwise it would count towards the lists
    // below.
    EXPECT_EQ(list().status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(connect(kSerial1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
    // Gives work that is still queued for this thread its chance to run. The unchanged count then
    // shows that none of it reached the driver.
    QCoreApplication::processEvents();
    EXPECT_EQ(sentOfType(GetKktInfoList), listsBefore);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

TEST_F(Requests, ARequestCancelledWhileWaitingEndsAtOnceAndItsWorkNeverRuns)
{
    startWithDriver();
    const int listsBefore = sentOfType(GetKktInfoList);
    grpc::ClientContext context;
    std::future<grpc::Status> done = waitingList(&context);

    context.TryCancel();
    // Ended while the connector's thread is still busy elsewhere.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get().error_code(), grpc::StatusCode::CANCELLED);
    // Without serving this thread: the cancel must win before the work could run.
    const QString cancelled = QStringLiteral("Request cancelled by the client");
    const QDeadlineTimer deadline(10000);
    // The client can see CANCELLED before the service has noticed it, so the service's own line is
    // awaited separately. Processing events before that line could still let the work run.
    while (logs.count(Logger::Warning, Log::kServer, cancelled) == 0 && !deadline.hasExpired())
        std::this_thread::yield();
    EXPECT_EQ(logs.count(Logger::Warning, Log::kServer, cancelled), 1);

    QCoreApplication::processEvents();
    EXPECT_EQ(sentOfType(GetKktInfoList), listsBefore);
    // The service serves on.
    const Answer<EcrList> next = list();
    ASSERT_TRUE(next.status.ok());
    EXPECT_EQ(next.reply.list_size(), 2);
}

TEST(TspiotServiceImplObject, AnswersToBothNamesAndLogsItsLife)
{
    LogRecorder logs;
    {
        // The inner block ends the service's life before the last check, as the line looked for
        // there is written by the destructor.
        TspiotServiceImpl service(nullptr, nullptr);
        // qt_metacast gives null for a name the object does not answer to, so both its own class
        // name and that of the gRPC service must be known to it.
        EXPECT_NE(service.qt_metacast("TspiotServiceImpl"), nullptr);
        EXPECT_NE(service.qt_metacast("dkkt_tspiot::TSPIOTService::Service"), nullptr);
        service.run();
        // run() writes a single line with empty text, even without a connector.
        EXPECT_EQ(logs.count(Logger::Info, Log::kServer, QString()), 1);
    }
    EXPECT_EQ(logs.count(Logger::Info, Log::kCore, QStringLiteral("~TspiotServiceImpl()")), 1);
}

} // namespace
