/*
 * Serves a stored register list and streams cashier events from a queue that the push calls fill
 * and the stream handler drains. One mutex guards the queue, the open-stream count and the stop
 * flag. An event is popped once, so with two streams open only one of them gets it, and an event
 * pushed while none is open waits for the next.
 */
#include "api_bareservice.h"

#include "api_stats.h"

#include <chrono>
#include <string>
#include <utility>

ApiBareService::ApiBareService(dkkt_tspiot::EcrList answer)
    : answer(std::move(answer))
{}

void ApiBareService::push()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back({apiNowNs(), {}});
    }
    changed.notify_all();
}

void ApiBareService::push(dkkt_tspiot::CashierInfo message)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back({0, std::move(message)});
    }
    changed.notify_all();
}

int ApiBareService::openStreams() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return open;
}

void ApiBareService::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    changed.notify_all();
}

grpc::Status ApiBareService::GetConnectedEcrList(grpc::ServerContext *,
                                                 const google::protobuf::Empty *,
                                                 dkkt_tspiot::EcrList *response)
{
    *response = answer;
    return grpc::Status::OK;
}

grpc::Status ApiBareService::SubscribeToCashierRegistrationEvents(
    grpc::ServerContext *context, const google::protobuf::Empty *,
    grpc::ServerWriter<dkkt_tspiot::CashierInfo> *writer)
{
    std::unique_lock<std::mutex> lock(mutex);
    ++open;
    while (!stopped && !context->IsCancelled()) {
        // A push wakes the handler at once; otherwise it looks at the cancellation now and then.
        changed.wait_for(lock, std::chrono::milliseconds(50),
                         [this] { return stopped || !pushed.empty(); });
        // A timeout with nothing queued returns to the loop condition, where cancellation is
        // checked; after a stop, events still queued stay unsent.
        if (stopped || pushed.empty())
            continue;
        Pushed next = std::move(pushed.front());
        pushed.pop_front();
        // Write can block, so the lock is released around it and pushes can go on queueing.
        lock.unlock();
        // A ready-made message is queued with time 0 and keeps its own name and vatin.
        if (next.at > 0) {
            next.message.set_operator_name(std::to_string(next.at));
            next.message.set_operator_vatin(std::to_string(apiNowNs()));
        }
        const bool written = writer->Write(next.message);
        lock.lock();
        if (!written)
            break;
    }
    --open;
    return grpc::Status::OK;
}
