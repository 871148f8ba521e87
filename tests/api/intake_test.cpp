// The intake's limits through a real channel: requests waiting for the connector's thread and
// the bytes they hold, open streams per kind, and the events queued across all streams.
#include "server_fixture.h"

#include <QJsonObject>

#include <future>
#include <limits>

using namespace servertest;
using dkkt_tspiot::EncryptedData;
using google::protobuf::Empty;

namespace {

const QString kTooManyWaiting = QStringLiteral("Too many requests waiting for the driver");
const QString kTooManyHeldBytes = QStringLiteral("Too much request data waiting for the driver");

// Polls, without serving this thread's event loop (the connector's thread, whose work would
// end the waiting requests), until the condition holds or ten seconds have passed.
bool holdsSoon(const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Intake : public ServiceTest
{
protected:
    // A unary call made on a thread of its own.
    struct Pending
    {
        grpc::ClientContext context;
        std::future<grpc::Status> status;

        bool ended() const
        {
            return status.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
    };

    // A request of each kind that waits for the connector's thread.
    struct Request
    {
        enum Kind { List, Encrypt, Connect, Permit } kind = List;
        std::string text; // the cipher text, serial or reason

        static Request encrypt(std::size_t bytes) { return {Encrypt, std::string(bytes, 'A')}; }
        // What the service counts against its budget while the request waits: gRPC's request
        // and the copy handed to the connector's thread.
        std::size_t heldBytes() const
        {
            switch (kind) {
            case Encrypt:
                return 2 * cipherRequest(text, dkkt_tspiot::CONTROLLED).ByteSizeLong();
            case Connect: {
                dkkt_tspiot::EcrInfo request;
                request.set_ecr_serial(text);
                return request.ByteSizeLong() + text.size();
            }
            case Permit: {
                dkkt_tspiot::ImcPermission request;
                request.set_reason(text);
                return 2 * request.ByteSizeLong();
            }
            case List:
                break;
            }
            return 0;
        }
        const char *method() const
        {
            static const char *const names[] = {"::GetConnectedEcrList(", "::EncryptData(",
                                                "::Connect(", "::SetImcPermission("};
            return names[kind];
        }
    };

    std::unique_ptr<Pending> start(const Request &request)
    {
        auto pending = std::make_unique<Pending>();
        pending->context.set_deadline(callDeadline());
        grpc::ClientContext *const context = &pending->context;
        Stub *const s = stub.get();
        pending->status = std::async(std::launch::async, [s, context, request] {
            switch (request.kind) {
            case Request::Encrypt: {
                EncryptedData reply;
                return s->EncryptData(context, cipherRequest(request.text, dkkt_tspiot::CONTROLLED),
                                      &reply);
            }
            case Request::Connect: {
                dkkt_tspiot::EcrInfo serial;
                serial.set_ecr_serial(request.text);
                dkkt_tspiot::Error reply;
                return s->Connect(context, serial, &reply);
            }
            case Request::Permit: {
                dkkt_tspiot::ImcPermission permission;
                permission.set_reason(request.text);
                Empty reply;
                return s->SetImcPermission(context, permission, &reply);
            }
            case Request::List:
                break;
            }
            dkkt_tspiot::EcrList reply;
            return s->GetConnectedEcrList(context, Empty(), &reply);
        });
        return pending;
    }

    int sentOfType(MessageType type) const
    {
        int n = 0;
        for (const DriverMessage &message : sim.received())
            n += message.type == type ? 1 : 0;
        return n;
    }
};

// The connector's thread (this one) serves nothing while the requests pile up, as when the
// driver holds its answers; a request beyond the cap ends at once, the others are answered once
// the thread is free again.
TEST_F(Intake, RequestsBeyondTheWaitingCountOrBytesAreRefusedAtOnce)
{
    const Request text = Request::encrypt(4096);
    const Request serial{Request::Connect, std::string(4096, '7')};
    const Request reason{Request::Permit, std::string(4096, 'r')};
    const Request list;
    struct Step
    {
        Request request;
        const QString *refusal; // null: it waits
    };
    struct Case
    {
        const char *name;
        std::size_t maxWaiting;
        std::size_t maxHeldBytes;
        std::vector<Step> steps;
    };
    const std::size_t plenty = std::numeric_limits<std::size_t>::max();
    const Case cases[] = {
        {"count",
         3,
         plenty,
         {{list, nullptr},
          {text, nullptr},
          {list, nullptr},
          {list, &kTooManyWaiting},
          {text, &kTooManyWaiting}}},
        {"bytes",
         10,
         2 * text.heldBytes() + 1,
         {{text, nullptr}, {text, nullptr}, {text, &kTooManyHeldBytes}, {list, nullptr}}},
        {"a text alone over the bytes", 10, text.heldBytes() - 1, {{text, &kTooManyHeldBytes}}},
        // Every kind counts what it holds, not only the cipher texts.
        {"serials and reasons",
         10,
         serial.heldBytes() + reason.heldBytes() + 1,
         {{serial, nullptr},
          {reason, nullptr},
          {serial, &kTooManyHeldBytes},
          {reason, &kTooManyHeldBytes},
          {list, nullptr}}},
    };
    startWithDriver();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service->setMaxWaitingRequests(c.maxWaiting);
        service->setMaxHeldRequestBytes(c.maxHeldBytes);
        logs.clear();
        std::vector<std::unique_ptr<Pending>> waiting;
        std::size_t heldBytes = 0;
        for (const Step &step : c.steps) {
            std::unique_ptr<Pending> call = start(step.request);
            if (step.refusal) {
                ASSERT_TRUE(holdsSoon([&] { return call->ended(); }));
                const grpc::Status status = call->status.get();
                EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
                EXPECT_EQ(QString::fromStdString(status.error_message()), *step.refusal);
                EXPECT_EQ(logs.count(Logger::Warning, Log::kServer,
                                     QString::fromLatin1(step.request.method()),
                                     QStringLiteral("Request refused: ") + *step.refusal),
                          1);
                logs.clear();
                continue;
            }
            heldBytes += step.request.heldBytes();
            const int count = static_cast<int>(waiting.size()) + 1;
            ASSERT_TRUE(holdsSoon([&] {
                return service->waitingRequestCount() == count &&
                       service->heldRequestBytes() == heldBytes;
            }));
            waiting.push_back(std::move(call));
        }
        for (const std::unique_ptr<Pending> &call : waiting)
            EXPECT_FALSE(call->ended());

        // Free again: each waiting request is served.
        ASSERT_TRUE(waitUntil([&] {
            for (const std::unique_ptr<Pending> &call : waiting) {
                if (!call->ended())
                    return false;
            }
            return true;
        }));
        for (const std::unique_ptr<Pending> &call : waiting)
            EXPECT_TRUE(call->status.get().ok());
        EXPECT_EQ(service->waitingRequestCount(), 0);
        EXPECT_EQ(service->heldRequestBytes(), 0u);
    }
}

// The copy handed over for the connector's thread goes when the call ends, not when that thread
// comes to it.
TEST_F(Intake, ACancelledOrReleasedRequestFreesItsTextAtOnce)
{
    struct Case
    {
        const char *name;
        std::function<void(Pending &)> end;
        grpc::StatusCode code;
    };
    const Case cases[] = {
        {"cancel", [](Pending &call) { call.context.TryCancel(); }, grpc::StatusCode::CANCELLED},
        {"stop", [this](Pending &) { service->shutdown(); }, grpc::StatusCode::UNAVAILABLE},
    };
    const Request text = Request::encrypt(1 << 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startWithDriver();
        const int encryptsBefore = sentOfType(EncryptData);
        std::unique_ptr<Pending> call = start(text);
        ASSERT_TRUE(holdsSoon([&] { return service->heldRequestBytes() == text.heldBytes(); }));

        c.end(*call);
        EXPECT_TRUE(holdsSoon([&] {
            return service->heldRequestBytes() == 0 && service->waitingRequestCount() == 0;
        }));
        ASSERT_TRUE(holdsSoon([&] { return call->ended(); }));
        EXPECT_EQ(call->status.get().error_code(), c.code);

        QCoreApplication::processEvents();
        EXPECT_EQ(sentOfType(EncryptData), encryptsBefore);
        stopServer();
    }
}

TEST_F(Intake, StreamsBeyondTheirKindsCapAreRefusedAtOnce)
{
    startServer(nullptr);
    service->setMaxStreamsPerKind(2);
    std::unique_ptr<EventReader> first = open(CashierChange);
    std::unique_ptr<EventReader> second = open(CashierChange);

    std::unique_ptr<EventReader> third = openStream(stub.get(), CashierChange);
    ASSERT_TRUE(waitUntil([&] { return third->ended(); }));
    const grpc::Status status = third->finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Too many open streams of this kind");
    EXPECT_EQ(logs.count(Logger::Warning, Log::kServer,
                         QStringLiteral("SubscribeToCashierRegistrationEvents"),
                         QStringLiteral("Stream refused: Too many open streams of this kind")),
              1);
    EXPECT_EQ(service->openStreamCount(CashierChange), 2);

    // The cap is the kind's own, and a place that comes free is taken again.
    std::unique_ptr<EventReader> otherKind = open(ErrorType);
    first->cancel();
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CashierChange) == 1; }));
    std::unique_ptr<EventReader> again = open(CashierChange);
    service->onMeroEventReceived(CashierChange, QJsonObject{{"name", "after"}});
    EXPECT_TRUE(again->waitForCount(1));
    EXPECT_TRUE(second->waitForCount(1));
}

// The budget is over the streams of every kind: a stalled terminal's queue grows with the
// events of its kind while a reading terminal of another kind takes each event as it comes, and
// the stalled one is the one ended.
TEST_F(Intake, TheQueuedEventsBudgetEndsTheStalledStreamAndNotTheReadingOne)
{
    startWithDriver();
    service->setQueuedEventBytesLimit(256 * 1024);
    // Longer than the test: the stalled terminal reads again before its write is cut short.
    service->setStalledWriteGrace(std::chrono::minutes(5));
    std::unique_ptr<EventReader> reader = open(ErrorType, false, false);
    std::unique_ptr<EventReader> stalled = open(CheckCodeMarkInFn, true, false);

    // Large events fill the stalled terminal's transport windows quickly; after that its queue
    // grows, far below a stream's own queue limit. Each kind's events are as large.
    const QString overBudget =
        QStringLiteral("Queued events over budget, closing a stream of \"CheckCodeMarkInFn\" with");
    const QString filler(64 * 1024, QLatin1Char('x'));
    int sent = 0;
    while (!logs.anyContains(overBudget) && sent < 2000) {
        service->onMeroEventReceived(CheckCodeMarkInFn, QJsonObject{{"data", filler}});
        service->onMeroEventReceived(ErrorType, QJsonObject{{"errorMessage", filler}});
        ++sent;
        ASSERT_TRUE(reader->waitForCount(sent));
    }
    ASSERT_TRUE(logs.anyContains(overBudget)) << sent << " events of each kind sent";

    // Once it reads again, the stalled terminal gets what was on its way, then the end.
    stalled->resume();
    EXPECT_EQ(stalled->finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    ASSERT_TRUE(waitUntil([&] { return service->openStreamCount(CheckCodeMarkInFn) == 0; }));
    service->onMeroEventReceived(ErrorType, QJsonObject{{"errorMessage", "after"}});
    ++sent;
    ASSERT_TRUE(reader->waitForCount(sent));
    EXPECT_EQ(reader->count(), sent);
    EXPECT_EQ(service->openStreamCount(ErrorType), 1);
}

} // namespace
