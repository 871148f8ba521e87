/*
 * Ties the stream names used on the command line to the service's subscription calls through one
 * constant table. Listing, checking and reading all walk that table, so a name that passes the
 * check is one that can be read. Reading picks the row by name, opens its stream with an empty
 * request and blocks in a shared loop that feeds the handler until the stream ends.
 */
#include "eventkinds.h"

#include <memory>

namespace tspiotcli {

namespace {

using dkkt_tspiot::TSPIOTService;
using google::protobuf::Empty;
using Handler = EventKinds::Handler;

template<typename Message>
grpc::Status readAll(std::unique_ptr<grpc::ClientReader<Message>> reader, const Handler &onEvent)
{
    // One message object is reused for the whole stream, so a handler must copy whatever it wants
    // to keep after it returns.
    Message event;
    while (reader->Read(&event)) {
        onEvent(event);
        event.Clear();
    }
    // A false Read says only that no more messages come; Finish tells a normal end from a
    // cancellation or a failure.
    return reader->Finish();
}

struct Kind
{
    const char *name;
    grpc::Status (*read)(TSPIOTService::Stub &, grpc::ClientContext *, const Handler &);
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in Kind. A
// row's position here is also its position in kinds().
const Kind kKinds[] = {
    {"errors",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToEcrErrors(context, Empty()), onEvent);
     }},
    {"shift-open",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToShiftOpeningEvents(context, Empty()), onEvent);
     }},
    {"shift-close",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToShiftClosingEvents(context, Empty()), onEvent);
     }},
    {"permission-requests",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToImcPermissionRequests(context, Empty()), onEvent);
     }},
    {"local-checks",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToImcLocalMethodsEvents(context, Empty()), onEvent);
     }},
    {"online-checks",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToImcOnlineMethodsEvents(context, Empty()), onEvent);
     }},
    {"receipts",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToReceiptData(context, Empty()), onEvent);
     }},
    {"cashier",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToCashierRegistrationEvents(context, Empty()), onEvent);
     }},
    {"notices",
     [](TSPIOTService::Stub &stub, grpc::ClientContext *context, const Handler &onEvent) {
         return readAll(stub.SubscribeToIsmNoticeEvents(context, Empty()), onEvent);
     }},
};

} // namespace

const std::vector<std::string> &EventKinds::kinds()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (const Kind &kind : kKinds)
            result.emplace_back(kind.name);
        return result;
    }();
    return names;
}

bool EventKinds::isKind(const std::string &kind)
{
    for (const Kind &candidate : kKinds) {
        if (kind == candidate.name)
            return true;
    }
    return false;
}

grpc::Status EventKinds::read(const std::string &kind, TSPIOTService::Stub &stub,
                              grpc::ClientContext *context, const Handler &onEvent)
{
    for (const Kind &candidate : kKinds) {
        if (kind == candidate.name)
            return candidate.read(stub, context, onEvent);
    }
    // An unknown name opens no stream and leaves context unused.
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown event kind " + kind);
}

} // namespace tspiotcli
