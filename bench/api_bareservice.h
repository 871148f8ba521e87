#pragma once

#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// The least a gRPC server can do for the two calls compared: the register list answered from
// memory, and cashier events written to a stream as soon as they are pushed. Everything else is
// left unimplemented.
class ApiBareService final : public dkkt_tspiot::TSPIOTService::Service
{
public:
    explicit ApiBareService(dkkt_tspiot::EcrList answer);

    // Hands one event to the open cashier stream. The message's operator_name carries the time
    // of this call and its operator_vatin the time right before the stream's write.
    void push();
    // Hands a message made elsewhere to the open cashier stream, written as it is.
    void push(dkkt_tspiot::CashierInfo message);
    int openStreams() const;
    // Ends the open streams and refuses new ones, so that the server can shut down.
    void stop();

    grpc::Status GetConnectedEcrList(grpc::ServerContext *context,
                                     const google::protobuf::Empty *request,
                                     dkkt_tspiot::EcrList *response) override;
    grpc::Status SubscribeToCashierRegistrationEvents(
        grpc::ServerContext *context, const google::protobuf::Empty *request,
        grpc::ServerWriter<dkkt_tspiot::CashierInfo> *writer) override;

private:
    const dkkt_tspiot::EcrList answer;
    mutable std::mutex mutex;
    std::condition_variable changed;
    // A pushed event: either the time of push() or a message written as it is.
    struct Pushed
    {
        std::int64_t at = 0;
        dkkt_tspiot::CashierInfo message;
    };
    std::deque<Pushed> pushed;
    int open = 0;
    bool stopped = false;
};
