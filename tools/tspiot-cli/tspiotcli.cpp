/*
 * Carries one command from its words to an exit code: parses them, waits until the channel is
 * ready, calls the service and prints the reply. The single-reply commands go through call(),
 * which adds a deadline and cancellation, and then end in reportStatus() when the call failed or
 * print() when a reply came. Watching runs a reader thread per event kind instead, with its own
 * contexts and a shared output lock. Replies and events go to one stream and diagnostics to the
 * other, so scripts can read the first alone. The options, channel and stub are set in run()
 * before any command uses them.
 */
#include "tspiotcli.h"

#include "eventkinds.h"
#include "replyformat.h"
#include "stopsource.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

namespace tspiotcli {

namespace {

using Clock = std::chrono::system_clock;

// A stop request cannot interrupt the channel's wait for a state change, so the wait is cut into
// slices this long.
constexpr std::chrono::milliseconds kStopCheckSlice{100};

const char kPrefix[] = "tspiot-cli: ";

} // namespace

TspiotCli::TspiotCli(std::ostream &out, std::ostream &err, StopSource *stop)
    : m_out(out)
    , m_err(err)
    , m_stop(stop)
{}

TspiotCli::~TspiotCli() = default;

int TspiotCli::run(const std::vector<std::string> &words)
{
    std::string error;
    if (!CliOptions::parse(words, &m_options, &error)) {
        m_err << kPrefix << error << "\n\n" << CliOptions::usage();
        return BadUsage;
    }
    if (m_options.help) {
        m_out << CliOptions::usage();
        return Success;
    }

    // Creating the channel does not connect yet; reachService() starts that and waits for it.
    m_channel = grpc::CreateChannel(m_options.address, grpc::InsecureChannelCredentials());
    m_stub = dkkt_tspiot::TSPIOTService::NewStub(m_channel);
    switch (reachService()) {
    case Reach::Ready:
        break;
    case Reach::Unreachable:
        m_err << kPrefix << unreachable() << "\n";
        return Failure;
    case Reach::Interrupted:
        m_err << kPrefix << "interrupted\n";
        return Interrupted;
    }

    switch (m_options.command) {
    case CliOptions::Command::List:
        return list();
    case CliOptions::Command::Connect:
        return connect();
    case CliOptions::Command::Info:
        return info();
    case CliOptions::Command::Permission:
        return permission();
    case CliOptions::Command::Encrypt:
        return crypt(true);
    case CliOptions::Command::Decrypt:
        return crypt(false);
    case CliOptions::Command::Watch:
        return watch();
    case CliOptions::Command::None:
        break;
    }
    // Command::None gets here only if parse() accepts words without a command.
    return BadUsage;
}

// Calls fail at once on a refused connection, but an address that swallows packets would keep
// them waiting; the connection gets a limit of its own, shorter than the calls'.
TspiotCli::Reach TspiotCli::reachService()
{
    const auto deadline = Clock::now() + kConnectTimeout;
    // The true asks an idle channel to start connecting; without it the loop would just wait out
    // its deadline.
    grpc_connectivity_state state = m_channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            return Reach::Unreachable;
        if (stopRequested())
            return Reach::Interrupted;
        const auto now = Clock::now();
        if (now >= deadline)
            return Reach::Unreachable;
        // False means the slice ran out with the state unchanged, and the loop goes round to check
        // for a stop and the deadline. The min shortens the last slice: with 40 ms left it waits
        // 40, not 100.
        if (m_channel->WaitForStateChange(state, std::min(deadline, now + kStopCheckSlice)))
            state = m_channel->GetState(true);
    }
    return Reach::Ready;
}

bool TspiotCli::stopRequested() const
{
    // Without a source nothing counts as stopped, and StopCallback accepts a null source as well.
    return m_stop && m_stop->stopRequested();
}

// Taking the stub method as a pointer lets every single-reply command share the same deadline and
// cancellation. It blocks until the reply, the deadline or a stop.
template<typename Request, typename Reply>
grpc::Status TspiotCli::call(grpc::Status (Stub::*method)(grpc::ClientContext *, const Request &,
                                                          Reply *),
                             const Request &request, Reply *reply)
{
    grpc::ClientContext context;
    context.set_deadline(Clock::now() + kCallTimeout);
    // Must come after context, so that it is destroyed first and a late stop cannot touch a dead
    // context. If the stop has already come, the context is cancelled before the call starts.
    StopCallback cancel(m_stop, [&context] { context.TryCancel(); });
    return (m_stub.get()->*method)(&context, request, reply);
}

int TspiotCli::list()
{
    dkkt_tspiot::EcrList reply;
    const grpc::Status status = call(&Stub::GetConnectedEcrList, google::protobuf::Empty(), &reply);
    if (!status.ok())
        return reportStatus("GetConnectedEcrList", status);
    return print(reply, ReplyFormat::registerTable(reply));
}

int TspiotCli::connect()
{
    dkkt_tspiot::EcrInfo request;
    // at() throws when the word is missing, so parse() has to insist on a serial number.
    request.set_ecr_serial(m_options.arguments.at(0));
    dkkt_tspiot::Error reply;
    const grpc::Status status = call(&Stub::Connect, request, &reply);
    if (!status.ok())
        return reportStatus("Connect", status);

    // The reply is an Error even on success, with code 0 meaning connected; a good gRPC status
    // only says that the service answered.
    const bool connected = reply.code() == 0;
    // Printed before the failure is reported, so JSON output holds the reply either way, while
    // readable output stays empty on failure.
    const int printed = print(reply, connected ? reply.message() + "\n" : std::string());
    if (!connected) {
        m_err << kPrefix << "connect failed: " << ReplyFormat::error(reply) << "\n";
        return Failure;
    }
    return printed;
}

int TspiotCli::info()
{
    dkkt_tspiot::EcrInfo reply;
    const grpc::Status status = call(&Stub::GetEcrInfo, google::protobuf::Empty(), &reply);
    if (!status.ok())
        return reportStatus("GetEcrInfo", status);

    // Without a serial number the reply describes no register at all.
    const bool described = !reply.ecr_serial().empty();
    // As in connect(), a JSON reader gets the reply even when it describes no register.
    const int printed =
        print(reply, described ? ReplyFormat::registerDetails(reply) : std::string());
    if (!described) {
        m_err << kPrefix
              << (reply.has_error() ? "info failed: " + ReplyFormat::error(reply.error())
                                    : std::string("the service returned no register details"))
              << "\n";
        return Failure;
    }
    return printed;
}

int TspiotCli::permission()
{
    dkkt_tspiot::ImcPermission request;
    // Any word other than "allow" is sent as a refusal, so the spelling has to be checked in
    // parse().
    request.set_success(m_options.arguments.at(0) == "allow");
    if (m_options.arguments.size() > 1)
        request.set_reason(m_options.arguments[1]);
    google::protobuf::Empty reply;
    const grpc::Status status = call(&Stub::SetImcPermission, request, &reply);
    if (!status.ok())
        return reportStatus("SetImcPermission", status);

    std::string readable = "Permission sent: " + m_options.arguments[0];
    if (!request.reason().empty())
        readable += ", reason: " + request.reason();
    return print(reply, readable + "\n");
}

// Both directions use the same message type for request and reply, so they differ only in the stub
// method and the name shown in errors.
int TspiotCli::crypt(bool encrypt)
{
    const std::string method = encrypt ? "EncryptData" : "DecryptData";
    dkkt_tspiot::EncryptedData request;
    request.set_data(m_options.arguments.at(0));
    request.set_protocol_type(m_options.trusted ? dkkt_tspiot::TRUSTED : dkkt_tspiot::CONTROLLED);
    // Set only when the option was given, which keeps a missing value apart from an empty one in
    // the options.
    if (m_options.extra)
        request.set_extra_data(*m_options.extra);
    dkkt_tspiot::EncryptedData reply;
    const grpc::Status status =
        call(encrypt ? &Stub::EncryptData : &Stub::DecryptData, request, &reply);
    if (!status.ok())
        return reportStatus(method, status);

    // A refusal by the service arrives inside a successful call, so the error field decides the
    // exit code.
    const int printed = print(reply, reply.has_error() ? std::string() : reply.data() + "\n");
    if (reply.has_error()) {
        m_err << kPrefix << method << " failed: " << ReplyFormat::error(reply.error()) << "\n";
        return Failure;
    }
    return printed;
}

int TspiotCli::watch()
{
    std::vector<std::string> kinds;
    // No words means every kind. Repeats are dropped in order of first appearance, so "errors
    // receipts errors" opens two streams.
    for (const std::string &kind :
         m_options.arguments.empty() ? EventKinds::kinds() : m_options.arguments) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
    }

    // A ClientContext serves one call only, hence one per stream. The vector is filled before
    // cancelAll and the readers use it and is not changed afterwards.
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    for (size_t i = 0; i < kinds.size(); ++i)
        contexts.push_back(std::make_unique<grpc::ClientContext>());
    StopCallback cancelAll(m_stop, [&contexts] {
        for (auto &context : contexts)
            context->TryCancel();
    });

    std::mutex outputMutex;
    std::atomic<bool> failed{false};
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        m_err << kPrefix << "watching";
        for (const std::string &kind : kinds)
            m_err << " " << kind;
        m_err << " at " << m_options.address << "; Ctrl+C stops" << std::endl;
    }

    // Runs on the reader threads. The line is built outside the lock, which then keeps lines from
    // mixing, and the flush lets a pipe see each event at once.
    const auto printEvent = [&](const std::string &kind, const google::protobuf::Message &event) {
        std::string line;
        if (!m_options.json)
            line = ReplyFormat::eventLine(kind, event);
        else if (!ReplyFormat::jsonEventLine(kind, event, &line))
            line = "{\"kind\":\"" + kind + "\",\"event\":null}";
        std::lock_guard<std::mutex> lock(outputMutex);
        m_out << line << std::endl;
    };
    const auto readStream = [&](size_t index) {
        const std::string &kind = kinds[index];
        const grpc::Status status = EventKinds::read(
            kind, *m_stub, contexts[index].get(),
            [&](const google::protobuf::Message &event) { printEvent(kind, event); });
        // Both checks are needed: a CANCELLED without a stop request came from elsewhere and is
        // reported as a failure below.
        if (status.error_code() == grpc::StatusCode::CANCELLED && stopRequested())
            return;
        std::lock_guard<std::mutex> lock(outputMutex);
        if (status.ok()) {
            // One ended stream does not stop the others; the watch goes on until the last reader
            // is done.
            m_err << kPrefix << "the service ended the " << kind << " stream" << std::endl;
            return;
        }
        failed = true;
        m_err << kPrefix << "the " << kind << " stream ended: " << ReplyFormat::status(status)
              << std::endl;
    };

    std::vector<std::thread> readers;
    for (size_t i = 0; i < kinds.size(); ++i)
        readers.emplace_back(readStream, i);
    // The readers refer to locals of this method, so all of them must be joined before it returns.
    for (std::thread &reader : readers)
        reader.join();

    // Only a stop request ends a watch that went well; otherwise the service ended it.
    return failed || !stopRequested() ? Failure : Success;
}

// The caller passes both forms, and the readable one is dropped in JSON mode. An empty readable
// text prints nothing and still counts as success.
int TspiotCli::print(const google::protobuf::Message &reply, const std::string &readable)
{
    if (!m_options.json) {
        m_out << readable;
        return Success;
    }
    std::string json;
    if (!ReplyFormat::json(reply, &json)) {
        m_err << kPrefix << "the reply cannot be shown as JSON\n";
        return Failure;
    }
    m_out << json << "\n";
    return Success;
}

int TspiotCli::reportStatus(const std::string &method, const grpc::Status &status)
{
    m_err << kPrefix;
    switch (status.error_code()) {
    // The connection can still be lost after reachService() found it ready, so the same wording is
    // used here.
    case grpc::StatusCode::UNAVAILABLE:
        m_err << unreachable();
        if (!status.error_message().empty())
            m_err << ": " << status.error_message();
        m_err << "\n";
        return Failure;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        m_err << "the MeroEsm service at " << m_options.address << " did not answer " << method
              << " within " << kCallTimeout.count() << " s\n";
        return Failure;
    case grpc::StatusCode::CANCELLED:
        // Only our own stop counts as an interruption; another cancellation leaves the switch for
        // the general message.
        if (stopRequested()) {
            m_err << "interrupted\n";
            return Interrupted;
        }
        break;
    default:
        break;
    }
    m_err << method << " failed: " << ReplyFormat::status(status) << "\n";
    return Failure;
}

std::string TspiotCli::unreachable() const
{
    return "cannot reach the MeroEsm service at " + m_options.address;
}

} // namespace tspiotcli
