// The nine event streams: switching the driver's subscriptions, the message of each event kind,
// several subscribers, a terminal that stops reading, and shutdown.
#include "server_fixture.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <map>

using namespace servertest;
using google::protobuf::Empty;

namespace {

// Log lines carry names in double quotes, so the expected text must have them too: OpenShift
// becomes "OpenShift" with the quotes included.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The service words the opening of an OpenShift stream differently from the rest, which give the
// numeric value of the kind instead of its name. The two leading spaces belong to the compared
// text.
QString entryLine(MessageType kind)
{
    return kind == OpenShift ? QStringLiteral("subscribe OpenShift")
                             : QStringLiteral("  for event: %1").arg(static_cast<int>(kind));
}

QString closeLine(MessageType kind)
{
    return QStringLiteral(" close:  ") + quoted(messageTypeName(kind));
}

// What the stand-in sends to make the connector report an event of the kind.
MessageType driverEventFor(MessageType kind)
{
    // The driver has no permission request of its own: an opened shift brings one.
    return kind == PermissionRequests ? OpenShift : kind;
}

// Adds a readable form of the recorded subscription signals to the shared fixture. Tests compare
// the whole list, so a repeated or misplaced switch shows up as well as a missing one.
class Streams : public ServiceTest
{
protected:
    // The sendSubscribe signals so far, as (kind, on) pairs.
    std::vector<std::pair<int, bool>> switches(const QSignalSpy &spy) const
    {
        // A spy holds one argument list per emission, in emission order. The enum is unpacked by
        // its own type and then turned into an int, so that opening and closing a CashierChange
        // stream gives {CashierChange, true}, {CashierChange, false}.
        std::vector<std::pair<int, bool>> result;
        for (const QList<QVariant> &args : spy)
            result.emplace_back(static_cast<int>(args.at(0).value<MessageType>()),
                                args.at(1).toBool());
        return result;
    }
};

TEST_F(Streams, EachStreamSwitchesItsKindOnAndOffAndCarriesItsEvents)
{
    startWithDriver();
    // Has to exist before the first stream opens, or the signal that switches the kind on would
    // not be recorded.
    QSignalSpy spy(service.get(), &TspiotServiceImpl::sendSubscribe);
    for (const MessageType kind : streamKinds()) {
        SCOPED_TRACE(messageTypeName(kind).toStdString());
        // Drops the signals of the previous kind, so the comparison at the end of the round sees
        // this kind's alone. The logs are not cleared; their lines name the kind, so a count of 1
        // still holds.
        spy.clear();
        std::unique_ptr<EventReader> reader = open(kind);
        ASSERT_TRUE(waitUntil([&] { return driverSubscribed(kind); }));
        EXPECT_EQ(logs.count(Logger::Info, Log::kServer, entryLine(kind)), 1);

        // For PermissionRequests this is OpenShift, while the reader waited on is still that of
        // PermissionRequests. That round therefore also checks that an opened shift reaches the
        // permission stream.
        const MessageType sent = driverEventFor(kind);
        sim.sendEvent(sent, DriverSimulator::sampleEventData(sent));
        ASSERT_TRUE(waitUntil([&] { return reader->count() == 1; }));

        reader->cancel();
        // Once the driver has been told, the stream must already be gone from the service's count,
        // so the next check does not wait. The closing log line may come later and gets a wait of
        // its own.
        ASSERT_TRUE(waitUntil([&] { return !driverSubscribed(kind); }));
        EXPECT_EQ(service->openStreamCount(kind), 0);
        EXPECT_TRUE(waitUntil(
            [&] { return logs.count(Logger::Info, Log::kServer, closeLine(kind)) == 1; }));
        // Exactly one switch on and then one switch off, with nothing repeated.
        EXPECT_EQ(switches(spy), (std::vector<std::pair<int, bool>>{{kind, true}, {kind, false}}));
        EXPECT_EQ(reader->count(), 1);
    }
}

// One event as it comes from the driver, with the message and log line it must lead to. An empty
// logLine means that no particular line is checked.
struct MappingCase
{
    const char *name;
    MessageType kind;
    QJsonObject data;
    std::shared_ptr<google::protobuf::Message> expected; // null: no stream gets anything
    QString logLine;                                     // a line the event must produce
};

// Builds an expected message in place. T cannot be deduced from a lambda, so callers name it, as
// in message<Error>(...).
template<typename T>
std::shared_ptr<google::protobuf::Message> message(std::function<void(T &)> fill)
{
    auto m = std::make_shared<T>();
    fill(*m);
    return m;
}

// An empty text here equals a field that was not set, since a proto3 string without presence is
// left out of the debug text that is compared.
dkkt_tspiot::Imc imc(const char *cis, const char *status)
{
    dkkt_tspiot::Imc code;
    code.set_cis(cis);
    code.set_ofd_status(status);
    return code;
}

// Covers well-formed data as well as missing keys and values of the wrong JSON type. A wrong type
// gives the field's default rather than dropping the event: a name of 5 leaves the cashier message
// empty, and an object under "data" gives an empty json_data.
std::vector<MappingCase> mappingCases()
{
    using dkkt_tspiot::CashierInfo;
    using dkkt_tspiot::Error;
    using dkkt_tspiot::ImcData;
    using dkkt_tspiot::ReceiptImcData;
    // The event data in these cases has no module, so "DKKT" is what the service itself puts in.
    // Code 5 and its text are likewise its own when the event has neither.
    const auto error = [](std::uint32_t code, const char *text) {
        return message<Error>([=](Error &e) {
            e.set_code(code);
            e.set_message(text);
            e.set_module("DKKT");
        });
    };
    const auto imcData = [](const char *json) {
        return message<ImcData>([=](ImcData &d) { d.set_json_data(json); });
    };
    // The numeric cases fix the conversion to uint32. A receipt_id of -1 becomes 4294967295, that
    // is 2^32 - 1; 1.5 is no whole number and gives 0; an errorCode of 4294967298 is 2^32 + 2 and
    // keeps 2.
    return {
        {"cashier", CashierChange,
         QJsonObject{{"name", QStringLiteral("Иванова А.П.")}, {"inn", "770112345678"}},
         message<CashierInfo>([](CashierInfo &c) {
             c.set_operator_name("Иванова А.П.");
             c.set_operator_vatin("770112345678");
         }),
         QStringLiteral("CashierChange sent:  \"Иванова А.П.\"")},
        {"cashier without texts", CashierChange, QJsonObject{{"name", 5}},
         std::make_shared<CashierInfo>(), QStringLiteral("CashierChange sent:  \"\"")},
        {"receipt skips what is no object", CloseReceiptWithKm,
         QJsonObject{{"receipt_id", 12},
                     {"ofd_status", "sent"},
                     {"imc", QJsonArray{QJsonObject{{"cis", "A1"}}, 3,
                                        QJsonObject{{"ofd_status", "accepted"}}}}},
         message<ReceiptImcData>([](ReceiptImcData &r) {
             // The array has three elements, but the number 3 is no object and is skipped, so the
             // message gets two codes. The log line counts the array as it came and says 3.
             r.set_receipt_id(12);
             r.set_ofd_status("sent");
             *r.add_imc() = imc("A1", "");
             *r.add_imc() = imc("", "accepted");
         }),
         QStringLiteral("CloseReceiptWithKm sent, receipt_id:  12 , imc count:  3")},
        {"receipt with a negative id and no array", CloseReceiptWithKm,
         QJsonObject{{"receipt_id", -1}, {"imc", "none"}},
         message<ReceiptImcData>([](ReceiptImcData &r) { r.set_receipt_id(4294967295u); }),
         QStringLiteral("CloseReceiptWithKm sent, receipt_id:  4294967295 , imc count:  0")},
        {"receipt with a fractional id", CloseReceiptWithKm, QJsonObject{{"receipt_id", 1.5}},
         std::make_shared<ReceiptImcData>(), QString()},
        {"notice", IsmNoticeData,
         QJsonObject{{"notice_id", 42}, {"issue_date", "2024-05-01"}, {"send_date", "2024-05-02"}},
         message<dkkt_tspiot::IsmNoticeData>([](dkkt_tspiot::IsmNoticeData &n) {
             n.set_notice_id(42);
             n.set_issue_date("2024-05-01");
             n.set_send_date("2024-05-02");
         }),
         QStringLiteral("IsmNoticeData sent, notice_id:  42")},
        {"register error by default", ErrorType, QJsonObject(), error(5, "Ошибка ККТ"), QString()},
        {"register error", ErrorType,
         QJsonObject{{"errorCode", 7}, {"errorMessage", QStringLiteral("Нет бумаги")}},
         error(7, "Нет бумаги"), QString()},
        {"register error code keeps its low 32 bits", ErrorType,
         QJsonObject{{"errorCode", 4294967298.0}}, error(2, "Ошибка ККТ"), QString()},
        {"local check", CheckCodeMarkInFn, QJsonObject{{"data", "{\"a\":1}"}}, imcData("{\"a\":1}"),
         QStringLiteral("ImcData sent, size:  7")},
        {"online check with an object for a text", CheckCodeMarkInOism,
         QJsonObject{{"data", QJsonObject{{"a", 1}}}}, imcData(""),
         QStringLiteral("ImcData sent, size:  0")},
        {"local check without data", CheckCodeMarkInFn, QJsonObject(), imcData(""), QString()},
        {"shift opened", OpenShift, QJsonObject(), std::make_shared<Empty>(),
         QStringLiteral("Event final end  \"OpenShift\"")},
        {"shift closed", CloseShift, QJsonObject(), std::make_shared<Empty>(),
         QStringLiteral("Event final  \"CloseShift\"")},
        {"permission request", PermissionRequests, QJsonObject(), std::make_shared<Empty>(),
         QString()},
        {"no stream for subscription answers", SetSubscribe, QJsonObject(), nullptr,
         QStringLiteral("Unknown or unhandled message type:  7")},
    };
}

TEST_F(Streams, EveryEventKindBecomesItsStreamMessage)
{
    // Works without a connector: events are handed straight to the service's slot, so this test is
    // about the conversion and the delivery, not the driver link.
    startServer(nullptr);
    // All streams are open before the first event. A message that lands on the stream of another
    // kind is then caught by the comparison at the end.
    std::map<MessageType, std::unique_ptr<EventReader>> readers;
    for (const MessageType kind : streamKinds())
        readers[kind] = open(kind);

    // Collected per kind in sending order. A kind that has no case gets an empty list in the final
    // loop, which then demands that its stream stayed silent.
    std::map<MessageType, std::vector<std::string>> expected;
    int total = 0;
    for (const MappingCase &c : mappingCases()) {
        SCOPED_TRACE(c.name);
        // Lines of an earlier case of the same kind would otherwise satisfy the checks below.
        logs.clear();
        service->onMeroEventReceived(c.kind, c.data);
        const QString name = quoted(messageTypeName(c.kind));
        // Both framing lines are expected even for a kind that has no stream, such as
        // SetSubscribe.
        EXPECT_TRUE(logs.has(Logger::Info, QStringLiteral("Event received:  ") + name));
        EXPECT_TRUE(logs.has(Logger::Info, QStringLiteral("Event received end  ") + name));
        if (!c.logLine.isEmpty()) {
            // An event without a stream is reported as an error, the others as information, so the
            // level depends on the expected message.
            EXPECT_TRUE(logs.has(c.expected ? Logger::Info : Logger::Error, c.logLine))
                << logs.lines().join(QLatin1Char('\n')).toStdString();
        }
        // Needed before readers is indexed: there is no reader for such a kind, and operator[]
        // would insert a null pointer that is then used.
        if (!c.expected)
            continue;
        expected[c.kind].push_back(c.expected->DebugString());
        ++total;
        // Waits for the running count of this kind, not for 1, because several cases share a
        // stream: the second cashier case waits for two messages.
        ASSERT_TRUE(readers[c.kind]->waitForCount(static_cast<int>(expected[c.kind].size())));
    }
    for (const auto &entry : readers) {
        SCOPED_TRACE(messageTypeName(entry.first).toStdString());
        EXPECT_EQ(entry.second->messages(), expected[entry.first]);
    }
}

TEST_F(Streams, EveryOpenStreamOfAKindIsServedAndTheKindStaysOnUntilTheLastLeaves)
{
    startWithDriver();
    // Made before either stream opens, so it sees how many times the two of them switch the kind.
    QSignalSpy spy(service.get(), &TspiotServiceImpl::sendSubscribe);
    const auto cashier = [](const char *name) { return QJsonObject{{"name", name}}; };

    // Nothing is kept for a terminal that subscribes later.
    service->onMeroEventReceived(CashierChange, cashier("before"));

    std::unique_ptr<EventReader> first = open(CashierChange);
    std::unique_ptr<EventReader> second = open(CashierChange);
    ASSERT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }));
    sim.sendEvent(CashierChange, cashier("both"));
    ASSERT_TRUE(waitUntil([&] { return first->count() == 1 && second->count() == 1; }));

    first->cancel();
    // The second event goes out after the service has dropped the first stream, so the first
    // reader's count at the end can be exact.
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CashierChange) == 1; }));
    sim.sendEvent(CashierChange, cashier("second only"));
    ASSERT_TRUE(waitUntil([&] { return second->count() == 2; }));
    EXPECT_TRUE(driverSubscribed(CashierChange));
    // Neither the second subscriber nor the departure of the first has caused a signal: the kind
    // is switched by the first to come and the last to go.
    EXPECT_EQ(switches(spy), (std::vector<std::pair<int, bool>>{{CashierChange, true}}));

    second->cancel();
    ASSERT_TRUE(waitUntil([&] { return !driverSubscribed(CashierChange); }));
    EXPECT_EQ(switches(spy),
              (std::vector<std::pair<int, bool>>{{CashierChange, true}, {CashierChange, false}}));
    EXPECT_EQ(first->count(), 1);
    const std::vector<std::string> seen = second->messages();
    // The size is settled before the elements are read. With "both" in first place it also shows
    // that the event sent before subscribing was not delivered late.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen.at(0).find("both"), std::string::npos);
    EXPECT_NE(seen.at(1).find("second only"), std::string::npos);
}

TEST_F(Streams, AStalledTerminalLosesItsStreamAndNothingElseWaits)
{
    startWithDriver();
    // A short queue brings the overflow within few events; the number also appears in the expected
    // log line below.
    service->setStreamQueueLimit(8);
    // Longer than the test: the stalled terminal reads again before its write is cut short.
    service->setStalledWriteGrace(std::chrono::minutes(5));
    // Both streams are of one kind and get the same events. They differ in the second argument,
    // which is true for the one that stays stalled until resume().
    std::unique_ptr<EventReader> reader = open(CheckCodeMarkInFn, false, false);
    std::unique_ptr<EventReader> stalled = open(CheckCodeMarkInFn, true, false);

    // Large events fill the stalled terminal's transport windows quickly; after that its queue
    // fills and overflows. The reader takes each event before the next comes.
    const QString overflowLine = QStringLiteral(
        "Stream queue overflow, closing a stream of \"CheckCodeMarkInFn\" with 8 events waiting");
    // 64 KiB per event, with the running number in front to keep them distinct. The limit of 5000
    // events bounds the loop at about 312 MiB if no overflow ever comes.
    const QString filler(64 * 1024, QLatin1Char('x'));
    int sent = 0;
    while (!logs.has(Logger::Warning, overflowLine) && sent < 5000) {
        service->onMeroEventReceived(CheckCodeMarkInFn,
                                     QJsonObject{{"data", QString::number(sent) + filler}});
        ++sent;
        // Keeps the reader's own queue from filling. The overflow line names the kind but not the
        // stream, so without this wait it could be the reader that was closed.
        ASSERT_TRUE(reader->waitForCount(sent));
    }
    ASSERT_TRUE(logs.has(Logger::Warning, overflowLine)) << sent << " events sent";
    // Goes into the test report and is not checked, as the number depends on how much the
    // transport takes in before writes block.
    RecordProperty("events_until_overflow", sent);

    // Requests still go through while the stalled terminal holds its handler.
    const Answer<dkkt_tspiot::EcrList> listed =
        call<dkkt_tspiot::EcrList>([](Stub *s, grpc::ClientContext *c, dkkt_tspiot::EcrList *r) {
            return s->GetConnectedEcrList(c, Empty(), r);
        });
    EXPECT_TRUE(listed.status.ok());
    EXPECT_EQ(listed.reply.list_size(), 2);

    // Sent after the overflow, so it can reach the reading subscriber alone.
    service->onMeroEventReceived(CheckCodeMarkInFn, QJsonObject{{"data", "after"}});
    ++sent;
    EXPECT_TRUE(reader->waitForCount(sent));

    // Once it reads again, the stalled terminal gets what was already on its way, then the end.
    stalled->resume();
    const grpc::Status status = stalled->finish();
    // The pending write completes within the five minutes of grace once the terminal reads, so the
    // service can still end the stream with its own status. The next test shows the other outcome,
    // CANCELLED.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    // Fewer than were sent: events that did not fit are lost to this stream. The exact number is
    // left open because it depends on the transport.
    EXPECT_LT(stalled->count(), sent);
    // One line although another event followed the overflow: a stream being closed is no longer
    // fed and does not report again.
    EXPECT_EQ(logs.count(Logger::Warning, Log::kServer, overflowLine), 1);
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CheckCodeMarkInFn) == 1; }));
    EXPECT_TRUE(driverSubscribed(CheckCodeMarkInFn));

    // And it may subscribe again.
    std::unique_ptr<EventReader> again = open(CheckCodeMarkInFn);
    // Two streams are open now, so this event counts for the old reader too and sent goes up with
    // it.
    service->onMeroEventReceived(CheckCodeMarkInFn, QJsonObject{{"data", "again"}});
    ++sent;
    ASSERT_TRUE(again->waitForCount(1));
    EXPECT_TRUE(reader->waitForCount(sent));
    EXPECT_EQ(reader->count(), sent);
}

// A terminal that never reads, behind a small receive window: the write under way never
// completes, and the end of its stream must not wait for it.
TEST_F(Streams, ATerminalThatNeverReadsIsLetGoSoonAfterItsOverflow)
{
    startWithDriver();
    // Twice the batch of 8 that flood sends between waits, so a reader that has caught up cannot
    // overflow.
    service->setStreamQueueLimit(16);
    // A short grace for the stalled write, and a wide margin to see it taken.
    service->setStalledWriteGrace(std::chrono::milliseconds(200));
    // Bandwidth probing would let gRPC enlarge the receive window by itself. With it off and a
    // small lookahead, the window stays small and the service's write blocks early. The settings
    // belong to a channel, hence a separate stub.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    const std::unique_ptr<Stub> silentStub = dkkt_tspiot::TSPIOTService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(serverPort),
                                  grpc::InsecureChannelCredentials(), arguments));
    // The context must outlive the reader that uses it. Members are destroyed in reverse order, so
    // the reader, declared last, goes first.
    struct Silent
    {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientReader<dkkt_tspiot::CashierInfo>> reader;
    };
    const auto openSilent = [&] {
        auto silent = std::make_unique<Silent>();
        // Set before the call starts. It bounds the drain in statusOf if the service should not
        // end the stream.
        silent->context.set_deadline(callDeadline());
        silent->reader =
            silentStub->SubscribeToCashierRegistrationEvents(&silent->context, Empty());
        return silent;
    };
    // What the terminal sees once it reads again: what was already on its way, then the end.
    const auto statusOf = [](Silent &silent) {
        dkkt_tspiot::CashierInfo message;
        while (silent.reader->Read(&message)) {
        }
        return silent.reader->Finish();
    };
    const QString overflowLine = QStringLiteral(
        "Stream queue overflow, closing a stream of \"CashierChange\" with 16 events waiting");
    const QString filler(1024, QLatin1Char('x'));
    int sent = 0;
    // Sends events until a stream overflows; the reader, if any, takes each batch first.
    const auto flood = [&](EventReader *reader) {
        // The test floods twice and the log keeps the earlier line, so the loop waits for one more
        // than there were at the start: from 0 to 1, then from 1 to 2.
        const int overflows = logs.count(Logger::Warning, Log::kServer, overflowLine);
        while (logs.count(Logger::Warning, Log::kServer, overflowLine) == overflows &&
               sent < 20000) {
            // Fewer at a time than a queue holds, so that a reader never falls behind.
            for (int i = 0; i < 8; ++i, ++sent)
                service->onMeroEventReceived(CashierChange,
                                             QJsonObject{{"name", QString::number(sent) + filler}});
            if (reader) {
                ASSERT_TRUE(reader->waitForCount(sent));
            }
        }
        // Tells an overflow from giving up at the limit. sent is not reset between the two floods,
        // so they share the 20000.
        ASSERT_LT(sent, 20000);
    };

    // Beside a reading subscriber of the same kind.
    std::unique_ptr<EventReader> reader = open(CashierChange, false, false);
    const std::unique_ptr<Silent> silent = openSilent();
    // The silent call returns before the service has necessarily registered its stream, and events
    // sent earlier would pass it by.
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CashierChange) == 2; }));
    flood(reader.get());
    // The limit is far above the 200 ms of grace. The silent terminal has read nothing up to here,
    // so the stream can go away only because the service cuts the write.
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CashierChange) == 1; }, 10000));
    service->onMeroEventReceived(CashierChange, QJsonObject{{"name", "after"}});
    ++sent;
    ASSERT_TRUE(reader->waitForCount(sent));
    EXPECT_EQ(reader->count(), sent);
    // The write was cut off with the call, so the terminal sees CANCELLED instead of the
    // RESOURCE_EXHAUSTED that a completed write allows.
    EXPECT_EQ(statusOf(*silent).error_code(), grpc::StatusCode::CANCELLED);

    // Alone: its kind is switched off at the driver as it goes.
    reader->cancel();
    // The kind must be off before the next stream opens, or the wait below could be met by the old
    // subscription.
    ASSERT_TRUE(waitUntil([&] { return !driverSubscribed(CashierChange); }));
    const std::unique_ptr<Silent> alone = openSilent();
    ASSERT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }));
    flood(nullptr);
    // The terminal still has not read anything: statusOf comes afterwards. The driver is thus
    // released without any help from the client.
    EXPECT_TRUE(waitUntil([&] { return !driverSubscribed(CashierChange); }, 10000));
    EXPECT_EQ(service->openStreamCount(CashierChange), 0);
    EXPECT_EQ(statusOf(*alone).error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(Streams, ARestartedDriverIsSubscribedAgainAndFeedsTheOpenStream)
{
    startWithDriver();
    std::unique_ptr<EventReader> reader = open(CashierChange);
    ASSERT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }));

    // The driver stops and a new one starts on the same port; nobody calls the service.
    sim.restart(200);
    // Checked right after the restart, so that the next wait can only be met by a new subscription
    // and not by the old one.
    ASSERT_FALSE(driverSubscribed(CashierChange));
    ASSERT_TRUE(waitUntil([&] { return driverSubscribed(CashierChange); }, 3000));
    sim.sendEvent(CashierChange, DriverSimulator::sampleEventData(CashierChange));
    // The same reader gets the event: its stream stayed open while the driver was away.
    ASSERT_TRUE(waitUntil([&] { return reader->count() == 1; }));
}

TEST_F(Streams, ShutdownEndsEveryOpenStreamAtOnce)
{
    // No connector is needed, since ending the streams is the service's own work.
    startServer(nullptr);
    std::vector<std::unique_ptr<EventReader>> readers;
    for (const MessageType kind : streamKinds())
        readers.push_back(open(kind));

    service->shutdown();
    service->shutdown(); // a second call changes nothing
    for (const std::unique_ptr<EventReader> &reader : readers)
        EXPECT_EQ(reader->finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    // Each client has its final status by now, and the service must have let go of the streams as
    // well.
    for (const MessageType kind : streamKinds())
        EXPECT_EQ(service->openStreamCount(kind), 0);

    // A stream opened afterwards is refused at once.
    std::unique_ptr<EventReader> late = openStream(stub.get(), CashierChange);
    EXPECT_EQ(late->finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

} // namespace
