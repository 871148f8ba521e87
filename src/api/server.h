#pragma once

#include "callercheck.h"
#include "drivermessage.h"
#include "eventstreams.h"

#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <QJsonObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

class CallerCheck;
class MeroDriverConnector;

// Every method is a callback: a request posts its work to the connector's thread and is
// finished from there, and a stream is a reactor that only runs when there is something to do.
// No gRPC thread waits for the connector.
using TspiotServiceBase = dkkt_tspiot::TSPIOTService::CallbackService;

// The terminal's view of the service: the six requests, handed over to the connector's thread,
// and the nine event streams, fed by onMeroEventReceived on that thread.
// The meta-object answers to the generated service's name: moc is shown that base, which the
// compiler reaches through the callback layers.
class TspiotServiceImpl final : public QObject,
#ifdef Q_MOC_RUN
                                public dkkt_tspiot::TSPIOTService::Service
#else
                                public TspiotServiceBase
#endif
{
    Q_OBJECT
public:
    TspiotServiceImpl(QObject *parent, MeroDriverConnector *connector);
    ~TspiotServiceImpl() override;

    TspiotServiceImpl(const TspiotServiceImpl &) = delete;
    TspiotServiceImpl &operator=(const TspiotServiceImpl &) = delete;

    // The connector is not owned; null makes the requests answer without it.
    void setConnector(MeroDriverConnector *connector);
    MeroDriverConnector *currentConnector() const;

    // How many events a stream may have waiting before it is closed as overflowed. Applies to
    // streams opened afterwards.
    void setStreamQueueLimit(std::size_t limit);
    // Limits the API to the check's allowed callers: every method refuses any other caller with
    // PERMISSION_DENIED before it reads the request. Null (the default) lets everyone in. Set
    // before the server starts.
    void setCallerCheck(std::shared_ptr<CallerCheck> check);
    const std::shared_ptr<CallerCheck> &callerCheck() const { return callers; }
    // How long the write under way may hold up the end of an overflowed or stopped stream
    // before the call is cancelled (a terminal that does not read never completes it).
    void setStalledWriteGrace(std::chrono::milliseconds grace);
    int openStreamCount(MessageType kind) const;

    // The intake's limits (intakelimits.h has the defaults and why). A request beyond the
    // waiting requests' count or bytes, or a stream beyond its kind's count, is refused at once
    // with RESOURCE_EXHAUSTED; while the queues of all streams hold more than their byte limit,
    // the largest is ended the same way.
    void setMaxWaitingRequests(std::size_t requests);
    void setMaxHeldRequestBytes(std::size_t bytes);
    void setMaxStreamsPerKind(std::size_t streams);
    void setQueuedEventBytesLimit(std::size_t bytes);
    // Requests handed over to the connector's thread and not yet ended, and the bytes of the
    // request and copies they keep alive (a cancel or a stop frees them at once).
    int waitingRequestCount() const;
    std::size_t heldRequestBytes() const;

    // Releases every request waiting for the connector's thread (they end with UNAVAILABLE)
    // and ends every open stream; later requests that need the connector and later streams
    // are refused the same way. Thread-safe and idempotent; call it before the gRPC server's
    // shutdown, which otherwise waits for those handlers.
    void shutdown();

    grpc::ServerUnaryReactor *GetConnectedEcrList(grpc::CallbackServerContext *context,
                                                  const google::protobuf::Empty *request,
                                                  dkkt_tspiot::EcrList *response) override;
    grpc::ServerUnaryReactor *Connect(grpc::CallbackServerContext *context,
                                      const dkkt_tspiot::EcrInfo *request,
                                      dkkt_tspiot::Error *response) override;
    grpc::ServerUnaryReactor *GetEcrInfo(grpc::CallbackServerContext *context,
                                         const google::protobuf::Empty *request,
                                         dkkt_tspiot::EcrInfo *response) override;
    grpc::ServerWriteReactor<dkkt_tspiot::Error> *
    SubscribeToEcrErrors(grpc::CallbackServerContext *context,
                         const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<google::protobuf::Empty> *
    SubscribeToShiftOpeningEvents(grpc::CallbackServerContext *context,
                                  const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<google::protobuf::Empty> *
    SubscribeToShiftClosingEvents(grpc::CallbackServerContext *context,
                                  const google::protobuf::Empty *request) override;
    grpc::ServerUnaryReactor *SetImcPermission(grpc::CallbackServerContext *context,
                                               const dkkt_tspiot::ImcPermission *request,
                                               google::protobuf::Empty *response) override;
    grpc::ServerWriteReactor<google::protobuf::Empty> *
    SubscribeToImcPermissionRequests(grpc::CallbackServerContext *context,
                                     const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
    SubscribeToImcLocalMethodsEvents(grpc::CallbackServerContext *context,
                                     const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<dkkt_tspiot::ImcData> *
    SubscribeToImcOnlineMethodsEvents(grpc::CallbackServerContext *context,
                                      const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<dkkt_tspiot::ReceiptImcData> *
    SubscribeToReceiptData(grpc::CallbackServerContext *context,
                           const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<dkkt_tspiot::CashierInfo> *
    SubscribeToCashierRegistrationEvents(grpc::CallbackServerContext *context,
                                         const google::protobuf::Empty *request) override;
    grpc::ServerWriteReactor<dkkt_tspiot::IsmNoticeData> *
    SubscribeToIsmNoticeEvents(grpc::CallbackServerContext *context,
                               const google::protobuf::Empty *request) override;
    grpc::ServerUnaryReactor *EncryptData(grpc::CallbackServerContext *context,
                                          const dkkt_tspiot::EncryptedData *request,
                                          dkkt_tspiot::EncryptedData *response) override;
    grpc::ServerUnaryReactor *DecryptData(grpc::CallbackServerContext *context,
                                          const dkkt_tspiot::EncryptedData *request,
                                          dkkt_tspiot::EncryptedData *response) override;

signals:
    void sendSubscribe(MessageType key, bool val);

public slots:
    void run();
    void onMeroEventReceived(MessageType event, const QJsonObject &eventData);

private:
    struct HandOverGate;
    struct HandOverTicket;
    struct HeldWork;
    class HandedRequest;

    // Runs work on the connector's thread and then, still there, reply, which fills the
    // response and gives the call's status. A stop ends the call first with UNAVAILABLE, the
    // client's cancel with CANCELLED: work not yet begun then never runs, and the reply of work
    // under way is dropped. Neither functor may capture anything of the caller's stack by
    // reference: both may run after the handler has returned.
    // caller is the handler's Q_FUNC_INFO, which the request's records name. heldBytes is what
    // the request holds (gRPC's request and every copy work keeps of it), counted against the
    // budget until work is freed. reply may read the request, never keep a copy of it.
    grpc::ServerUnaryReactor *handOver(const char *caller, MeroDriverConnector *connector,
                                       std::function<void()> work,
                                       std::function<grpc::Status()> reply, std::size_t heldBytes);

    // EncryptData and DecryptData once the request is logged and a connector is there.
    grpc::ServerUnaryReactor *crypt(const char *caller, MeroDriverConnector *connector,
                                    const dkkt_tspiot::EncryptedData *request,
                                    dkkt_tspiot::EncryptedData *response, bool encrypt);

    template<typename T>
    class StreamReactor;

    // Opens a stream of the kind for the reactor, switching the kind on at the driver when it
    // is the first; null when the service is stopping or the kind is full (*refused says which).
    std::shared_ptr<EventStreams::Stream> openStream(MessageType kind, EventStreams::Sink *sink,
                                                     EventStreams::Refusal *refused);
    // Closes it again, switching the kind off when it was the last.
    void closeStream(const std::shared_ptr<EventStreams::Stream> &stream, MessageType kind);

    // A reactor for a new stream of the kind; function names the method in the stream's log
    // lines.
    template<typename T>
    grpc::ServerWriteReactor<T> *newStream(grpc::CallbackServerContext *context, MessageType kind,
                                           const char *function);

    // Whether the caller's account may use the API (the check logs a refusal); a refused
    // call is finished by the caller with PERMISSION_DENIED.
    bool admitted(grpc::CallbackServerContext *context, const char *function);

    std::atomic<MeroDriverConnector *> connector;
    std::shared_ptr<CallerCheck> callers;
    const std::shared_ptr<HandOverGate> gate;
    EventStreams streams;
    // Whether a log pass has the release of held events waiting for its commit.
    std::atomic<bool> releaseWaiting{false};
    std::atomic<std::chrono::milliseconds::rep> stalledWriteGraceMs{1000};
    // Keeps "first stream opened" and "last stream closed" of a kind in the same order as the
    // sendSubscribe signals they cause, so the driver is never left switched off under a stream.
    std::mutex subscribeMutex;
};
