#include "serverworker.h"

#include "intakelimits.h"
#include "logcategories.h"
#include "logger.h"
#include "server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>

#include <chrono>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Subscription streams end only when cancelled, and gRPC cancels the calls still open only once
// the shutdown deadline has passed, so without a deadline a subscribed terminal would hold the
// shutdown up for as long as it stays connected.
constexpr std::chrono::milliseconds kShutdownDeadline{1000};

// The name under which the health service reports the terminal service.
const char kTerminalServiceName[] = "dkkt_tspiot.TSPIOTService";

void reportDriver(grpc::Server *server, bool reachable)
{
    if (grpc::HealthCheckServiceInterface *health = server->GetHealthCheckService())
        health->SetServingStatus(kTerminalServiceName, reachable);
}

// Settings for the whole process, made once before the first server starts:
// - what a burst of large requests freed goes back to the system (intakelimits.h says why);
// - gRPC's locks do not track their order: an abseil built without NDEBUG (Debian's is) keeps
//   a graph of every lock taken for its deadlock detector, a cost on each lock and unlock.
void applyProcessSettings()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef __GLIBC__
        mallopt(M_ARENA_MAX, IntakeLimits::kHeapArenas);
        mallopt(M_MMAP_THRESHOLD, IntakeLimits::kHeapMappedFromBytes);
#endif
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    });
}

// gRPC says why a server did not start only in its own log. Binding the address once more
// ourselves names the usual reason (the address is taken, or not ours) in the service's log.
QString bindFailureReason(const std::string &address)
{
    const QString text = QString::fromStdString(address);
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const quint16 port = colon > 0 ? text.mid(colon + 1).toUShort(&ok) : 0;
    QHostAddress host;
    if (!ok || !host.setAddress(text.left(colon).remove(QLatin1Char('[')).remove(QLatin1Char(']'))))
        return QStringLiteral("the address could not be read");
    QTcpServer probe;
    if (!probe.listen(host, port))
        return probe.errorString();
    return QStringLiteral("gRPC refused to start (see its own log)");
}

} // namespace

ServerWorker::ServerWorker(const QString &address)
    : address(address.toStdString())
{
    // Before the server's threads start, which would each take an arena of their own.
    applyProcessSettings();
}

ServerWorker::~ServerWorker()
{
    QMutexLocker locker(&mutex);
    shutdownServer();
    // The server's wait may still be returning on the worker's thread; the handle must outlive it.
    while (running)
        runEnded.wait(&mutex);
    LOG_ERROR(Log::kServer) << "~ServerWorker() destroyed";
    server.reset();
}

void ServerWorker::setService(grpc::Service *service, std::function<void()> releaseHandlers)
{
    QMutexLocker locker(&mutex);
    serviceImpl = service;
    this->releaseHandlers = std::move(releaseHandlers);
}

void ServerWorker::setServiceImpl(TspiotServiceImpl *impl)
{
    if (impl)
        setService(impl, [impl] { impl->shutdown(); });
    else
        setService(nullptr);
    portBound = [impl](int port) {
        if (impl && impl->callerCheck())
            impl->callerCheck()->setServerPort(quint16(port));
    };
}

int ServerWorker::boundPort() const
{
    QMutexLocker locker(&mutex);
    return selectedPort;
}

void ServerWorker::setKeepAlive(const KeepAlive &value)
{
    QMutexLocker locker(&mutex);
    keepAlive = value;
}

void ServerWorker::setDriverReachable(bool reachable)
{
    QMutexLocker locker(&mutex);
    if (driverReachable == reachable)
        return;
    driverReachable = reachable;
    if (server && !serverShutDown)
        reportDriver(server.get(), reachable);
}

void ServerWorker::onRun()
{
    LOG_INFO(Log::kServer) << "ServerWorker thread started";

    grpc::Server *started = nullptr;
    {
        QMutexLocker locker(&mutex);
        if (!stopRequested) {
            // Built under the lock so that a concurrent stop() sees either no server or one that
            // is fully started and can be shut down.
            // Beside the terminal service: the standard health service, whose overall status is
            // SERVING while the server runs, and server reflection for generic gRPC tools.
            grpc::EnableDefaultHealthCheckService(true);
            grpc::reflection::InitProtoReflectionServerBuilderPlugin();
            grpc::ServerBuilder builder;
            // gRPC would share the port with another process (SO_REUSEPORT on Linux), and the
            // terminal's calls would be split between two services at random.
            builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
            // gRPC's own share of the intake's limits (intakelimits.h says why each number).
            builder.SetMaxReceiveMessageSize(
                static_cast<int>(IntakeLimits::kMaxRequestMessageBytes));
            builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                                       IntakeLimits::kMaxConcurrentCallsPerConnection);
            keepAlive.applyTo(builder);
            grpc::ResourceQuota quota("MeroEsm terminal API");
            quota.Resize(IntakeLimits::kGrpcMemoryQuotaBytes);
            builder.SetResourceQuota(quota);
            int port = 0;
            builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
            if (serviceImpl)
                builder.RegisterService(serviceImpl);
            server = builder.BuildAndStart();
            serverShutDown = false;
            selectedPort = server ? port : 0;
            if (server && portBound)
                portBound(port);
            started = server.get();
            running = started != nullptr;
            if (started)
                reportDriver(started, driverReachable);
            if (!started)
                LOG_ERROR(Log::kServer)
                    << "Failed to start server" << QString::fromStdString(address)
                    << bindFailureReason(address);
        }
    }

    if (started) {
        LOG_INFO(Log::kServer) << "listening...";
        emit listening(boundPort());
        started->Wait();
        LOG_INFO(Log::kServer) << "server stopped";
    }

    emit finished();

    if (started) {
        QMutexLocker locker(&mutex);
        running = false;
        runEnded.wakeAll();
    }
}

void ServerWorker::stop()
{
    {
        QMutexLocker locker(&mutex);
        stopRequested = true;
        if (server) {
            LOG_INFO(Log::kServer) << "Shutting down gRPC server";
            shutdownServer();
        }
    }
    emit finished();
}

void ServerWorker::shutdownServer()
{
    if (!server || serverShutDown)
        return;
    serverShutDown = true;
    // The service is alive for as long as its server serves, so this is a safe moment to reach
    // it, also from the destructor.
    if (releaseHandlers)
        releaseHandlers();
    server->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
}
