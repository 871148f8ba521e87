// The terminal's event streams: one reactor per open stream, fed from the connector's thread.
#include "server.h"

#include "apitexts.h"
#include "logcategories.h"
#include "logger.h"
#include "logpass.h"
#include "stagestamps.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QVariant>

#include <grpcpp/alarm.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// Serves twice on a refusal: in the warning line and as the status text the terminal receives.
const char kTooManyStreams[] = "Too many open streams of this kind";

// A missing key, or a value that is not a JSON string, gives an empty string. Numbers are not
// converted: {"inn": 77} read as "inn" yields "".
std::string text(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().toStdString();
}

dkkt_tspiot::ReceiptImcData receiptFrom(const QJsonObject &data)
{
    dkkt_tspiot::ReceiptImcData receipt;
    // A missing, non-numeric or fractional id becomes 0, so the receipt is still sent.
    receipt.set_receipt_id(
        static_cast<std::uint32_t>(data.value(QStringLiteral("receipt_id")).toInt(0)));
    receipt.set_ofd_status(text(data, QStringLiteral("ofd_status")));
    // A missing key or a value of another type gives an empty array, and the receipt goes out
    // without codes.
    const QJsonArray codes = data.value(QStringLiteral("imc")).toArray();
    for (const QJsonValue &value : codes) {
        // Entries that are not objects are skipped: [{"cis":"A"}, 5] produces one imc.
        if (!value.isObject())
            continue;
        const QJsonObject element = value.toObject();
        // The receipt owns the new entry. It is added before its keys are looked at, so an object
        // with neither key still goes out as an empty entry.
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
    // The detour through QVariant accepts both 12 and "12". The default 5 stands in only for an
    // absent key; a value that is present but not convertible gives 0.
    error.set_code(data.contains(codeKey)
                       ? static_cast<std::uint32_t>(data.value(codeKey).toVariant().toLongLong())
                       : 5U);
    // The default text likewise covers only an absent key. A message that is present but not a
    // string is sent empty.
    error.set_message(data.contains(messageKey) ? text(data, messageKey)
                                                : QStringLiteral("Ошибка ККТ").toStdString());
    error.set_module(ApiTexts::kModule);
    return error;
}

} // namespace

// One open stream: writes what the stream's queue hands it, one message at a time, and ends
// the call when the stream ends. It lives until gRPC is done with the call.
template<typename T>
class TspiotServiceImpl::StreamReactor final : public grpc::ServerWriteReactor<T>,
                                               public EventStreams::Sink
{
public:
    StreamReactor(TspiotServiceImpl *service, grpc::CallbackServerContext *context,
                  MessageType kind, const char *function)
        : service(service)
        , context(context)
        , kind(kind)
        , function(function)
    {}

    // Ends in one of two ways: the stream is registered and later calls arrive through the Sink
    // methods, or the call is finished here. After a refusal the member stream stays null, which
    // OnCancel relies on.
    void start()
    {
        if (!service->admitted(context, function)) {
            finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, ApiTexts::kCallerRefused));
            return;
        }
        EventStreams::Refusal refused = EventStreams::Refusal::None;
        // The returned pointer is only tested; the reactor's own reference comes through attach.
        // The refusal reason is read only when the result is null.
        if (service->openStream(kind, this, &refused))
            return;
        if (refused == EventStreams::Refusal::KindIsFull) {
            MERO_LOG_FOR(Warning, Log::kServer, function) << "Stream refused:" << kTooManyStreams;
            finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyStreams));
            return;
        }
        finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping));
    }

    // The one place where stream is set. OnWriteDone dereferences it without a check, so this has
    // to come before the first write.
    void attach(const std::shared_ptr<EventStreams::Stream> &opened) override { stream = opened; }

    // StartWrite takes a bare pointer and does not copy the message, so current keeps it alive
    // until OnWriteDone.
    void write(const EventStreams::Message &message) override
    {
        // onMeroEventReceived builds the message type of the stream's kind.
        current = message;
        {
            // Set before StartWrite, because the completion may run on another thread before
            // StartWrite returns. Set afterwards, the flag could stay true with no write under
            // way, and a cut-off would cancel a healthy call.
            std::lock_guard<std::mutex> lock(cutMutex);
            writing = true;
        }
        StageStamps::mark(StageStamps::EventWriteStarted);
        // The cast is unchecked. The T given to newStream and the type built for that kind in
        // onMeroEventReceived have to agree, as CashierInfo does for CashierChange.
        this->StartWrite(static_cast<const T *>(current.get()));
    }

    // Takes a second hold for the alarm's callback, so that OnDone cannot delete the reactor while
    // the callback is still to come.
    void endPending() override
    {
        // A terminal that does not read never lets the write under way complete, and the end
        // waits for it. It gets a moment; then the call is cancelled, which fails the write.
        holds.fetch_add(1);
        // Tells OnDone that there is an alarm to cancel; otherwise a finished reactor would linger
        // until the grace ran out.
        cutOffSet = true;
        // Read once, so a later setStalledWriteGrace does not move this deadline. With the initial
        // 1000 the call gets one second.
        const std::chrono::milliseconds grace(service->stalledWriteGraceMs.load());
        cutOff.Set(std::chrono::system_clock::now() + grace, [this](bool expired) {
            {
                // While the write is under way the call cannot be done, nor its context gone.
                std::lock_guard<std::mutex> lock(cutMutex);
                // expired is false when OnDone cancelled the alarm. If the write completed in
                // time, writing is false and the call is left to end with its own status. Holding
                // the lock across TryCancel keeps OnWriteDone from going further, and so the
                // context in place.
                if (expired && writing)
                    context->TryCancel();
            }
            // Stays outside the lock and last in the callback: it may delete the reactor, and
            // cutMutex with it.
            release();
        });
    }

    // After finish the reactor may be deleted from another thread at any moment, so nothing here
    // touches a member past that call.
    void end(EventStreams::End reason) override
    {
        // The stream leaves the registry (and the kind may be switched off) before the
        // terminal learns that it has ended.
        service->closeStream(stream, kind);
        // gRPC wants exactly one Finish for a call. A new reason needs its own case, or its calls
        // would never end.
        switch (reason) {
        case EventStreams::End::Overflowed:
            finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                "Too many events waiting for the stream"));
            return;
        case EventStreams::End::Stopped:
            finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, ApiTexts::kStopping));
            return;
        // A cancelled call still has to be finished, since OnDone comes only after that.
        case EventStreams::End::Cancelled:
            finish(grpc::Status::CANCELLED);
            return;
        // A failed write means that the call is already broken, so the status makes no difference
        // to the terminal.
        case EventStreams::End::WriteFailed:
            finish(grpc::Status::OK);
            return;
        }
    }

    // The flag and the message are cleared before the queue is told, because it may hand over the
    // next message from inside written, and clearing later would wipe that one. The stream may
    // also end there, so written stays the last statement.
    void OnWriteDone(bool ok) override
    {
        {
            std::lock_guard<std::mutex> lock(cutMutex);
            writing = false;
        }
        current.reset();
        service->streams.written(*stream, ok);
    }

    void OnCancel() override
    {
        // Null when start refused the call, which has then been finished already. Otherwise the
        // end goes through the queue rather than straight to finish, so the stream is also closed
        // in the registry.
        if (stream)
            service->streams.end(*stream, EventStreams::End::Cancelled);
    }

    void OnDone() override
    {
        // A cut-off still waiting fires at once (not expired), and the last hold goes.
        if (cutOffSet)
            cutOff.Cancel();
        // Drops the hold the reactor was created with. Without a pending cut-off this deletes it,
        // so nothing may follow.
        release();
    }

private:
    // The reactor lives until gRPC is done with the call and no cut-off is waiting.
    void release()
    {
        // fetch_sub returns the value before the subtraction, so 1 means the last hold. With a
        // cut-off the count goes 1, 2, 1, 0, and whichever of OnDone and the alarm comes second
        // deletes the reactor.
        if (holds.fetch_sub(1) == 1)
            delete this;
    }

    // Logs before Finish, since the members may be gone afterwards. Refused calls pass here too,
    // so a close line does not prove that a stream was open.
    void finish(const grpc::Status &status)
    {
        MessageLogger(loggerInstance(), Logger::Info, __FILE__, __LINE__, function, Log::kServer)
                .write()
            << " close: " << messageTypeName(kind);
        this->Finish(status);
    }

    // Not owned: the service has to outlive every reactor, which calls back into it when writes
    // complete and when the stream ends.
    TspiotServiceImpl *const service;
    grpc::CallbackServerContext *const context;
    const MessageType kind;
    // Only the pointer is kept, so the text has to outlive the call; the Subscribe methods pass
    // Q_FUNC_INFO, which does.
    const char *const function;
    std::shared_ptr<EventStreams::Stream> stream;
    // Shared with the other streams of the kind, hence read and never changed.
    EventStreams::Message current;
    std::mutex cutMutex;
    bool writing = false; // guarded by cutMutex
    // One hold for the gRPC call, and one more while a cut-off is waiting.
    std::atomic<int> holds{1};
    std::atomic<bool> cutOffSet{false};
    grpc::Alarm cutOff;
};

std::shared_ptr<EventStreams::Stream> TspiotServiceImpl::openStream(MessageType kind,
                                                                    EventStreams::Sink *sink,
                                                                    EventStreams::Refusal *refused)
{
    // Covers the signal as well as the registry change. Otherwise a last close could be followed
    // by a new first open whose "true" overtakes the older "false". The mutex is not recursive, so
    // a directly connected slot must not open or close a stream.
    std::lock_guard<std::mutex> lock(subscribeMutex);
    bool first = false;
    std::shared_ptr<EventStreams::Stream> stream = streams.open(kind, sink, &first, refused);
    if (stream && first)
        emit sendSubscribe(kind, true);
    return stream;
}

void TspiotServiceImpl::closeStream(const std::shared_ptr<EventStreams::Stream> &stream,
                                    MessageType kind)
{
    std::lock_guard<std::mutex> lock(subscribeMutex);
    // True for the last stream of the kind: with two open, the first close is silent and the
    // second emits the signal.
    if (streams.close(stream))
        emit sendSubscribe(kind, false);
}

template<typename T>
grpc::ServerWriteReactor<T> *TspiotServiceImpl::newStream(grpc::CallbackServerContext *context,
                                                          MessageType kind, const char *function)
{
    // The reactor owns itself and is deleted in release. The pointer is still good after start,
    // even if the call was refused there, because OnDone cannot come before gRPC has been given
    // the reactor.
    auto *reactor = new StreamReactor<T>(this, context, kind, function);
    reactor->start();
    return reactor;
}

grpc::ServerWriteReactor<dkkt_tspiot::Error> *
TspiotServiceImpl::SubscribeToEcrErrors(grpc::CallbackServerContext *context,
                                        const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(ErrorType);
    // Q_FUNC_INFO is expanded here rather than in newStream, so that the stream's log lines name
    // the method the terminal called.
    return newStream<dkkt_tspiot::Error>(context, ErrorType, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToShiftOpeningEvents(grpc::CallbackServerContext *context,
                                                 const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "subscribe OpenShift";
    // The message has no content; its arrival is the event.
    return newStream<google::protobuf::Empty>(context, OpenShift, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToShiftClosingEvents(grpc::CallbackServerContext *context,
                                                 const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CloseShift);
    return newStream<google::protobuf::Empty>(context, CloseShift, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<google::protobuf::Empty> *
TspiotServiceImpl::SubscribeToImcPermissionRequests(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(PermissionRequests);
    return newStream<google::protobuf::Empty>(context, PermissionRequests, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
TspiotServiceImpl::SubscribeToImcLocalMethodsEvents(grpc::CallbackServerContext *context,
                                                    const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CheckCodeMarkInFn);
    return newStream<dkkt_tspiot::ImcData>(context, CheckCodeMarkInFn, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
TspiotServiceImpl::SubscribeToImcOnlineMethodsEvents(grpc::CallbackServerContext *context,
                                                     const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CheckCodeMarkInOism);
    return newStream<dkkt_tspiot::ImcData>(context, CheckCodeMarkInOism, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::ReceiptImcData> *
TspiotServiceImpl::SubscribeToReceiptData(grpc::CallbackServerContext *context,
                                          const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CloseReceiptWithKm);
    return newStream<dkkt_tspiot::ReceiptImcData>(context, CloseReceiptWithKm, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::CashierInfo> *
TspiotServiceImpl::SubscribeToCashierRegistrationEvents(grpc::CallbackServerContext *context,
                                                        const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(CashierChange);
    return newStream<dkkt_tspiot::CashierInfo>(context, CashierChange, Q_FUNC_INFO);
}

grpc::ServerWriteReactor<dkkt_tspiot::IsmNoticeData> *
TspiotServiceImpl::SubscribeToIsmNoticeEvents(grpc::CallbackServerContext *context,
                                              const google::protobuf::Empty *)
{
    LOG_INFO(Log::kServer) << "  for event:" << static_cast<int>(MessageType::IsmNoticeData);
    return newStream<dkkt_tspiot::IsmNoticeData>(context, MessageType::IsmNoticeData, Q_FUNC_INFO);
}

void TspiotServiceImpl::onMeroEventReceived(MessageType event, const QJsonObject &eventData)
{
    StageStamps::mark(StageStamps::EventHandled);
    const QString name = messageTypeName(event);
    LOG_INFO(Log::kServer) << "Event received: " << name;

    // Built once, queued for every open stream of the kind; a terminal that does not read
    // costs its own queue, never this thread.
    const auto publish = [&](const EventStreams::Message &message) {
        // Within a log pass the event waits in its queues until the pass's records are in
        // their files.
        const bool held = LogPass::isOpen();
        // Every queue gets the same message object, so it must not be modified once published.
        const EventStreams::Published published = streams.publish(event, message, held);
        // exchange returns the old value, so one pass registers one callback: for three held
        // events it gives false, true, true, and only the first registers.
        if (held && !releaseWaiting.exchange(true)) {
            // The flag is cleared before the release. In the other order, an event held during the
            // release would still see true, register nothing and could be left waiting. The
            // callback may run after this method has returned, so it captures this and none of the
            // locals.
            LogPass::afterCommit([this] {
                releaseWaiting = false;
                streams.release();
            });
        }
        for (int i = 0; i < published.overflowed; ++i) {
            LOG_WARNING(Log::kServer)
                << "Stream queue overflow, closing a stream of" << name << "with"
                << static_cast<qulonglong>(streams.queueLimit()) << "events waiting";
        }
        // The byte limit spans the queues of all kinds, so a stream ended here may be of another
        // kind than this event; the line therefore names ended.kind.
        for (const EventStreams::OverBudget &ended : published.overBudget) {
            LOG_WARNING(Log::kServer)
                << "Queued events over budget, closing a stream of" << messageTypeName(ended.kind)
                << "with" << static_cast<qulonglong>(ended.bytes) << "bytes waiting";
        }
    };
    // Saves building a message nobody would get. It is a snapshot, not a lock: streams may open or
    // close before publish.
    const auto subscribed = [&] { return streams.openCount(event) > 0; };
    const auto sendImcData = [&] {
        if (!subscribed())
            return;
        auto message = std::make_shared<dkkt_tspiot::ImcData>();
        const QString key = QStringLiteral("data");
        // Without the key the event is still published, with json_data left unset.
        if (eventData.contains(key))
            message->set_json_data(text(eventData, key));
        publish(message);
        // The local pointer keeps the message alive, so its size can be read even if the streams
        // are already done with it.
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
    case CheckCodeMarkInFn:
    case CheckCodeMarkInOism:
        sendImcData();
        break;
    case CloseReceiptWithKm:
        if (subscribed()) {
            auto message = std::make_shared<dkkt_tspiot::ReceiptImcData>(receiptFrom(eventData));
            publish(message);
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
            // A missing or non-numeric id is sent as 0.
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
    case ErrorType: {
        auto message = std::make_shared<dkkt_tspiot::Error>(ecrErrorFrom(eventData));
        if (subscribed())
            publish(message);
        break;
    }
    // Nothing is queued for such a kind. A new stream kind needs a case above that builds the same
    // message type as its Subscribe method names.
    default:
        LOG_ERROR(Log::kServer) << "Unknown or unhandled message type: " << static_cast<int>(event);
        break;
    }

    LOG_INFO(Log::kServer) << "Event received end " << name;
}
