// tspiot-cli's commands against an in-process stand-in of the service on an ephemeral port, and
// against a port where nothing listens.
#include "replyformat.h"
#include "stopsource.h"
#include "tspiotcli.h"

#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::Status;
using tspiotcli::ReplyFormat;
using tspiotcli::StopSource;
using tspiotcli::TspiotCli;

// Polls the condition every 5 ms for up to 10 seconds and returns false on timeout, so a hung call
// fails its test instead of blocking it. The condition runs on the calling thread while servers
// and watchers work on others, so whatever it reads has to be atomic or locked.
bool eventually(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        // The clock is looked at only after a failed check, so the condition is tried at least
        // once and one that already holds returns without a sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Text written from several threads, readable while they write.
class SharedText : public std::streambuf
{
public:
    // Hands out a copy made under the lock, so the caller can walk through it while writers go on
    // appending.
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    // No put area is ever set, so a character written singly ends up here. For an eof argument
    // there is nothing to store, and not_eof turns the result into a non-eof value, since
    // returning eof would tell the stream that the write failed.
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    // A block is appended under one lock, so a reader sees all of it or none. Blocks from separate
    // insertions can still interleave between threads.
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Answers from memory, records what it was asked, and keeps its streams open until cancelled
// after writing one event on some of them.
class StandInService final : public dkkt_tspiot::TSPIOTService::Service
{
public:
    // The two registers cover both shapes of a row: the first has every column but no error, the
    // second has an error but neither a registration number nor a shift state. The unset state
    // reads as the enum's default, which the list test expects as CLOSED.
    StandInService()
    {
        auto *first = registers.add_list();
        first->set_ecr_serial("0001");
        first->set_ecr_reg_number("000111");
        first->set_model_name("АТОЛ 30Ф");
        first->set_shift_state(dkkt_tspiot::OPENED);
        auto *second = registers.add_list();
        second->set_ecr_serial("0002");
        // The line break is deliberate input: the list test expects "Shtrih M", since a raw break
        // would split the row in two.
        second->set_model_name("Shtrih\nM");
        second->mutable_error()->set_code(3);
        second->mutable_error()->set_message("b c");
        second->mutable_error()->set_module("ККТ/ФН");
    }

    // Reads the registers without a lock, which holds as long as tests change them only while no
    // call is running.
    Status GetConnectedEcrList(ServerContext *, const Empty *, dkkt_tspiot::EcrList *reply) override
    {
        *reply = registers;
        return Status::OK;
    }
    // A refusal travels inside the reply while the RPC status stays OK, so the client has to look
    // at the code field. Serial "9999" gives code 1 and "Failed connect to 9999".
    Status Connect(ServerContext *, const dkkt_tspiot::EcrInfo *request,
                   dkkt_tspiot::Error *reply) override
    {
        const bool known = request->ecr_serial() == "0001";
        reply->set_code(known ? 0 : 1);
        reply->set_message(known ? "Connected" : "Failed connect to " + request->ecr_serial());
        reply->set_module("DKKT");
        return Status::OK;
    }
    // With holdInfo set the call never answers by itself: it stays in the loop until the client or
    // the server's shutdown cancels it. Otherwise it returns whatever the test put into info,
    // including an empty message.
    Status GetEcrInfo(ServerContext *context, const Empty *, dkkt_tspiot::EcrInfo *reply) override
    {
        if (holdInfo) {
            // Raised before the wait starts, so a test that sees it knows the call has reached the
            // service and can be interrupted midway.
            infoWaiting = true;
            while (!context->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Status::CANCELLED;
        }
        *reply = info;
        return Status::OK;
    }
    Status SetImcPermission(ServerContext *, const dkkt_tspiot::ImcPermission *request,
                            Empty *) override
    {
        // Handlers run on gRPC's threads while the test thread reads the value through
        // lastPermission(), hence the lock on both sides.
        std::lock_guard<std::mutex> lock(mutex);
        permission = *request;
        return Status::OK;
    }
    Status EncryptData(ServerContext *, const dkkt_tspiot::EncryptedData *request,
                       dkkt_tspiot::EncryptedData *reply) override
    {
        return crypt(*request, reply, "enc", "Encryption failed");
    }
    Status DecryptData(ServerContext *, const dkkt_tspiot::EncryptedData *request,
                       dkkt_tspiot::EncryptedData *reply) override
    {
        return crypt(*request, reply, "dec", "DecryptData failed");
    }

    Status SubscribeToEcrErrors(ServerContext *context, const Empty *,
                                grpc::ServerWriter<dkkt_tspiot::Error> *writer) override
    {
        dkkt_tspiot::Error error;
        error.set_code(5);
        error.set_message("Ошибка ККТ");
        error.set_module("DKKT");
        writer->Write(error);
        return hold(context);
    }
    Status SubscribeToShiftOpeningEvents(ServerContext *context, const Empty *,
                                         grpc::ServerWriter<Empty> *writer) override
    {
        // Empty has no fields, so the watch output for this event is the kind's name alone.
        writer->Write(Empty());
        return hold(context);
    }
    // Writes nothing. Of the nine subscriptions five are silent like this one and four send one
    // event, which is where the watch test's 9 open streams and 4 lines come from.
    Status SubscribeToShiftClosingEvents(ServerContext *context, const Empty *,
                                         grpc::ServerWriter<Empty> *) override
    {
        return hold(context);
    }
    Status SubscribeToImcPermissionRequests(ServerContext *context, const Empty *,
                                            grpc::ServerWriter<Empty> *) override
    {
        return hold(context);
    }
    Status
    SubscribeToImcLocalMethodsEvents(ServerContext *context, const Empty *,
                                     grpc::ServerWriter<dkkt_tspiot::ImcData> *writer) override
    {
        dkkt_tspiot::ImcData data;
        // Quotes and a raw line break inside the payload check that the watch output escapes them
        // and keeps the event on one line.
        data.set_json_data("{\"a\":\n1}");
        writer->Write(data);
        return hold(context);
    }
    Status SubscribeToImcOnlineMethodsEvents(ServerContext *context, const Empty *,
                                             grpc::ServerWriter<dkkt_tspiot::ImcData> *) override
    {
        return hold(context);
    }
    Status SubscribeToReceiptData(ServerContext *context, const Empty *,
                                  grpc::ServerWriter<dkkt_tspiot::ReceiptImcData> *) override
    {
        // Returns before hold(), so the stream ends at once with an error and is never counted in
        // openStreams.
        if (overflowReceipts)
            return Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "stream queue overflow");
        return hold(context);
    }
    Status SubscribeToCashierRegistrationEvents(
        ServerContext *context, const Empty *,
        grpc::ServerWriter<dkkt_tspiot::CashierInfo> *writer) override
    {
        dkkt_tspiot::CashierInfo cashier;
        cashier.set_operator_name("Иванов И.И.");
        cashier.set_operator_vatin("7700000000");
        writer->Write(cashier);
        return hold(context);
    }
    Status SubscribeToIsmNoticeEvents(ServerContext *context, const Empty *,
                                      grpc::ServerWriter<dkkt_tspiot::IsmNoticeData> *) override
    {
        return hold(context);
    }

    dkkt_tspiot::ImcPermission lastPermission()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return permission;
    }
    dkkt_tspiot::EncryptedData lastCryptRequest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cryptRequest;
    }

    // Tests set these two messages directly and no lock covers them, so they may change only
    // between calls.
    dkkt_tspiot::EcrList registers;
    dkkt_tspiot::EcrInfo info;
    // The flags and the counter are atomic because the test thread and handler threads use them
    // while calls are running.
    std::atomic<bool> holdInfo{false};
    std::atomic<bool> infoWaiting{false};
    std::atomic<bool> overflowReceipts{false};
    // Counts the handlers now inside hold(). It rises only after a stream's event has been written
    // and falls once the cancellation is noticed.
    std::atomic<int> openStreams{0};

private:
    // Occupies its handler thread until the call is cancelled, checking every 5 ms. The counter
    // can therefore lag a little behind the client's cancellation, and tests have to poll it.
    Status hold(ServerContext *context)
    {
        ++openStreams;
        while (!context->IsCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --openStreams;
        return Status::OK;
    }

    // Shared by both crypt calls: wraps the text in the tag, so "hello" with "enc" becomes
    // "enc(hello)", and echoes the protocol type. The text "fail" selects an INTERNAL status with
    // the given message.
    Status crypt(const dkkt_tspiot::EncryptedData &request, dkkt_tspiot::EncryptedData *reply,
                 const std::string &tag, const std::string &failure)
    {
        {
            // The request is recorded before the failure check, so lastCryptRequest() also shows
            // requests that were refused. The lock covers only this copy, as the rest works on
            // objects belonging to the call.
            std::lock_guard<std::mutex> lock(mutex);
            cryptRequest = request;
        }
        if (request.data() == "fail")
            return Status(grpc::StatusCode::INTERNAL, failure);
        reply->set_data(tag + "(" + request.data() + ")");
        reply->set_protocol_type(request.protocol_type());
        // Copies presence as well as value: an extra_data sent as an empty string comes back
        // present and empty, and one not sent stays absent. An unconditional set would make it
        // present in every successful reply.
        if (request.has_extra_data())
            reply->set_extra_data(request.extra_data());
        return Status::OK;
    }

    // Guards permission and cryptRequest only.
    std::mutex mutex;
    dkkt_tspiot::ImcPermission permission;
    dkkt_tspiot::EncryptedData cryptRequest;
};

// The code stays -1 until a run has returned, a value that matches none of the exit codes the
// tests expect (0, 1, 2 and 130).
struct Outcome
{
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the client inside the test process with string streams in place of the standard ones. The
// words start after the program name, and without a stop source the call has to end by itself.
Outcome runCli(const std::vector<std::string> &words, StopSource *stop = nullptr)
{
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.code = TspiotCli(out, err, stop).run(words);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// Listening on port 0 makes the system pick a free port. The address is built while the socket is
// still open, then the local server's destructor closes it, so a connection to that port finds no
// listener.
std::string closedAddress()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return "127.0.0.1:" + std::to_string(server.serverPort());
}

// Each test gets its own service and server, so changed registers, flags and recorded requests
// don't carry over to the next one.
class TspiotCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        grpc::ServerBuilder builder;
        int port = 0;
        // The chosen port is written to the variable only by BuildAndStart(), so the address can't
        // be put together before that call.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        address = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override
    {
        // Handlers in hold() end only on cancellation. The deadline gives running calls one second
        // and then cancels them, while a shutdown without one would wait for them indefinitely.
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }

    // The command line with the stand-in's address in front.
    Outcome run(std::vector<std::string> words, StopSource *stop = nullptr)
    {
        // The option goes in front because the words may contain "--", as in {"decrypt", "--",
        // "-x"}, after which an appended --address would be taken as plain text.
        words.insert(words.begin(), {"--address", address});
        return runCli(words, stop);
    }

    // Declared before the server and so destroyed after it; the server keeps a pointer to the
    // service and must not outlive it.
    StandInService service;
    std::unique_ptr<grpc::Server> server;
    std::string address;
};

// Widths count characters, not bytes: "АТОЛ 30Ф" takes 8 columns though it is 13 bytes in UTF-8,
// so with the two-space gap SHIFT starts 10 columns after MODEL. A missing number leaves blanks, a
// missing error a dash.
TEST_F(TspiotCliTest, ListPrintsOneAlignedRowPerRegister)
{
    const Outcome outcome = run({"list"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "SERIAL  REG NUMBER  MODEL     SHIFT   ERROR\n"
                           "0001    000111      АТОЛ 30Ф  OPENED  -\n"
                           "0002                Shtrih M  CLOSED  code 3 (ККТ/ФН): b c\n");

    // With no registers a notice replaces the whole table, header included.
    service.registers.Clear();
    EXPECT_EQ(run({"list"}).out, "(no cash registers)\n");
}

struct CommandCase
{
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err; // a part of the error output; empty: none at all
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it has to
// stay in the namespace of CommandCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const CommandCase &command, std::ostream *os)
{
    for (const std::string &word : command.words)
        *os << word << ' ';
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class TspiotCliCommands : public TspiotCliTest, public ::testing::WithParamInterface<CommandCase>
{
};

// Standard output has to match exactly. Error output is searched for the expected part, except
// that an empty expectation demands that nothing was written there.
TEST_P(TspiotCliCommands, AnswerAsTheServiceDoes)
{
    const CommandCase &expected = GetParam();
    const Outcome outcome = run(expected.words);
    EXPECT_EQ(outcome.code, expected.code);
    EXPECT_EQ(outcome.out, expected.out);
    if (expected.err.empty())
        EXPECT_EQ(outcome.err, "");
    else
        EXPECT_NE(outcome.err.find(expected.err), std::string::npos) << outcome.err;
}

// Both kinds of failure exit with 1: an error code inside an OK reply (connect 9999) and a failed
// RPC status (encrypt fail). Options are accepted before or after the command, "--" lets "-x"
// through as text, and an Empty reply prints as {} in JSON.
INSTANTIATE_TEST_SUITE_P(
    Replies, TspiotCliCommands,
    ::testing::Values(
        CommandCase{{"connect", "0001"}, 0, "Connected\n", ""},
        CommandCase{
            {"connect", "9999"}, 1, "", "connect failed: code 1 (DKKT): Failed connect to 9999"},
        CommandCase{{"permission", "allow"}, 0, "Permission sent: allow\n", ""},
        CommandCase{
            {"permission", "deny", "expired"}, 0, "Permission sent: deny, reason: expired\n", ""},
        CommandCase{{"encrypt", "hello"}, 0, "enc(hello)\n", ""},
        CommandCase{{"decrypt", "--", "-x"}, 0, "dec(-x)\n", ""},
        CommandCase{
            {"encrypt", "fail"}, 1, "", "EncryptData failed: INTERNAL (13): Encryption failed"},
        CommandCase{{"decrypt", "fail", "--trusted"},
                    1,
                    "",
                    "DecryptData failed: INTERNAL (13): DecryptData failed"},
        CommandCase{{"--json", "connect", "0001"},
                    0,
                    "{\"code\":0,\"message\":\"Connected\",\"module\":\"DKKT\"}\n",
                    ""},
        CommandCase{{"permission", "deny", "--json"}, 0, "{}\n", ""}));

TEST_F(TspiotCliTest, RequestsCarryWhatTheCommandLineSays)
{
    run({"permission", "deny", "expired code"});
    EXPECT_FALSE(service.lastPermission().success());
    EXPECT_EQ(service.lastPermission().reason(), "expired code");
    // The service still holds the previous request's reason here, so the empty one expected below
    // shows that the new request carried none.
    run({"permission", "allow"});
    EXPECT_TRUE(service.lastPermission().success());
    EXPECT_EQ(service.lastPermission().reason(), "");

    // Uses the --extra=VALUE spelling with a space in the value; the JSON test below passes the
    // value as a separate word.
    run({"decrypt", "abc", "--trusted", "--extra=x y"});
    dkkt_tspiot::EncryptedData request = service.lastCryptRequest();
    EXPECT_EQ(request.data(), "abc");
    EXPECT_EQ(request.protocol_type(), dkkt_tspiot::TRUSTED);
    EXPECT_EQ(request.extra_data(), "x y");

    // Without the two options the request falls back to CONTROLLED and leaves extra_data absent,
    // not merely empty.
    run({"encrypt", "abc"});
    request = service.lastCryptRequest();
    EXPECT_EQ(request.protocol_type(), dkkt_tspiot::CONTROLLED);
    EXPECT_FALSE(request.has_extra_data());
}

// The field has explicit presence, so "sent but empty" and "not sent" have to remain
// distinguishable all the way to the printed JSON.
TEST_F(TspiotCliTest, JsonCryptReplyHasExtraDataOnlyWhenItWasSent)
{
    for (const bool sent : {false, true}) {
        std::vector<std::string> words{"--json", "encrypt", "hi", "--trusted"};
        if (sent)
            words.insert(words.end(), {"--extra", ""});
        const Outcome outcome = run(words);
        ASSERT_EQ(outcome.code, 0);
        // Comparing the search result with the flag checks both directions: the field must appear
        // when sent is true and must not when it is false.
        EXPECT_EQ(outcome.out.find("\"extra_data\":\"\"") != std::string::npos, sent)
            << outcome.out;
        dkkt_tspiot::EncryptedData parsed;
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(outcome.out, &parsed).ok());
        EXPECT_EQ(parsed.data(), "enc(hi)");
        EXPECT_EQ(parsed.protocol_type(), dkkt_tspiot::TRUSTED);
        EXPECT_EQ(parsed.has_extra_data(), sent);
    }
}

// Takes one command through three replies that all have RPC status OK: a filled register, an error
// inside the reply, and an entirely empty message. Only the first gives exit code 0.
TEST_F(TspiotCliTest, InfoSucceedsOnlyWithARegister)
{
    service.info.set_ecr_serial("0001");
    service.info.set_fn_free_memory(42);
    service.info.set_shift_state(dkkt_tspiot::EXPIRED);
    Outcome outcome = run({"info"});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_NE(outcome.out.find("ecr_serial:                0001\n"), std::string::npos)
        << outcome.out;
    // The search spans two lines on purpose: it also shows that a field without a value is still
    // listed, as a bare name with no padding after the colon.
    EXPECT_NE(outcome.out.find("fn_free_memory:            42\nmodel_name:\n"), std::string::npos);
    EXPECT_NE(outcome.out.find("shift_state:               EXPIRED\n"), std::string::npos);

    // Without clearing, the serial and the other fields set above would remain beside the error.
    service.info.Clear();
    service.info.mutable_error()->set_code(1);
    service.info.mutable_error()->set_message("MeroDriverConnector is not initialized or invalid");
    service.info.mutable_error()->set_module("DKKT");
    outcome = run({"info"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tspiot-cli: info failed: code 1 (DKKT): MeroDriverConnector is not "
                           "initialized or invalid\n");

    // An empty reply counts as failure even though it carries no error. In JSON mode the reply is
    // still printed to standard output, so a caller gets a parsable object together with exit code
    // 1.
    service.info.Clear();
    outcome = run({"--json", "info"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err, "tspiot-cli: the service returned no register details\n");
    dkkt_tspiot::EcrInfo parsed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(outcome.out, &parsed).ok());
}

// Comparing messages instead of text leaves field order and spacing open, while the Cyrillic name,
// the line break and the nested error still have to survive the round trip.
TEST_F(TspiotCliTest, JsonListReadsBackAsTheServicesReply)
{
    const Outcome outcome = run({"list", "--json"});
    ASSERT_EQ(outcome.code, 0);
    dkkt_tspiot::EcrList parsed;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(outcome.out, &parsed).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, service.registers));
}

TEST_F(TspiotCliTest, WatchPrintsEveryKindOnOneLineEachUntilStopped)
{
    SharedText out;
    SharedText err;
    std::ostream outStream(&out);
    std::ostream errStream(&err);
    StopSource stop;
    // Written by the watcher thread and read only after join(), which makes the plain int
    // sufficient.
    int code = -1;
    std::thread watcher([&] {
        code = TspiotCli(outStream, errStream, &stop).run({"--address", address, "watch"});
    });
    const auto lineCount = [&out] {
        const std::string text = out.text();
        return std::count(text.begin(), text.end(), '\n');
    };
    // Both conditions are needed. Nine open streams show that every subscription arrived, but an
    // event already sent may not have been printed yet, and stopping before the fourth line could
    // lose it.
    EXPECT_TRUE(eventually([&] { return service.openStreams == 9 && lineCount() == 4; }));
    stop.requestStop();
    watcher.join();

    EXPECT_EQ(code, 0) << err.text();
    const std::string text = out.text();
    // The streams run in parallel and their lines may come in any order, so each is looked for
    // separately. The line break in the local-checks payload must show as a backslash and an n.
    for (const std::string line :
         {"errors code: 5 message: \"Ошибка ККТ\" module: \"DKKT\"\n", "shift-open\n",
          "local-checks json_data: \"{\\\"a\\\":\\n1}\"\n",
          "cashier operator_name: \"Иванов И.И.\" operator_vatin: \"7700000000\"\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The handlers notice the cancellation only at their next 5 ms check, so the count may still
    // be above zero when the watcher has finished.
    EXPECT_TRUE(eventually([this] { return service.openStreams == 0; }));
}

TEST_F(TspiotCliTest, WatchJsonPrintsOneObjectPerEvent)
{
    SharedText out;
    std::ostream outStream(&out);
    std::ostringstream err;
    StopSource stop;
    int code = -1;
    std::thread watcher([&] {
        code = TspiotCli(outStream, err, &stop)
                   .run({"--address", address, "--json", "watch", "cashier", "cashier"});
    });
    EXPECT_TRUE(eventually([&] { return !out.text().empty(); }));
    stop.requestStop();
    watcher.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.text(), "{\"kind\":\"cashier\",\"event\":{\"operator_name\":\"Иванов "
                          "И.И.\",\"operator_vatin\":\"7700000000\"}}\n");
}

// No stop source is passed, so the run returns only because the stream's failure ends the watch.
TEST_F(TspiotCliTest, WatchReportsAStreamTheServiceEnds)
{
    service.overflowReceipts = true;
    const Outcome outcome = run({"watch", "receipts"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("tspiot-cli: the receipts stream ended: RESOURCE_EXHAUSTED (8): "
                               "stream queue overflow\n"),
              std::string::npos)
        << outcome.err;
}

TEST_F(TspiotCliTest, StopInterruptsACallInProgress)
{
    service.holdInfo = true;
    StopSource stop;
    Outcome outcome;
    std::thread caller([&] { outcome = run({"info"}, &stop); });
    // Stopping earlier could hit the client before its request was under way, and the test would
    // no longer cover a call waiting for its answer.
    EXPECT_TRUE(eventually([this] { return service.infoWaiting.load(); }));
    stop.requestStop();
    caller.join();
    // 130 is the shell convention for a program ended by an interrupt, 128 plus signal number 2,
    // and sets this case apart from an ordinary failure.
    EXPECT_EQ(outcome.code, 130);
    EXPECT_EQ(outcome.err, "tspiot-cli: interrupted\n");
}

class TspiotCliUnreachable : public ::testing::TestWithParam<std::vector<std::string>>
{
};

// No server is started. Single calls and the streaming watch must give the same one-line message
// naming the address, and nothing on standard output.
TEST_P(TspiotCliUnreachable, SaysSoAndFails)
{
    const std::string address = closedAddress();
    std::vector<std::string> words = GetParam();
    words.insert(words.begin(), {"--address", address});
    const Outcome outcome = runCli(words);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tspiot-cli: cannot reach the MeroEsm service at " + address + "\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, TspiotCliUnreachable,
                         ::testing::Values(std::vector<std::string>{"list"},
                                           std::vector<std::string>{"connect", "0001"},
                                           std::vector<std::string>{"info"},
                                           std::vector<std::string>{"permission", "allow"},
                                           std::vector<std::string>{"encrypt", "x"},
                                           std::vector<std::string>{"watch"}));

struct UsageCase
{
    std::vector<std::string> words;
    std::string error;
};

class TspiotCliUsage : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(TspiotCliUsage, IsRefusedWithTheUsage)
{
    const Outcome outcome = runCli(GetParam().words);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test: the error, a
    // blank line, then the usage, whose remaining text is left open.
    EXPECT_EQ(outcome.err.rfind("tspiot-cli: " + GetParam().error + "\n\nUsage: tspiot-cli", 0), 0u)
        << outcome.err;
}

// Some neighbours differ on purpose: "--address" as the last word has no value at all, while
// "--address=" has an empty one, and each has its own message. For watch the known kind "errors"
// passes and only "bananas" is named.
INSTANTIATE_TEST_SUITE_P(
    Errors, TspiotCliUsage,
    ::testing::Values(
        UsageCase{{}, "no command given"}, UsageCase{{"--json"}, "no command given"},
        UsageCase{{"bogus"}, "unknown command bogus"},
        UsageCase{{"--frobnicate", "list"}, "unknown option --frobnicate"},
        UsageCase{{"list", "-x"}, "unknown option -x"},
        UsageCase{{"list", "extra"}, "list takes no arguments"},
        UsageCase{{"info", "extra"}, "info takes no arguments"},
        UsageCase{{"connect"}, "connect needs exactly one SERIAL"},
        UsageCase{{"connect", "a", "b"}, "connect needs exactly one SERIAL"},
        UsageCase{{"permission"}, "permission needs allow or deny and at most one REASON"},
        UsageCase{{"permission", "maybe"}, "permission needs allow or deny and at most one REASON"},
        UsageCase{{"permission", "allow", "a", "b"},
                  "permission needs allow or deny and at most one REASON"},
        UsageCase{{"encrypt"}, "encrypt needs exactly one TEXT"},
        UsageCase{{"decrypt", "a", "b"}, "decrypt needs exactly one TEXT"},
        UsageCase{{"encrypt", "a", "--extra"}, "--extra needs a value"},
        UsageCase{{"list", "--trusted"}, "--trusted and --extra apply only to encrypt and decrypt"},
        UsageCase{{"connect", "a", "--extra", "b"},
                  "--trusted and --extra apply only to encrypt and decrypt"},
        UsageCase{{"--address"}, "--address needs a value"},
        UsageCase{{"--address=", "list"}, "--address needs HOST:PORT"},
        UsageCase{{"watch", "errors", "bananas"}, "unknown event kind bananas"}));

// Help wins over everything else on the line: an unknown command isn't reported, and "--help" is
// honoured even directly after "--address", where a value would be expected.
TEST(TspiotCliHelp, PrintsTheUsageAndSucceeds)
{
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"list", "-h"},
          std::vector<std::string>{"bogus", "--address", "--help"}}) {
        SCOPED_TRACE(words.front());
        const Outcome outcome = runCli(words);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.out.rfind("Usage: tspiot-cli", 0), 0u);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(TspiotCliFormat, StatusCodesHaveTheirNames)
{
    EXPECT_EQ(ReplyFormat::statusCode(grpc::StatusCode::INTERNAL), "INTERNAL (13)");
    EXPECT_EQ(ReplyFormat::statusCode(grpc::StatusCode::UNAUTHENTICATED), "UNAUTHENTICATED (16)");
    // A number outside the enum has no name, so the text falls back to the bare number.
    EXPECT_EQ(ReplyFormat::statusCode(static_cast<grpc::StatusCode>(42)), "status 42");
    // With an empty status message the colon and the text after it are dropped.
    EXPECT_EQ(ReplyFormat::status(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")),
              "UNIMPLEMENTED (12)");
}

} // namespace
