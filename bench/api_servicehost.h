#pragma once

#include "meroconnector.h"
#include "server.h"

#include <QThread>

#include <memory>

class ServerWorker;

// The service wired as the program wires it: the connector on the constructing thread (whose
// event loop must run while requests are in flight), the terminal API, and its gRPC server on
// a thread of its own listening on an ephemeral loopback port.
class ApiServiceHost
{
public:
    // limitCallers turns the caller check on with this process's account as the one allowed,
    // as the program runs with AllowedCallers set.
    explicit ApiServiceHost(quint16 driverPort, bool limitCallers = false);
    ~ApiServiceHost(); // stops the server and waits for its thread

    ApiServiceHost(const ApiServiceHost &) = delete;
    ApiServiceHost &operator=(const ApiServiceHost &) = delete;

    // The server's port once it listens, else 0 after the time is up.
    int waitForPort(int timeoutMs) const;
    TspiotServiceImpl &service() { return api; }
    // Lives on the constructing thread; reach it only there.
    MeroDriverConnector &driverConnector() { return connector; }
    // Open streams of all kinds together.
    int openStreams() const;

private:
    MeroDriverConnector connector;
    TspiotServiceImpl api;
    std::unique_ptr<ServerWorker> worker;
    QThread serverThread;
};
