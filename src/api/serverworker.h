#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include "keepalive.h"

#include <functional>
#include <memory>
#include <string>

namespace grpc {
class Server;
class Service;
} // namespace grpc

class TspiotServiceImpl;

// Hosts the terminal API's gRPC server. onRun builds the server and keeps the thread it runs on
// (a thread of its own) blocked until the server has stopped; stop() may come from any thread.
class ServerWorker : public QObject
{
    Q_OBJECT
public:
    explicit ServerWorker(const QString &address = QStringLiteral("127.0.0.1:4042"));
    ~ServerWorker() override;

    ServerWorker(const ServerWorker &) = delete;
    ServerWorker &operator=(const ServerWorker &) = delete;

    // The one service to serve; not owned, set before the thread starts. releaseHandlers runs just
    // before the server is shut down: handlers that wait for work of their own must return then,
    // or the shutdown would wait for them.
    void setService(grpc::Service *service, std::function<void()> releaseHandlers = {});
    // The program's own service, whose shutdown() releases its waiting handlers.
    void setServiceImpl(TspiotServiceImpl *impl);

    // The TCP port the server listens on once built, else 0 (lets tests listen on port 0).
    int boundPort() const;

    // How the server keeps its connections alive, see keepalive.h; set before the thread starts.
    // Tests shorten the server's own pings through it.
    void setKeepAlive(const KeepAlive &keepAlive);

    // Whether the driver's connection is up: the health service reports the terminal service
    // SERVING while it is, NOT_SERVING while it is not. Any thread; kept for a server built later.
    void setDriverReachable(bool reachable);

signals:
    // The server has been built and listens on the port (on the worker's thread).
    void listening(int port);
    void finished();

public slots:
    void onRun();
    void stop();

private:
    // Runs with `mutex` held; shuts a built server down once.
    void shutdownServer();

    const std::string address;
    grpc::Service *serviceImpl = nullptr;
    std::function<void()> releaseHandlers;
    // Told the port as soon as the server listens (the caller check matches it).
    std::function<void(int port)> portBound;
    KeepAlive keepAlive;

    mutable QMutex mutex;    // guards everything below
    QWaitCondition runEnded; // onRun has left; the server handle is no longer in use
    std::unique_ptr<grpc::Server> server;
    int selectedPort = 0;
    bool stopRequested = false; // a stop that came before the server was built skips it
    bool serverShutDown = false;
    bool running = false; // onRun is between building the server and its return
    bool driverReachable = false;
};
