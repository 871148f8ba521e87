#pragma once

#include "api_baresocket.h"

#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <cstdint>
#include <mutex>
#include <string>

class ApiServiceHost;
class SimulatorThread;

// Calls completed by a load in its window, and the window's length.
struct ApiRate
{
    std::int64_t calls = 0;
    std::int64_t failed = 0;
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

// The bare (a) + (b) pair under load: a synchronous gRPC server whose GetConnectedEcrList makes
// the bare socket exchange with the stand-in itself and fills the reply from it. The driver
// link is one connection, so its exchanges are taken one at a time here too.
class ApiSocketListService final : public dkkt_tspiot::TSPIOTService::Service
{
public:
    // Connects the shared socket; call it on a thread without an event loop.
    bool connectTo(quint16 port);

    grpc::Status GetConnectedEcrList(grpc::ServerContext *context,
                                     const google::protobuf::Empty *request,
                                     dkkt_tspiot::EcrList *response) override;

private:
    std::mutex mutex;
    ApiBareSocket socket;
};

struct ApiThroughputSetup
{
    int servicePort = 0;
    ApiServiceHost *host = nullptr;
    SimulatorThread *serviceDriver = nullptr; // the service's stand-in
    SimulatorThread *bareDriver = nullptr;    // the stand-in of the bare pair and of (c)
    int terminals = 16;
    int seconds = 3;
    int burst = 10000; // events in one write
};

struct ApiThroughput
{
    ApiRate serviceCalls;
    ApiRate bareCalls;
    // Events per second from the write of a burst to the terminal's receipt of its last event;
    // the median over the measured bursts.
    double serviceEventsPerSecond = 0;
    double bareEventsPerSecond = 0;
    int bursts = 0;
    std::string error; // what went wrong; empty when every load ran
};

// GetConnectedEcrList from many terminals at once, service against the bare pair; then bursts
// of cashier events in one driver write to one stream, service against the bare socket reader
// and bare stream. Runs on a thread without an event loop while the service's thread serves.
ApiThroughput apiMeasureThroughput(const ApiThroughputSetup &setup);
