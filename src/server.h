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

// The terminal's view of the service: the six requests, handed over to the connector's thread,
// and the nine event streams, fed by onMeroEventReceived on that thread.
class TspiotServiceImpl final : public QObject, public dkkt_tspiot::TSPIOTService::Service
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
    grpc::Status SubscribeToEcrErrors(grpc::ServerContext *context,
                                      const google::protobuf::Empty *request,
                                      grpc::ServerWriter<dkkt_tspiot::Error> *writer) override;
    grpc::Status
    SubscribeToShiftOpeningEvents(grpc::ServerContext *context,
                                  const google::protobuf::Empty *request,
                                  grpc::ServerWriter<google::protobuf::Empty> *writer) override;
    grpc::Status
    SubscribeToShiftClosingEvents(grpc::ServerContext *context,
                                  const google::protobuf::Empty *request,
                                  grpc::ServerWriter<google::protobuf::Empty> *writer) override;
    grpc::Status SetImcPermission(grpc::ServerContext *context,
                                  const dkkt_tspiot::ImcPermission *request,
                                  google::protobuf::Empty *response) override;
    grpc::Status
    SubscribeToImcPermissionRequests(grpc::ServerContext *context,
                                     const google::protobuf::Empty *request,
                                     grpc::ServerWriter<google::protobuf::Empty> *writer) override;
    grpc::Status
    SubscribeToImcLocalMethodsEvents(grpc::ServerContext *context,
                                     const google::protobuf::Empty *request,
                                     grpc::ServerWriter<dkkt_tspiot::ImcData> *writer) override;
    grpc::Status
    SubscribeToImcOnlineMethodsEvents(grpc::ServerContext *context,
                                      const google::protobuf::Empty *request,
                                      grpc::ServerWriter<dkkt_tspiot::ImcData> *writer) override;
    grpc::Status
    SubscribeToReceiptData(grpc::ServerContext *context, const google::protobuf::Empty *request,
                           grpc::ServerWriter<dkkt_tspiot::ReceiptImcData> *writer) override;
    grpc::Status SubscribeToCashierRegistrationEvents(
        grpc::ServerContext *context, const google::protobuf::Empty *request,
        grpc::ServerWriter<dkkt_tspiot::CashierInfo> *writer) override;
    grpc::Status
    SubscribeToIsmNoticeEvents(grpc::ServerContext *context, const google::protobuf::Empty *request,
                               grpc::ServerWriter<dkkt_tspiot::IsmNoticeData> *writer) override;
    grpc::Status EncryptData(grpc::ServerContext *context,
                             const dkkt_tspiot::EncryptedData *request,
                             dkkt_tspiot::EncryptedData *response) override;
    grpc::Status DecryptData(grpc::ServerContext *context,
                             const dkkt_tspiot::EncryptedData *request,
                             dkkt_tspiot::EncryptedData *response) override;

    // How often an open stream looks whether its call was cancelled.
    static constexpr std::chrono::milliseconds cancelPollInterval{50};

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
    grpc::Status serveStream(grpc::ServerContext *context, grpc::ServerWriter<T> *writer,
                             MessageType kind);

    std::atomic<MeroDriverConnector *> connector;
    const std::shared_ptr<HandOverGate> gate;
    EventStreams streams;
    // Keeps "first stream opened" and "last stream closed" of a kind in the same order as the
    // sendSubscribe signals they cause, so the driver is never left switched off under a stream.
    std::mutex subscribeMutex;
};
