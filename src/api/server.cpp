#include "server.h"

#include "apitexts.h"

#include "logcategories.h"
#include "logger.h"
#include "meroconnector.h"
#include "stagestamps.h"

#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EncryptedData;

namespace {

const char kNoConnector[] = "MeroDriverConnector is not initialized or invalid";

// How long a request waits for the connector's thread before it asks whether its client is
// still there.
constexpr std::chrono::milliseconds cancelPollInterval{50};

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

// One request's hand-over, guarded by the gate's mutex: the functor skips work nobody waits for.
struct HandOverCall
{
    bool done = false;
    bool abandoned = false;
};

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

} // namespace

// Shared with the functors posted to the connector's thread, which may outlive both the waiting
// handler and the service itself.
struct TspiotServiceImpl::HandOverGate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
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

void TspiotServiceImpl::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->stopping = true;
    }
    gate->changed.notify_all();
    streams.stop();
}

void TspiotServiceImpl::run()
{
    LOG_INFO(Log::kServer);
}

grpc::Status TspiotServiceImpl::handOver(grpc::ServerContext *context, MeroDriverConnector *driver,
                                         std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->stopping) {
            LOG_WARNING(Log::kServer) << "Request refused:" << ApiTexts::kStopping;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping);
        }
    }
    // Waiting for our own thread would never end.
    if (QThread::currentThread() == driver->thread()) {
        work();
        return grpc::Status::OK;
    }

    // No blocking queued call: the connector's thread is also the one that stops the server,
    // and a stop must be able to release the handlers that wait for it.
    auto call = std::make_shared<HandOverCall>();
    const std::shared_ptr<HandOverGate> shared = gate;
    QMetaObject::invokeMethod(
        driver,
        [shared, call, work = std::move(work)] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->stopping || call->abandoned)
                    return;
            }
            work();
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                call->done = true;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    StageStamps::mark(StageStamps::RequestHandedOver);
    LOG_TRACE(Log::kServer) << "Waiting for the connector's thread";

    std::unique_lock<std::mutex> lock(gate->mutex);
    while (!call->done) {
        if (gate->stopping) {
            call->abandoned = true;
            LOG_WARNING(Log::kServer) << "Request released:" << ApiTexts::kStopping;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping);
        }
        // Asking gRPC whether the client gave up polls the call's completion queue, which costs
        // more than the whole hand-over: ask only when a wait passes without news.
        if (gate->changed.wait_for(lock, cancelPollInterval,
                                   [&] { return call->done || gate->stopping; }))
            continue;
        lock.unlock();
        const bool cancelled = context && context->IsCancelled();
        lock.lock();
        if (cancelled && !call->done) {
            call->abandoned = true;
            LOG_WARNING(Log::kServer) << "Request cancelled by the client";
            return grpc::Status::CANCELLED;
        }
    }
    return grpc::Status::OK;
}

grpc::Status TspiotServiceImpl::GetConnectedEcrList(grpc::ServerContext *context,
                                                    const google::protobuf::Empty *,
                                                    dkkt_tspiot::EcrList *response)
{
    StageStamps::mark(StageStamps::RequestHandlerEntry);
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        return grpc::Status::OK;
    }

    auto devices = std::make_shared<QVector<EcrInfo>>();
    const grpc::Status status = handOver(context, driver, [driver, devices] {
        StageStamps::mark(StageStamps::RequestConnectorRuns);
        driver->readDeviceList();
        *devices = driver->getDevicesSafe();
        StageStamps::mark(StageStamps::RequestWorkDone);
    });
    StageStamps::mark(StageStamps::RequestHandlerResumes);
    if (!status.ok())
        return status;

    for (const EcrInfo &ecr : *devices) {
        *response->add_list() = ecr;
        LOG_INFO(Log::kServer) << " ecr_serial: " << QString::fromStdString(ecr.ecr_serial());
        LOG_INFO(Log::kServer) << " ecr_fw_version: "
                               << QString::fromStdString(ecr.ecr_fw_version());
        LOG_INFO(Log::kServer) << "ecr.DebugString: " << ecr.DebugString().c_str();
    }
    StageStamps::mark(StageStamps::ReplyBuilt);
    return grpc::Status::OK;
}

grpc::Status TspiotServiceImpl::Connect(grpc::ServerContext *context,
                                        const dkkt_tspiot::EcrInfo *request,
                                        dkkt_tspiot::Error *response)
{
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        setError(response, 1, kNoConnector);
        return grpc::Status::OK;
    }

    const std::string serial = request->ecr_serial();
    auto connected = std::make_shared<bool>(false);
    const grpc::Status status = handOver(context, driver, [driver, serial, connected] {
        // The register already current needs no word with the driver.
        *connected = driver->getCurrentSerialSafe() == serial || driver->connectToEcr(serial);
    });
    if (!status.ok())
        return status;

    if (*connected)
        setError(response, 0, "Connected");
    else
        setError(response, 1, "Failed connect to " + serial);
    return grpc::Status::OK;
}

grpc::Status TspiotServiceImpl::GetEcrInfo(grpc::ServerContext *context,
                                           const google::protobuf::Empty *,
                                           dkkt_tspiot::EcrInfo *response)
{
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        setError(response->mutable_error(), 1, kNoConnector);
        return grpc::Status::OK;
    }

    auto info = std::make_shared<EcrInfo>();
    const grpc::Status status =
        handOver(context, driver, [driver, info] { driver->getKktInfo(*info); });
    if (!status.ok())
        return status;
    *response = *info;
    return grpc::Status::OK;
}

grpc::Status TspiotServiceImpl::SetImcPermission(grpc::ServerContext *context,
                                                 const dkkt_tspiot::ImcPermission *request,
                                                 google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver)
        return grpc::Status::OK;

    const dkkt_tspiot::ImcPermission permission = *request;
    return handOver(context, driver,
                    [driver, permission] { driver->setImcPermission(permission); });
}

grpc::Status TspiotServiceImpl::crypt(grpc::ServerContext *context,
                                      const dkkt_tspiot::EncryptedData *request,
                                      dkkt_tspiot::EncryptedData *response, bool encrypt,
                                      bool *succeeded)
{
    MeroDriverConnector *const driver = connector.load();
    auto outcome = std::make_shared<CryptOutcome>();
    const EncryptedData copy = *request;
    const grpc::Status status = handOver(context, driver, [driver, copy, outcome, encrypt] {
        outcome->ok = encrypt ? driver->encryptData(copy, outcome->text)
                              : driver->decryptData(copy, outcome->text);
    });
    if (!status.ok())
        return status;
    *succeeded = outcome->ok;
    if (outcome->ok)
        fillCryptSuccess(*request, *outcome, response);
    return grpc::Status::OK;
}

grpc::Status TspiotServiceImpl::EncryptData(grpc::ServerContext *context,
                                            const dkkt_tspiot::EncryptedData *request,
                                            dkkt_tspiot::EncryptedData *response)
{
    LOG_INFO(Log::kServer) << loggableText(*request).c_str();
    if (!connector.load()) {
        setError(response->mutable_error(), 1, "MeroDriverConnector not initialized");
        LOG_ERROR(Log::kServer) << response->DebugString().c_str();
        return grpc::Status(grpc::StatusCode::INTERNAL, "Connector not initialized");
    }

    bool succeeded = false;
    const grpc::Status status = crypt(context, request, response, true, &succeeded);
    if (!status.ok())
        return status;
    if (succeeded) {
        LOG_INFO(Log::kServer) << " success";
        LOG_INFO(Log::kServer) << loggableText(*response).c_str();
        return grpc::Status::OK;
    }
    const char failure[] = "Encryption failed";
    setError(response->mutable_error(), 2, failure);
    LOG_INFO(Log::kServer) << " failed";
    LOG_ERROR(Log::kServer) << response->DebugString().c_str();
    return grpc::Status(grpc::StatusCode::INTERNAL, failure);
}

grpc::Status TspiotServiceImpl::DecryptData(grpc::ServerContext *context,
                                            const dkkt_tspiot::EncryptedData *request,
                                            dkkt_tspiot::EncryptedData *response)
{
    LOG_INFO(Log::kServer) << loggableText(*request).c_str();
    if (!connector.load()) {
        setError(response->mutable_error(), 1, "MeroDriverConnector not initialized");
        LOG_ERROR(Log::kServer) << response->DebugString().c_str();
        return grpc::Status(grpc::StatusCode::INTERNAL, "Connector not initialized");
    }

    bool succeeded = false;
    const grpc::Status status = crypt(context, request, response, false, &succeeded);
    if (!status.ok())
        return status;
    if (succeeded) {
        LOG_INFO(Log::kServer) << " success";
        LOG_INFO(Log::kServer) << loggableText(*response).c_str();
        return grpc::Status::OK;
    }
    const char failure[] = "DecryptData failed";
    setError(response->mutable_error(), 2, failure);
    LOG_INFO(Log::kServer) << " failed";
    LOG_ERROR(Log::kServer) << response->DebugString().c_str();
    return grpc::Status(grpc::StatusCode::INTERNAL, failure);
}
