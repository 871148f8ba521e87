#include "core.h"

#include "log.h"
#include "logger.h"
#include "serverworker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QVector>

#include <algorithm>

namespace {

// Every server thread a Core started, for the wait at the end of the process. Only the main
// thread touches the list; a thread object leaves it by being deleted there.
QVector<QPointer<QThread>> &startedServerThreads()
{
    static QVector<QPointer<QThread>> threads;
    return threads;
}

} // namespace

Core::Core(const QString &driverHost, quint16 driverPort, const QString &serverAddress,
           MeroDriverConnector::StopFlag stopFlag, std::shared_ptr<CallerCheck> callerCheck)
    : QObject(nullptr)
    , connector(nullptr, driverHost, driverPort, {}, {}, std::move(stopFlag))
    , service(nullptr, nullptr)
    , serverHost(serverAddress.left(serverAddress.lastIndexOf(QLatin1Char(':'))))
{
    registerMessageTypeMetaType();
    service.setConnector(&connector);
    service.setCallerCheck(std::move(callerCheck));

    connect(&service, &TspiotServiceImpl::sendSubscribe, &connector,
            &MeroDriverConnector::setSubscribe);
    connect(&connector, &MeroDriverConnector::eventReceived, this, &Core::forwardMeroEvent,
            Qt::DirectConnection);

    auto *thread = new QThread;
    serverThread = thread;
    worker = std::make_shared<ServerWorker>(serverAddress);
    worker->setServiceImpl(&service);
    worker->moveToThread(thread);
    // The health service follows the driver's connection. The worker may go before the
    // connector, so it is reached only while it is still there.
    connect(
        &connector, &MeroDriverConnector::driverReachableChanged, this,
        [weak = std::weak_ptr<ServerWorker>(worker)](bool reachable) {
            if (const std::shared_ptr<ServerWorker> alive = weak.lock())
                alive->setDriverReachable(reachable);
        },
        Qt::DirectConnection);
    worker->setDriverReachable(connector.driverReachable());

    connect(thread, &QThread::started, worker.get(), &ServerWorker::onRun);
    connect(worker.get(), &ServerWorker::finished, thread, &QThread::quit);
    // Core lets go of the worker without waiting for the thread, so the thread keeps a
    // reference of its own until it has finished: whichever of the two lets go last destroys
    // the worker, once, and never while onRun is still running. The call is direct, on the
    // server thread as it finishes, and comes before the thread object's deferred deletion.
    connect(
        thread, &QThread::finished, thread,
        [runReference = worker]() mutable { runReference.reset(); }, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(this, &Core::aboutToQuit, worker.get(), &ServerWorker::stop);
    connect(this, &Core::aboutToQuit, this, &Core::exit);

    connect(&connector, &MeroDriverConnector::driverReachableChanged, this, [this] {
        if (listeningPort != 0)
            emit servingStatusChanged(servingStatus());
    });

    // Queued to this thread, where the status is made.
    connect(worker.get(), &ServerWorker::listening, this, &Core::onListening);
    // The worker finishes without having listened only when the server could not start.
    connect(worker.get(), &ServerWorker::finished, this, [this] {
        if (!exited && listeningPort == 0)
            emit servingFailed();
    });

    startedServerThreads().append(thread);
    thread->start(QThread::InheritPriority);
}

Core::~Core()
{
    // Whoever lets go of a Core that was never stopped still gets its parts stopped first.
    if (!exited)
        exit();
    LOG_INFO(Log::kCore) << "~Core()";
    worker.reset();
}

void Core::exit()
{
    if (exited)
        return;
    exited = true;
    LOG_INFO(Log::kCore) << "exit";
    emit connector.aboutToQuit();
    if (worker)
        worker->stop();
    if (serverThread)
        serverThread->quit();
    LOG_INFO(Log::kCore) << "~exit";
}

void Core::releaseForStop()
{
    LOG_INFO(Log::kCore) << "Releasing the work that waits for the driver";
    service.shutdown();
    connector.requestStop();
}

QString Core::servingStatus() const
{
    if (listeningPort == 0)
        return QString();
    return QStringLiteral("Serving on %1:%2; %3")
        .arg(serverHost)
        .arg(listeningPort)
        .arg(connector.driverReachable() ? QStringLiteral("driver reachable")
                                         : QStringLiteral("driver not reachable"));
}

void Core::onListening(int port)
{
    if (exited || port == 0)
        return;
    listeningPort = port;
    emit servingStatusChanged(servingStatus());
}

void Core::forwardMeroEvent(MessageType eventType, const QJsonObject &eventData)
{
    LOG_ERROR(Log::kConnector) << "onMeroEventReceived";
    service.onMeroEventReceived(eventType, eventData);
}

bool Core::waitForServerThreads(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    bool allEnded = true;
    for (const QPointer<QThread> &thread : qAsConst(startedServerThreads())) {
        if (thread && !thread->wait(deadline))
            allEnded = false;
    }
    // A finished thread object deletes itself through the main thread's queue (a queued call
    // of deleteLater, then the deletion), which no loop serves once the application's has ended.
    QVector<QPointer<QThread>> &threads = startedServerThreads();
    for (const QPointer<QThread> &thread : qAsConst(threads)) {
        if (thread && thread->isFinished()) {
            QCoreApplication::sendPostedEvents(thread, QEvent::MetaCall);
            QCoreApplication::sendPostedEvents(thread, QEvent::DeferredDelete);
        }
    }
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const QPointer<QThread> &thread) { return thread.isNull(); }),
                  threads.end());
    return allEnded;
}
