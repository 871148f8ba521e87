/*
 * Answers gRPC calls by running driver work on the thread of a Qt object and by turning that
 * object's JSON events into protobuf streams. A unary handler loads the connector pointer, copies
 * its input, passes a functor to handOver and waits; results come back in shared objects that are
 * copied into the response once the status is OK. Each subscription becomes a reactor registered
 * in streams, and onMeroEventReceived publishes one built message to the open streams of its kind.
 * Opening the first stream of a kind and closing the last emit sendSubscribe. shutdown raises the
 * gate's flag and then stops the streams, which frees waiting handlers.
 */
#include "server.h"

#include "log.h"
#include "logger.h"
#include "meroconnector.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QMetaObject>
#include <QThread>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EncryptedData;

namespace {

const char kModule[] = "DKKT";
const char kNoConnector[] = "MeroDriverConnector is not initialized or invalid";
const char kStopping[] = "Service is stopping";

// How long a request waits for the connector's thread before it asks whether its client is
// still there.
constexpr std::chrono::milliseconds cancelPollInterval{50};

// Also used for success: Connect reports a good outcome with code 0, failures here carry 1 or 2.
void setError(dkkt_tspiot::Error *error, std::uint32_t code, const std::string &message)
{
    error->set_code(code);
    error->set_message(message);
    error->set_module(kModule);
}

// For 16 the result is "<16 bytes>".
std::string sizeText(std::size_t bytes)
{
    return "<" + std::to_string(bytes) + " bytes>";
}

// The text format of an encryption message with the texts replaced by their sizes: what goes
// through the register's cipher never reaches a log file.
std::string loggableText(const EncryptedData &message)
{
    // Masking happens on a copy, so the caller's message keeps its payload for the driver or the
    // client.
    EncryptedData shown = message;
    // Calling set_data switches the oneof to data and drops the member it held, so it runs just
    // when data is already the active member.
    if (shown.Value_case() == EncryptedData::kData)
        shown.set_data(sizeText(message.data().size()));
    // The presence check keeps an absent field absent in the log instead of showing it as zero
    // bytes.
    if (shown.has_extra_data())
        shown.set_extra_data(sizeText(message.extra_data().size()));
    return shown.DebugString();
}

// One request's hand-over, guarded by the gate's mutex: the functor skips work nobody waits for.
struct HandOverCall
{
    // Set by the connector's thread after the work has returned; the waiting handler reads it as
    // "results are complete".
    bool done = false;
    // Set by the handler when it gives up. The functor looks at it once, before the work, so work
    // already under way is not interrupted.
    bool abandoned = false;
};

// The outcome of one encryption or decryption on the connector's thread.
struct CryptOutcome
{
    // Starts as false, so text counts as a result just when the driver call has reported success.
    bool ok = false;
    QString text;
};

// Echoes the request's protocol type next to the driver's text. Extra data is copied back under a
// presence check, so a request without it gets a response without it.
void fillCryptSuccess(const EncryptedData &request, const CryptOutcome &outcome,
                      EncryptedData *response)
{
    response->set_data(outcome.text.toStdString());
    response->set_protocol_type(request.protocol_type());
    if (request.has_extra_data())
        response->set_extra_data(request.extra_data());
}

// A missing key or a value that is not a string gives an empty string: {"inn": 123} yields "", not
// "123".
std::string text(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().toStdString();
}

dkkt_tspiot::ReceiptImcData receiptFrom(const QJsonObject &data)
{
    dkkt_tspiot::ReceiptImcData receipt;
    // A missing, non-numeric or fractional receipt_id becomes 0.
    receipt.set_receipt_id(
        static_cast<std::uint32_t>(data.value(QStringLiteral("receipt_id")).toInt(0)));
    receipt.set_ofd_status(text(data, QStringLiteral("ofd_status")));
    // A missing or non-array "imc" gives an empty array, so the receipt is still returned, with no
    // entries.
    const QJsonArray codes = data.value(QStringLiteral("imc")).toArray();
    for (const QJsonValue &value : codes) {
        // Elements that are not objects are dropped, so the receipt can hold fewer entries than
        // the JSON array.
        if (!value.isObject())
            continue;
        const QJsonObject element = value.toObject();
        // The entry is added before its keys are checked: an empty object still produces an entry
        // with no field set. The receipt owns the returned pointer.
        dkkt_tspiot::Imc *imc = receipt.add_imc();
        if (element.contains(QStringLiteral("cis")))
            imc->set_cis(text(element, QStringLiteral("cis")));
        if (element.contains(QStringLiteral("ofd_status")))
            imc->set_ofd_status(text(element, QStringLiteral("ofd_status")));
    }
    return receipt;
}

dkkt_tspiot::Error ecrErrorFrom(const QJsonObject &data)
{
    dkkt_tspiot::Error error;
    const QString codeKey = QStringLiteral("errorCode");
    const QString messageKey = QStringLiteral("errorMessage");
    // Going through QVariant accepts numeric strings as well as numbers, so both 12 and "12" give
    // 12. The fallback 5 applies when the key is absent; a text that is not a number gives 0.
    error.set_code(data.contains(codeKey)
                       ? static_cast<std::uint32_t>(data.value(codeKey).toVariant().toLongLong())
                       : 5U);
    // The default text likewise depends on the key being absent. A present value that is not a
    // string gives an empty message.
    error.set_message(data.contains(messageKey) ? text(data, messageKey)
                                                : QStringLiteral("Ошибка ККТ").toStdString());
    error.set_module(kModule);
    return error;
}

} // namespace

// Shared with the functors posted to the connector's thread, which may outlive both the waiting
// handler and the service itself.
struct TspiotServiceImpl::HandOverGate
{
    // Guards stopping and also the done and abandoned flags of every HandOverCall.
    std::mutex mutex;
    // Shared by all waiting handlers. A wake-up may belong to another request, so each waiter
    // tests its own call again, and notifications go to all.
    std::condition_variable changed;
    // Goes from false to true once and is never lowered again here.
    bool stopping = false;
};

// Qt needs a registered type to carry a MessageType argument through a queued signal connection.
// The gate is created once and never replaced, so functors can keep their own reference to it.
TspiotServiceImpl::TspiotServiceImpl(QObject *parent, MeroDriverConnector *connector)
    : QObject(parent)
    , connector(connector)
    , gate(std::make_shared<HandOverGate>())
{
    registerMessageTypeMetaType();
}

// Raising the stop flag before the members are destroyed makes functors still queued on the
// connector's thread skip their work. They hold their own reference to the gate, so they can read
// the flag after this object is gone.
TspiotServiceImpl::~TspiotServiceImpl()
{
    shutdown();
    LOG_INFO(Log::kCore) << "~TspiotServiceImpl()";
}

// The new pointer counts for requests that load it later. A request already handed over goes on
// with the driver it loaded, so that driver has to outlive it. Null sends later requests down
// their no-connector paths.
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

int TspiotServiceImpl::openStreamCount(MessageType kind) const
{
    return streams.openCount(kind);
}

void TspiotServiceImpl::shutdown()
{
    {
        // The flag changes under the mutex so that a handler cannot test it, find it false and
        // then go to sleep past the notification.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->stopping = true;
    }
    gate->changed.notify_all();
    // The gate's mutex is already released here, so ending the streams does not hold up handlers
    // on their way out.
    streams.stop();
}

void TspiotServiceImpl::run()
{
    LOG_INFO(Log::kServer);
}

// Runs work on the driver's thread and blocks until it has finished, the service stops or the
// client cancels. After a status other than OK the work may still be running or may never run. It
// must therefore own everything it touches, through copies or shared pointers, and the caller must
// not read its results.
grpc::Status TspiotServiceImpl::handOver(grpc::ServerContext *context, MeroDriverConnector *driver,
                                         std::function<void()> work)
{
    {
        // Refuses early, before anything is queued. The lock is dropped again because the direct
        // call below must not run under it.
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->stopping) {
            LOG_WARNING(Log::kServer) << "Request refused:" << kStopping;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping);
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
    // The functor captures this local copy rather than the member, which would capture the service
    // itself.
    const std::shared_ptr<HandOverGate> shared = gate;
    QMetaObject::invokeMethod(
        driver,
        [shared, call, work = std::move(work)] {
            {
                // The check has its own scope so the mutex is free while the driver works;
                // otherwise shutdown and every other request would wait for the register.
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->stopping || call->abandoned)
                    return;
            }
            work();
            {
                // Setting done under the mutex rules out a missed wake-up and also makes
                // everything work wrote visible to the handler that sees the flag.
                std::lock_guard<std::mutex> lock(shared->mutex);
                call->done = true;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    LOG_TRACE(Log::kServer) << "Waiting for the connector's thread";

    // The work may already have finished by now; the loop then ends without waiting.
    std::unique_lock<std::mutex> lock(gate->mutex);
    // done is tested before stopping, so a finished result is returned with OK even if a stop
    // arrives at the same moment.
    while (!call->done) {
        if (gate->stopping) {
            call->abandoned = true;
            LOG_WARNING(Log::kServer) << "Request released:" << kStopping;
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping);
        }
        // Asking gRPC whether the client gave up polls the call's completion queue, which costs
        // more than the whole hand-over: ask only when a wait passes without news.
        if (gate->changed.wait_for(lock, cancelPollInterval,
                                   [&] { return call->done || gate->stopping; }))
            continue;
        // Every request and the connector's thread share this mutex, so it is not held during the
        // gRPC query. Work that takes 120 ms leads to about two such queries, after 50 and 100 ms.
        lock.unlock();
        const bool cancelled = context && context->IsCancelled();
        lock.lock();
        // The work may have finished while the mutex was free. A completed result wins over the
        // cancellation.
        if (cancelled && !call->done) {
            call->abandoned = true;
            LOG_WARNING(Log::kServer) << "Request cancelled by the client";
            return grpc::Status::CANCELLED;
        }
    }
    return grpc::Status::OK;
}

// Without a connector the answer is OK with an empty list; GetEcrInfo and Connect put an error in
// the response instead.
grpc::Status TspiotServiceImpl::GetConnectedEcrList(grpc::ServerContext *context,
                                                    const google::protobuf::Empty *,
                                                    dkkt_tspiot::EcrList *response)
{
    LOG_INFO(Log::kServer);
    MeroDriverConnector *const driver = connector.load();
    if (!driver) {
        LOG_ERROR(Log::kServer) << kNoConnector;
        return grpc::Status::OK;
    }

    // Shared with the functor, which may still be filling it after this handler has returned
    // early.
    auto devices = std::make_shared<QVector<EcrInfo>>();
    const grpc::Status status = handOver(context, driver, [driver, devices] {
        driver->readDeviceList();
        *devices = driver->getDevicesSafe();
    });
    // The list may be in use on the other thread unless the status is OK, so it is not read before
    // this check.
    if (!status.ok())
        return status;

    for (const EcrInfo &ecr : *devices) {
        *response->add_list() = ecr;
        LOG_INFO(Log::kServer) << " ecr_serial: " << QString::fromStdString(ecr.ecr_serial());
        LOG_INFO(Log::kServer) << " ecr_fw_version: "
                               << QString::fromStdString(ecr.ecr_fw_version());
        LOG_INFO(Log::kServer) << "ecr.DebugString: " << ecr.DebugString().c_str();
    }
    return grpc::Status::OK;
}

// A failed connection is reported in the body with code 1 while the gRPC status stays OK. Any
// other status comes from the hand-over and leaves the response unfilled.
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

    // The request belongs to gRPC and may be gone before an abandoned functor has finished, so the
    // serial is copied.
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

    // The driver fills this private object rather than response, which an abandoned functor could
    // outlive.
    auto info = std::make_shared<EcrInfo>();
    const grpc::Status status =
        handOver(context, driver, [driver, info] { driver->getKktInfo(*info); });
    if (!status.ok())
        return status;
    *response = *info;
    return grpc::Status::OK;
}

// With no connector the call returns OK and nothing is forwarded; otherwise the status is that of
// the hand-over.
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

// Two results are kept apart: the returned status says whether the work was carried out, succeeded
// says whether the driver managed it. succeeded is written just when the status is OK, and
// response is filled just when both are good.
grpc::Status TspiotServiceImpl::crypt(grpc::ServerContext *context,
                                      const dkkt_tspiot::EncryptedData *request,
                                      dkkt_tspiot::EncryptedData *response, bool encrypt,
                                      bool *succeeded)
{
    MeroDriverConnector *const driver = connector.load();
    auto outcome = std::make_shared<CryptOutcome>();
    // A full copy, because the functor may run after gRPC has released the request.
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

// Checks the connector first, then lets crypt do the work. A hand-over status passes through
// unchanged, while a driver failure becomes code 2 in the response and INTERNAL as the status.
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
    // crypt leaves the response unfilled on failure, so the full text holds the error and no
    // payload needs masking.
    LOG_ERROR(Log::kServer) << response->DebugString().c_str();
    return grpc::Status(grpc::StatusCode::INTERNAL, failure);
}

// Same sequence as EncryptData, with crypt told to decrypt and its own failure text.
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

// One open stream: writes what the stream's queue hands it, one message at a time, and ends
// the call when the stream ends. It lives until gRPC is done with the call.
template<typename T>
class TspiotServiceImpl::StreamReactor final : public grpc::ServerWriteReactor<T>,
                                               public EventStreams::Sink
{
public:
    // Registration is left to start, so that the registry receives a fully built sink.
    StreamReactor(TspiotServiceImpl *service, MessageType kind, const char *function)
        : service(service)
        , kind(kind)
        , function(function)
    {}

    // A null stream means the registry refused it; the call is then finished at once and stream
    // stays null, which OnCancel relies on.
    void start()
    {
        stream = service->openStream(kind, this);
        if (!stream)
            finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping));
    }

    // gRPC reads the message until OnWriteDone, so current keeps it alive meanwhile. A reactor may
    // have one write outstanding, hence the queue has to wait for written before it calls this
    // again.
    void write(const EventStreams::Message &message) override
    {
        // onMeroEventReceived builds the message type of the stream's kind.
        current = message;
        this->StartWrite(static_cast<const T *>(current.get()));
    }

    // Maps the reason to the final status. Finish may be called once per call, so this must run at
    // most once for a stream.
    void end(EventStreams::End reason) override
    {
        // The stream leaves the registry (and the kind may be switched off) before the
        // terminal learns that it has ended.
        service->closeStream(stream, kind);
        switch (reason) {
        case EventStreams::End::Overflowed:
            finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                "Too many events waiting for the stream"));
            return;
        case EventStreams::End::Stopped:
            finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping));
            return;
        case EventStreams::End::Cancelled:
            finish(grpc::Status::CANCELLED);
            return;
        case EventStreams::End::WriteFailed:
            // A failed write means the client can no longer be reached; the status merely
            // completes the call so that OnDone follows.
            finish(grpc::Status::OK);
            return;
        }
    }

    void OnWriteDone(bool ok) override
    {
        // Released before written is called, since that may hand over the next message through
        // write; a later reset would drop that one while gRPC reads it.
        current.reset();
        service->streams.written(*stream, ok);
    }

    // Goes through the registry, so a cancelled stream is closed in end like any other. With a
    // null stream, start has already finished the call.
    void OnCancel() override
    {
        if (stream)
            service->streams.end(*stream, EventStreams::End::Cancelled);
    }

    // The last reaction gRPC delivers. The object was created with new in newStream and nothing
    // else deletes it.
    void OnDone() override { delete this; }

private:
    // Logs under the name of the subscribing method kept in function, not under this helper's
    // name.
    void finish(const grpc::Status &status)
    {
        MessageLogger(loggerInstance(), Logger::Info, __FILE__, __LINE__, function, Log::kServer)
                .write()
            << " close: " << messageTypeName(kind);
        // Must stay the last statement: OnDone can follow on another thread and delete the object.
        this->Finish(status);
    }

    // Not owned; the service must outlive its open calls.
    TspiotServiceImpl *const service;
    const MessageType kind;
    // The pointer is stored without a copy, so it needs static storage, which Q_FUNC_INFO
    // provides.
    const char *const function;
    std::shared_ptr<EventStreams::Stream> stream;
    EventStreams::Message current;
};

// The mutex joins the registry change and its signal into one step. Without it, a close could take
// the count from 1 to 0, a new stream could open and emit true, and the late false would then
// switch off a kind with one open stream. Slots connected directly run under this lock and must
// not open or close streams themselves, since the mutex is not recursive.
std::shared_ptr<EventStreams::Stream> TspiotServiceImpl::openStream(MessageType kind,
                                                                    EventStreams::Sink *sink)
{
    std::lock_guard<std::mutex> lock(subscribeMutex);
    bool first = false;
    std::shared_ptr<EventStreams::Stream> stream = streams.open(kind, sink, &first);
    if (stream && first)
        emit sendSubscribe(kind, true);
    return stream;
}

// Takes the same mutex as openStream, so the signals leave in the order of the registry changes.
void TspiotServiceImpl::closeStream(const std::shared_ptr<EventStreams::Stream> &stream,
                                    MessageType kind)
{
    std::lock_guard<std::mutex> lock(subscribeMutex);
    if (streams.close(stream))
        emit sendSubscribe(kind, false);
}

template<typename T>
grpc::ServerWriteReactor<T> *TspiotServiceImpl::newStream(MessageType kind, const char *function)
{
    auto *reactor = new StreamReactor<T>(this, kind, function);
    // May call Finish before gRPC has received the reactor; gRPC holds such an operation back
    // until the reactor is bound to the call, so returning the pointer is still valid.
    reactor->start();
    return reactor;
}

grpc::ServerWriteReactor<dkkt_tspiot::Error> *
TspiotServiceImpl::SubscribeToEcrErrors(grpc::CallbackServerContext *,
                                        const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(ErrorType);
    // The template argument must match the type onMeroEventReceived builds for this kind, because
    // write casts without a check. The same holds for every subscription below.
    return newStream<dkkt_tspiot::Error>(ErrorType, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToShiftOpeningEvents(grpc::CallbackServerContext *,
                                                 const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "subscribe OpenShift";
    // The message has no fields; its arrival is the whole news.
    return newStream<google::protobuf::Empty>(OpenShift, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToShiftClosingEvents(grpc::CallbackServerContext *,
                                                 const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CloseShift);
    return newStream<google::protobuf::Empty>(CloseShift, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToImcPermissionRequests(grpc::CallbackServerContext *,
                                                    const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(PermissionRequests);
    return newStream<google::protobuf::Empty>(PermissionRequests, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
TspiotServiceImpl::SubscribeToImcLocalMethodsEvents(grpc::CallbackServerContext *,
                                                    const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CheckCodeMarkInFn);
    return newStream<dkkt_tspiot::ImcData>(CheckCodeMarkInFn, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
TspiotServiceImpl::SubscribeToImcOnlineMethodsEvents(grpc::CallbackServerContext *,
                                                     const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CheckCodeMarkInOism);
    // Shares the message type of the local-methods stream but has its own kind, so each stream
    // receives just the events of its kind.
    return newStream<dkkt_tspiot::ImcData>(CheckCodeMarkInOism, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ReceiptImcData> *
TspiotServiceImpl::SubscribeToReceiptData(grpc::CallbackServerContext *,
                                          const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CloseReceiptWithKm);
    return newStream<dkkt_tspiot::ReceiptImcData>(CloseReceiptWithKm, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::CashierInfo> *
TspiotServiceImpl::SubscribeToCashierRegistrationEvents(grpc::CallbackServerContext *,
                                                        const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CashierChange);
    return newStream<dkkt_tspiot::CashierInfo>(CashierChange, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::IsmNoticeData> *
TspiotServiceImpl::SubscribeToIsmNoticeEvents(grpc::CallbackServerContext *,
                                              const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(MessageType::IsmNoticeData);
    // The qualified name tells the enumerator from the protobuf message of the same name.
    return newStream<dkkt_tspiot::IsmNoticeData>(MessageType::IsmNoticeData, Q_FUNC_INFO);
}

// Translates one JSON event into the message type of its kind. The message is shared by all
// receiving streams, so it must not be changed after publish.
void TspiotServiceImpl::onMeroEventReceived(MessageType event, const QJsonObject &eventData)
{
    const QString name = messageTypeName(event);
    LOG_INFO(Log::kServer) << "Event received: " << name;

    // Built once, queued for every open stream of the kind; a terminal that does not read
    // costs its own queue, never this thread.
    const auto publish = [&](const EventStreams::Message &message) {
        // overflowed is a count of streams, and each gets its own warning: 2 gives two lines.
        const EventStreams::Published published = streams.publish(event, message);
        for (int i = 0; i < published.overflowed; ++i) {
            LOG_WARNING(Log::kServer)
                << "Stream queue overflow, closing a stream of" << name << "with"
                << static_cast<qulonglong>(streams.queueLimit()) << "events waiting";
        }
    };
    // Saves building a message nobody would receive. Streams may open or close right after the
    // check, so it is a shortcut and no guarantee.
    const auto subscribed = [&] { return streams.openCount(event) > 0; };
    const auto sendImcData = [&] {
        if (!subscribed())
            return;
        auto message = std::make_shared<dkkt_tspiot::ImcData>();
        const QString key = QStringLiteral("data");
        // Without the key the message still goes out, with json_data left unset.
        if (eventData.contains(key))
            message->set_json_data(text(eventData, key));
        publish(message);
        // Logs the size and not the content.
        LOG_INFO(Log::kServer) << "ImcData sent, size: "
                               << static_cast<qulonglong>(message->json_data().size());
    };

    switch (event) {
    case OpenShift:
    case CloseShift:
        if (subscribed()) {
            LOG_INFO(Log::kServer) << "Event final " << name;
            publish(std::make_shared<google::protobuf::Empty>());
            LOG_INFO(Log::kServer) << "Event final end " << name;
        }
        break;
    // Both kinds use the same conversion; the helper works with event, so the streams of the kind
    // that arrived are the ones served.
    case CheckCodeMarkInFn:
    case CheckCodeMarkInOism:
        sendImcData();
        break;
    case CloseReceiptWithKm:
        if (subscribed()) {
            auto message = std::make_shared<dkkt_tspiot::ReceiptImcData>(receiptFrom(eventData));
            publish(message);
            // The count comes from the raw JSON array: three elements, one of them not an object,
            // log 3 while the message carries 2.
            LOG_INFO(Log::kServer)
                << "CloseReceiptWithKm sent, receipt_id: " << message->receipt_id()
                << ", imc count: " << eventData.value(QStringLiteral("imc")).toArray().size();
        }
        break;
    case CashierChange:
        if (subscribed()) {
            auto message = std::make_shared<dkkt_tspiot::CashierInfo>();
            message->set_operator_name(text(eventData, QStringLiteral("name")));
            message->set_operator_vatin(text(eventData, QStringLiteral("inn")));
            publish(message);
            LOG_INFO(Log::kServer)
                << "CashierChange sent: " << QString::fromStdString(message->operator_name());
        }
        break;
    case MessageType::IsmNoticeData:
        if (subscribed()) {
            auto message = std::make_shared<dkkt_tspiot::IsmNoticeData>();
            message->set_issue_date(text(eventData, QStringLiteral("issue_date")));
            message->set_send_date(text(eventData, QStringLiteral("send_date")));
            message->set_notice_id(
                static_cast<std::uint32_t>(eventData.value(QStringLiteral("notice_id")).toInt(0)));
            publish(message);
            LOG_INFO(Log::kServer) << "IsmNoticeData sent, notice_id: " << message->notice_id();
        }
        break;
    case PermissionRequests:
        if (subscribed())
            publish(std::make_shared<google::protobuf::Empty>());
        break;
    // The braces confine message to this case; a jump to default past its initialisation would not
    // compile.
    case ErrorType: {
        auto message = std::make_shared<dkkt_tspiot::Error>(ecrErrorFrom(eventData));
        if (subscribed())
            publish(message);
        break;
    }
    // Kinds without a case above are logged as errors and published to no stream.
    default:
        LOG_ERROR(Log::kServer) << "Unknown or unhandled message type: " << static_cast<int>(event);
        break;
    }

    LOG_INFO(Log::kServer) << "Event received end " << name;
}
