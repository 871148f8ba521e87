#pragma once

#include "dkkt_tspiot.grpc.pb.h"

#include <functional>
#include <string>
#include <vector>

namespace tspiotcli {

// The service's nine event streams under the names the command line gives them.
class EventKinds
{
public:
    using Handler = std::function<void(const google::protobuf::Message &event)>;

    // In the order of the service's methods.
    static const std::vector<std::string> &kinds();
    static bool isKind(const std::string &kind);

    // Opens the stream of kind, hands every event to onEvent on the calling thread, and returns
    // the stream's final status once the service ends it or context is cancelled.
    static grpc::Status read(const std::string &kind, dkkt_tspiot::TSPIOTService::Stub &stub,
                             grpc::ClientContext *context, const Handler &onEvent);
};

} // namespace tspiotcli
