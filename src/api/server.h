#pragma once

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

class MeroDriverConnector;

// The requests are served on gRPC's handler threads, where they may wait for the connector's
// thread; the streams are reactors that only run when there is something to do.
using TspiotServiceBase = dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToEcrErrors<
    dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToShiftOpeningEvents<
        dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToShiftClosingEvents<
            dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToImcPermissionRequests<
                dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToImcLocalMethodsEvents<
                    dkkt_tspiot::TSPIOTService::
                        WithCallbackMethod_SubscribeToImcOnlineMethodsEvents<
                            dkkt_tspiot::TSPIOTService::WithCallbackMethod_SubscribeToReceiptData<
                                dkkt_tspiot::TSPIOTService::
                                    WithCallbackMethod_SubscribeToCashierRegistrationEvents<
                                        dkkt_tspiot::TSPIOTService::
                                            WithCallbackMethod_SubscribeToIsmNoticeEvents<
                                                dkkt_tspiot::TSPIOTService::Service>>>>>>>>>;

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
    // How long the write under way may hold up the end of an overflowed or stopped stream
    // before the call is cancelled (a terminal that does not read never completes it).
    void setStalledWriteGrace(std::chrono::milliseconds grace);
    int openStreamCount(MessageType kind) const;

    // Releases every request waiting for the connector's thread (they end with UNAVAILABLE)
    // and ends every open stream; later requests that need the connector and later streams
    // are refused the same way. Thread-safe and idempotent; call it before the gRPC server's
    // shutdown, which otherwise waits for those handlers.
    void shutdown();

    grpc::Status GetConnectedEcrList(grpc::ServerContext *context,
                                     const google::protobuf::Empty *request,
                                     dkkt_tspiot::EcrList *response) override;
    grpc::Status Connect(grpc::ServerContext *context, const dkkt_tspiot::EcrInfo *request,
                         dkkt_tspiot::Error *response) override;
    grpc::Status GetEcrInfo(grpc::ServerContext *context, const google::protobuf::Empty *request,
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
    grpc::Status SetImcPermission(grpc::ServerContext *context,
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
    grpc::Status EncryptData(grpc::ServerContext *context,
                             const dkkt_tspiot::EncryptedData *request,
                             dkkt_tspiot::EncryptedData *response) override;
    grpc::Status DecryptData(grpc::ServerContext *context,
                             const dkkt_tspiot::EncryptedData *request,
                             dkkt_tspiot::EncryptedData *response) override;

signals:
    void sendSubscribe(MessageType key, bool val);

public slots:
    void run();
    void onMeroEventReceived(MessageType event, const QJsonObject &eventData);

private:
    struct HandOverGate;

    // Runs work on the connector's thread and waits until it has run, the service stops
    // (UNAVAILABLE) or the client cancels (CANCELLED). work must capture nothing of the
    // caller's stack by reference: it may run after the caller has given up waiting.
    grpc::Status handOver(grpc::ServerContext *context, MeroDriverConnector *connector,
                          std::function<void()> work);

    // The connector's part of EncryptData and DecryptData; fills the reply on success.
    grpc::Status crypt(grpc::ServerContext *context, const dkkt_tspiot::EncryptedData *request,
                       dkkt_tspiot::EncryptedData *response, bool encrypt, bool *succeeded);

    template<typename T>
    class StreamReactor;

    // Opens a stream of the kind for the reactor, switching the kind on at the driver when it
    // is the first; null when the service is stopping.
    std::shared_ptr<EventStreams::Stream> openStream(MessageType kind, EventStreams::Sink *sink);
    // Closes it again, switching the kind off when it was the last.
    void closeStream(const std::shared_ptr<EventStreams::Stream> &stream, MessageType kind);

    // A reactor for a new stream of the kind; function names the method in the stream's log
    // lines.
    template<typename T>
    grpc::ServerWriteReactor<T> *newStream(grpc::CallbackServerContext *context, MessageType kind,
                                           const char *function);

    std::atomic<MeroDriverConnector *> connector;
    const std::shared_ptr<HandOverGate> gate;
    EventStreams streams;
    std::atomic<std::chrono::milliseconds::rep> stalledWriteGraceMs{1000};
    // Keeps "first stream opened" and "last stream closed" of a kind in the same order as the
    // sendSubscribe signals they cause, so the driver is never left switched off under a stream.
    std::mutex subscribeMutex;
};
