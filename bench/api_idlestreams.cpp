/*
 * Opens nine server streams and drains each on its own thread, counting messages and stream ends
 * in atomics so the counts can be read meanwhile.
 */
#include "api_idlestreams.h"

using dkkt_tspiot::TSPIOTService;

template<typename T, typename Open>
void ApiIdleStreams::read(Open open)
{
    // Held by pointer, so the address the thread uses stays the same when the vector grows.
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    grpc::ClientContext *context = contexts.back().get();
    threads.emplace_back([this, context, open] {
        const google::protobuf::Empty request;
        std::unique_ptr<grpc::ClientReader<T>> reader = (stub->*open)(context, request);
        T message;
        while (reader->Read(&message))
            ++received;
        reader->Finish();
        // Counts a stream that failed to open as well, since its first Read returns false.
        ++finished;
    });
}

ApiIdleStreams::ApiIdleStreams(TSPIOTService::Stub *stub)
    : stub(stub)
{
    using Stub = TSPIOTService::Stub;
    read<dkkt_tspiot::Error>(&Stub::SubscribeToEcrErrors);
    read<google::protobuf::Empty>(&Stub::SubscribeToShiftOpeningEvents);
    read<google::protobuf::Empty>(&Stub::SubscribeToShiftClosingEvents);
    read<google::protobuf::Empty>(&Stub::SubscribeToImcPermissionRequests);
    read<dkkt_tspiot::ImcData>(&Stub::SubscribeToImcLocalMethodsEvents);
    read<dkkt_tspiot::ImcData>(&Stub::SubscribeToImcOnlineMethodsEvents);
    read<dkkt_tspiot::ReceiptImcData>(&Stub::SubscribeToReceiptData);
    read<dkkt_tspiot::CashierInfo>(&Stub::SubscribeToCashierRegistrationEvents);
    read<dkkt_tspiot::IsmNoticeData>(&Stub::SubscribeToIsmNoticeEvents);
}

ApiIdleStreams::~ApiIdleStreams()
{
    // Cancels all before joining: a thread blocked in Read on an idle stream would otherwise keep
    // join waiting.
    for (const auto &context : contexts)
        context->TryCancel();
    for (std::thread &thread : threads)
        thread.join();
}
