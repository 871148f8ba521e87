#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

// A bare gRPC server for one service on an ephemeral loopback port; null when it did not start.
inline std::unique_ptr<grpc::Server> apiStartBareServer(grpc::Service *service, int *port)
{
    grpc::ServerBuilder builder;
    *port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
    builder.RegisterService(service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || *port == 0)
        return nullptr;
    return server;
}
