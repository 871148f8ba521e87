#pragma once

#include "dkkt_tspiot.grpc.pb.h"

#include <grpcpp/client_context.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Reads a cashier event stream on a thread of its own and keeps, for every message, the time
// from the stamps it carries (operator_name, and operator_vatin when it holds one) to its
// receipt.
class ApiStampReader
{
public:
    explicit ApiStampReader(dkkt_tspiot::TSPIOTService::Stub *stub);
    ~ApiStampReader(); // cancels the stream and joins the thread

    ApiStampReader(const ApiStampReader &) = delete;
    ApiStampReader &operator=(const ApiStampReader &) = delete;

    // Blocks until count messages arrived in all, the stream ended or the time is up.
    bool waitForCount(std::size_t count, int timeoutMs) const;
    std::size_t count() const;
    bool ended() const;
    // Takes the latencies kept so far (nanoseconds) and forgets them.
    std::vector<std::int64_t> takeNameLatencies();
    std::vector<std::int64_t> takeVatinLatencies();

private:
    grpc::ClientContext context;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t received = 0;
    bool done = false;
    std::vector<std::int64_t> nameLatencies;
    std::vector<std::int64_t> vatinLatencies;
    std::thread thread;
};
