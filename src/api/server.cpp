#include "server.h"

#include "apitexts.h"
#include "intakelimits.h"

#include "logcategories.h"
#include "logger.h"
#include "logpass.h"
#include "meroconnector.h"
#include "stagestamps.h"

#include <QMetaObject>
#include <QThread>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EncryptedData;

namespace {

const char kNoConnector[] = "MeroDriverConnector is not initialized or invalid";
const char kTooManyWaiting[] = "Too many requests waiting for the driver";
const char kTooManyHeldBytes[] = "Too much request data waiting for the driver";

void setError(dkkt_tspiot::Error *error, std::uint32_t code, const std::string &message)
{
    error->set_code(code);
    error->set_message(message);
    error->set_module(ApiTexts::kModule);
}

std::string sizeText(std::size_t bytes)
{
    return "<" + std::to_string(bytes) + " bytes>";
}

// The text format of an encryption message with the texts replaced by their sizes: what goes
// through the register's cipher never reaches a log file.
std::string loggableText(const EncryptedData &message)
{
    EncryptedData shown = message;
    if (shown.Value_case() == EncryptedData::kData)
        shown.set_data(sizeText(message.data().size()));
    if (shown.has_extra_data())
        shown.set_extra_data(sizeText(message.extra_data().size()));
    return shown.DebugString();
}

// The outcome of one encryption or decryption on the connector's thread.
struct CryptOutcome
{
    bool ok = false;
    QString text;
};

void fillCryptSuccess(const EncryptedData &request, const CryptOutcome &outcome,
                      EncryptedData *response)
{
    response->set_data(outcome.text.toStdString());
    response->set_protocol_type(request.protocol_type());
    if (request.has_extra_data())
        response->set_extra_data(request.extra_data());
}

// A call that is answered without the connector's thread.
grpc::ServerUnaryReactor *finishNow(grpc::CallbackServerContext *context,
                                    const grpc::Status &status)
{
    grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
    LogPass::commit();
    reactor->Finish(status);
    return reactor;
}

} // namespace

// The work handed over for one request, with what it keeps of the request (a copy of a cipher
// text): its bytes count against the gate's budget until it is freed.
struct TspiotServiceImpl::HeldWork
{
    HeldWork(std::function<void()> run, std::size_t bytes, std::shared_ptr<HandOverGate> gate)
        : run(std::move(run))
        , bytes(bytes)
        , gate(std::move(gate))
    {}
    HeldWork(const HeldWork &) = delete;
    HeldWork &operator=(const HeldWork &) = delete;
    ~HeldWork();

    std::function<void()> run;
    const std::size_t bytes;
    const std::shared_ptr<HandOverGate> gate;
};

// One handed-over request as the functor on the connector's thread, a stop and the client's
// cancel see it. Whoever sets ended first finishes the call; the others leave it alone.
struct TspiotServiceImpl::HandOverTicket
{
    HandOverTicket(grpc::ServerUnaryReactor *reactor, const char *caller)
        : reactor(reactor)
        , caller(caller)
    {}
    // Valid until the call is finished, which only the one that ended it does.
    grpc::ServerUnaryReactor *const reactor;
    // The handler's Q_FUNC_INFO: the request's records name it wherever they are written.
    const char *const caller;
    bool ended = false;
    // Until the connector's thread takes it; whoever ends the call first frees it, so that a
    // cancelled or released request gives its memory back at once.
    std::unique_ptr<HeldWork> work;
};

// Shared with the functors posted to the connector's thread and with the calls' reactors, which
// may outlive the service itself.
struct TspiotServiceImpl::HandOverGate
{
    std::mutex mutex;
    bool stopping = false;
    // The requests handed over and not yet ended.
    std::unordered_set<std::shared_ptr<HandOverTicket>> open;
    std::size_t maxWaiting = IntakeLimits::kMaxWaitingRequests;
    std::size_t maxHeldBytes = IntakeLimits::kMaxHeldRequestBytes;
    // The bytes of every HeldWork alive. Taken under the mutex when a request is let in; given
    // back, without the mutex, when the work is freed.
    std::atomic<std::size_t> heldBytes{0};

    // Under the mutex: true when the caller is the one to end the call.
    bool claim(const std::shared_ptr<HandOverTicket> &ticket)
    {
        if (ticket->ended)
            return false;
        ticket->ended = true;
        ticket->work.reset();
        open.erase(ticket);
        return true;
    }
};

TspiotServiceImpl::HeldWork::~HeldWork()
{
    run = nullptr;
    gate->heldBytes -= bytes;
}

// The reactor of a handed-over request: it learns of the client's cancel at once, without a
// thread that waits for it.
class TspiotServiceImpl::HandedRequest final : public grpc::ServerUnaryReactor
{
public:
    HandedRequest(std::shared_ptr<HandOverGate> gate, const char *caller)
        : gate(std::move(gate))
        , ticket(std::make_shared<HandOverTicket>(this, caller))
    {}

    const std::shared_ptr<HandOverTicket> &handOverTicket() const { return ticket; }

    void OnCancel() override
    {
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (!gate->claim(ticket))
                return;
        }
        MERO_LOG_FOR(Warning, Log::kServer, ticket->caller) << "Request cancelled by the client";
        Finish(grpc::Status::CANCELLED);
    }

    void OnDone() override { delete this; }

private:
    const std::shared_ptr<HandOverGate> gate;
    const std::shared_ptr<HandOverTicket> ticket;
};

TspiotServiceImpl::TspiotServiceImpl(QObject *parent, MeroDriverConnector *connector)
    : QObject(parent)
    , connector(connector)
    , gate(std::make_shared<HandOverGate>())
{
    registerMessageTypeMetaType();
}

TspiotServiceImpl::~TspiotServiceImpl()
{
    shutdown();
    LOG_INFO(Log::kCore) << "~TspiotServiceImpl()";
}

void TspiotServiceImpl::setConnector(MeroDriverConnector *driver)
{
    connector.store(driver);
}

MeroDriverConnector *TspiotServiceImpl::currentConnector() const
{
    return connector.load();
}

void TspiotServiceImpl::setStreamQueueLimit(std::size_t limit)
{
    streams.setQueueLimit(limit);
}

void TspiotServiceImpl::setStalledWriteGrace(std::chrono::milliseconds grace)
{
    stalledWriteGraceMs = grace.count();
}

int TspiotServiceImpl::openStreamCount(MessageType kind) const
{
    return streams.openCount(kind);
}

void TspiotServiceImpl::setMaxWaitingRequests(std::size_t requests)
{
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->maxWaiting = requests;
}

void TspiotServiceImpl::setMaxHeldRequestBytes(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->maxHeldBytes = bytes;
}

void TspiotServiceImpl::setMaxStreamsPerKind(std::size_t perKind)
{
    streams.setMaxStreamsPerKind(perKind);
}

void TspiotServiceImpl::setQueuedEventBytesLimit(std::size_t bytes)
{
    streams.setQueuedBytesLimit(bytes);
}

int TspiotServiceImpl::waitingRequestCount() const
{
    std::lock_guard<std::mutex> lock(gate->mutex);
    return static_cast<int>(gate->open.size());
}

std::size_t TspiotServiceImpl::heldRequestBytes() const
{
    return gate->heldBytes.load();
}

void TspiotServiceImpl::shutdown()
{
    std::vector<std::shared_ptr<HandOverTicket>> released;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->stopping = true;
        released.assign(gate->open.begin(), gate->open.end());
        for (const std::shared_ptr<HandOverTicket> &ticket : released) {
            ticket->ended = true;
            ticket->work.reset();
        }
        gate->open.clear();
    }
    for (const std::shared_ptr<HandOverTicket> &ticket : released) {
        MERO_LOG_FOR(Warning, Log::kServer, ticket->caller)
            << "Request released:" << ApiTexts::kStopping;
        ticket->reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping));
    }
    streams.stop();
}

void TspiotServiceImpl::run()
{
    LOG_INFO(Log::kServer);
}

grpc::ServerUnaryReactor *TspiotServiceImpl::handOver(const char *caller,
                                                      MeroDriverConnector *driver,
                                                      std::function<void()> work,
                                                      std::function<grpc::Status()> reply,
                                                      std::size_t heldBytes)
{
    auto *const reactor = new HandedRequest(gate, caller);
    const std::shared_ptr<HandOverTicket> ticket = reactor->handOverTicket();
    grpc::Status refusal;
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->stopping) {
            refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping);
        } else if (gate->open.size() >= gate->maxWaiting) {
            refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyWaiting);
        } else if (heldBytes > gate->maxHeldBytes ||
                   gate->heldBytes.load() > gate->maxHeldBytes - heldBytes) {
            refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyHeldBytes);
        } else {
            gate->open.insert(ticket);
            gate->heldBytes += heldBytes;
            ticket->work = std::make_unique<HeldWork>(std::move(work), heldBytes, gate);
        }
        if (!refusal.ok())
            ticket->ended = true;
    }
    if (!refusal.ok()) {
        MERO_LOG_FOR(Warning, Log::kServer, caller)
            << "Request refused:" << refusal.error_message().c_str();
        LogPass::commit();
        reactor->Finish(refusal);
        return reactor;
    }

    // The reply is built and sent from the connector's thread: nothing wakes another thread to
    // do it.
    const std::shared_ptr<HandOverGate> shared = gate;
    auto run = [shared, ticket, reply = std::move(reply)] {
        grpc::Status status;
        {
            // The request's records reach their files before the terminal has the reply.
            LogPass pass;
            std::unique_ptr<HeldWork> held;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (ticket->ended)
                    return;
                held = std::move(ticket->work);
            }
            held->run();
            // What the work kept of the request goes before the reply is built.
            held.reset();
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (!shared->claim(ticket))
                    return;
            }
            status = reply();
        }
        ticket->reactor->Finish(status);
    };
    // A handler that runs on the connector's own thread does the work at once.
    if (QThread::currentThread() == driver->thread()) {
        run();
        return reactor;
    }
    // No blocking queued call: the connector's thread is also the one that stops the server, and
    // a stop must be able to end the requests that wait for it.
    QMetaObject::invokeMethod(driver, std::move(run), Qt::QueuedConnection);
    StageStamps::mark(StageStamps::RequestHandedOver);
    MERO_LOG_FOR(Trace, Log::kServer, caller) << "Waiting for the connector's thread";
    return reactor;
}

void TspiotServiceImpl::setCallerCheck(std::shared_ptr<CallerCheck> check)
{
    callers = std::move(check);
}

bool TspiotServiceImpl::admitted(grpc::CallbackServerContext *context, const char *function)
{
    return !callers || callers->admit(context, function);
}

grpc::ServerUnaryReactor *
TspiotServiceImpl::GetConnectedEcrList(grpc::CallbackServerContext *context,
                                       const google::protobuf::Empty *request,
                                       dkkt_tspiot::EcrList *response)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    // The entry record goes to its file with the hand-over's, once the work is handed over.
    LogPass pass;
    StageStamps::mark(StageStamps::RequestHandlerEntry);
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        return finishNow(context, grpc::Status::OK);
    }

    auto devices = std::make_shared<QVector<EcrInfo>>();
    return handOver(
        Q_FUNC_INFO, driver,
        [driver, devices] {
            StageStamps::mark(StageStamps::RequestConnectorRuns);
            driver->readDeviceList();
            *devices = driver->getDevicesSafe();
            StageStamps::mark(StageStamps::RequestWorkDone);
        },
        [devices, response, caller = Q_FUNC_INFO] {
            for (const EcrInfo &ecr : *devices) {
                *response->add_list() = ecr;
                MERO_LOG_FOR(Info, Log::kServer, caller)
                    << " ecr_serial: " << QString::fromStdString(ecr.ecr_serial());
                MERO_LOG_FOR(Info, Log::kServer, caller)
                    << " ecr_fw_version: " << QString::fromStdString(ecr.ecr_fw_version());
                MERO_LOG_FOR(Info, Log::kServer, caller)
                    << "ecr.DebugString: " << ecr.DebugString().c_str();
            }
            StageStamps::mark(StageStamps::ReplyBuilt);
            return grpc::Status::OK;
        },
        // An empty request holds nothing, unless a client filled it with fields of its own.
        request->ByteSizeLong());
}

grpc::ServerUnaryReactor *TspiotServiceImpl::Connect(grpc::CallbackServerContext *context,
                                                     const dkkt_tspiot::EcrInfo *request,
                                                     dkkt_tspiot::Error *response)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    LogPass pass;
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        setError(response, 1, kNoConnector);
        return finishNow(context, grpc::Status::OK);
    }

    // The work keeps its own copy of the serial (a cancel ends the call, and the request with
    // it, while the work may still wait); the reply reads the request, which lives as long as
    // the call. Both count against the budget.
    struct Outcome
    {
        bool connected = false;
        QString failure;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::size_t held = request->ByteSizeLong() + request->ecr_serial().size();
    return handOver(
        Q_FUNC_INFO, driver,
        [driver, serial = request->ecr_serial(), outcome] {
            // The connector knows whether the register is current on a live connection.
            outcome->connected = driver->connectToEcr(serial, &outcome->failure);
        },
        [request, outcome, response] {
            if (outcome->connected)
                setError(response, 0, "Connected");
            else if (outcome->failure.isEmpty())
                setError(response, 1, "Failed connect to " + request->ecr_serial());
            else
                setError(response, 1,
                         "Failed connect to " + request->ecr_serial() + ": " +
                             outcome->failure.toStdString());
            return grpc::Status::OK;
        },
        held);
}

grpc::ServerUnaryReactor *TspiotServiceImpl::GetEcrInfo(grpc::CallbackServerContext *context,
                                                        const google::protobuf::Empty *request,
                                                        dkkt_tspiot::EcrInfo *response)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    LogPass pass;
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        setError(response->mutable_error(), 1, kNoConnector);
        return finishNow(context, grpc::Status::OK);
    }

    // The status stays OK either way, as callers expect; a failure is told in the reply's error.
    struct Outcome
    {
        EcrInfo info;
        bool ok = false;
        QString failure;
    };
    auto outcome = std::make_shared<Outcome>();
    return handOver(
        Q_FUNC_INFO, driver,
        [driver, outcome] { outcome->ok = driver->getKktInfo(outcome->info, &outcome->failure); },
        [outcome, response, caller = Q_FUNC_INFO] {
            if (outcome->ok) {
                *response = std::move(outcome->info);
            } else {
                setError(response->mutable_error(), 1, outcome->failure.toStdString());
                MERO_LOG_FOR(Error, Log::kServer, caller) << response->DebugString().c_str();
            }
            return grpc::Status::OK;
        },
        request->ByteSizeLong());
}

grpc::ServerUnaryReactor *
TspiotServiceImpl::SetImcPermission(grpc::CallbackServerContext *context,
                                    const dkkt_tspiot::ImcPermission *request,
                                    google::protobuf::Empty *)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    LogPass pass;
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver)
        return finishNow(context, grpc::Status::OK);

    // The work keeps a copy of the decision; it and the request count against the budget.
    const std::size_t held = 2 * request->ByteSizeLong();
    auto delivered = std::make_shared<bool>(false);
    return handOver(
        Q_FUNC_INFO, driver,
        [driver, permission = *request, delivered] {
            *delivered = driver->setImcPermission(permission);
        },
        [delivered, caller = Q_FUNC_INFO] {
            if (*delivered)
                return grpc::Status::OK;
            MERO_LOG_FOR(Error, Log::kServer, caller) << ApiTexts::kPermissionNotDelivered;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kPermissionNotDelivered);
        },
        held);
}

grpc::ServerUnaryReactor *TspiotServiceImpl::crypt(const char *caller, MeroDriverConnector *driver,
                                                   const dkkt_tspiot::EncryptedData *request,
                                                   dkkt_tspiot::EncryptedData *response,
                                                   bool encrypt)
{
    auto outcome = std::make_shared<CryptOutcome>();
    // The work keeps a copy of the request: a cancel ends the call, and gRPC's request with it,
    // while the work may still be waiting for the connector's thread. The request and the copy
    // count against the budget.
    const std::size_t held = 2 * request->ByteSizeLong();
    return handOver(
        caller, driver,
        [driver, copy = *request, outcome, encrypt] {
            outcome->ok = encrypt ? driver->encryptData(copy, outcome->text)
                                  : driver->decryptData(copy, outcome->text);
        },
        [caller, request, response, outcome, encrypt] {
            if (outcome->ok) {
                fillCryptSuccess(*request, *outcome, response);
                MERO_LOG_FOR(Info, Log::kServer, caller) << " success";
                MERO_LOG_FOR(Info, Log::kServer, caller) << loggableText(*response).c_str();
                return grpc::Status::OK;
            }
            const char *const failure = encrypt ? "Encryption failed" : "DecryptData failed";
            setError(response->mutable_error(), 2, failure);
            MERO_LOG_FOR(Info, Log::kServer, caller) << " failed";
            MERO_LOG_FOR(Error, Log::kServer, caller) << response->DebugString().c_str();
            return grpc::Status(grpc::StatusCode::INTERNAL, failure);
        },
        held);
}

grpc::ServerUnaryReactor *TspiotServiceImpl::EncryptData(grpc::CallbackServerContext *context,
                                                         const dkkt_tspiot::EncryptedData *request,
                                                         dkkt_tspiot::EncryptedData *response)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    LogPass pass;
    LOG_INFO(Log::kServer) << loggableText(*request).c_str();
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        setError(response->mutable_error(), 1, "MeroDriverConnector not initialized");
        LOG_ERROR(Log::kServer) << response->DebugString().c_str();
        return finishNow(context,
                         grpc::Status(grpc::StatusCode::INTERNAL, "Connector not initialized"));
    }
    return crypt(Q_FUNC_INFO, driver, request, response, true);
}

grpc::ServerUnaryReactor *TspiotServiceImpl::DecryptData(grpc::CallbackServerContext *context,
                                                         const dkkt_tspiot::EncryptedData *request,
                                                         dkkt_tspiot::EncryptedData *response)
{
    if (!admitted(context, Q_FUNC_INFO))
        return finishNow(
            context, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
    LogPass pass;
    LOG_INFO(Log::kServer) << loggableText(*request).c_str();
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        setError(response->mutable_error(), 1, "MeroDriverConnector not initialized");
        LOG_ERROR(Log::kServer) << response->DebugString().c_str();
        return finishNow(context,
                         grpc::Status(grpc::StatusCode::INTERNAL, "Connector not initialized"));
    }
    return crypt(Q_FUNC_INFO, driver, request, response, false);
}
