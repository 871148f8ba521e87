#include "api_bareservice.h"

#include "api_stats.h"

#include <chrono>
#include <string>

ApiBareService::ApiBareService(dkkt_tspiot::EcrList answer)
    : answer(std::move(answer))
{}

void ApiBareService::push()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back(apiNowNs());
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
        if (stopped || pushed.empty())
            continue;
        const std::int64_t pushedAt = pushed.front();
        pushed.pop_front();
        lock.unlock();
        dkkt_tspiot::CashierInfo message;
        message.set_operator_name(std::to_string(pushedAt));
        message.set_operator_vatin(std::to_string(apiNowNs()));
        const bool written = writer->Write(message);
        lock.lock();
        if (!written)
            break;
    }
    --open;
    return grpc::Status::OK;
}
