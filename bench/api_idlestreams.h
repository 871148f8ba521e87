#pragma once

#include "dkkt_tspiot.grpc.pb.h"

#include <grpcpp/client_context.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// One open stream of each of the nine event kinds, each read on a thread of its own, for as
// long as the object lives.
class ApiIdleStreams
{
public:
    explicit ApiIdleStreams(dkkt_tspiot::TSPIOTService::Stub *stub);
    ~ApiIdleStreams(); // cancels the streams and joins their threads

    ApiIdleStreams(const ApiIdleStreams &) = delete;
    ApiIdleStreams &operator=(const ApiIdleStreams &) = delete;

    int messages() const { return received.load(); } // what arrived on them (idle: none)
    int ended() const { return finished.load(); }    // streams the server already ended

private:
    template<typename T, typename Open>
    void read(Open open);

    dkkt_tspiot::TSPIOTService::Stub *const stub;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::thread> threads;
    std::atomic<int> received{0};
    std::atomic<int> finished{0};
};
