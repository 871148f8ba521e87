/*
 * Wires API, connector and server worker together: subscription changes go to the connector,
 * driver events come back, and the worker serves the API on serverThread.
 */
#include "api_servicehost.h"

#include "serverworker.h"

#include <QDeadlineTimer>

#include <unistd.h>

ApiServiceHost::ApiServiceHost(quint16 driverPort, bool limitCallers)
    : connector(nullptr, QString::fromLatin1(meroDriverHost_), driverPort)
    , api(nullptr, &connector)
    , worker(std::make_unique<ServerWorker>(QStringLiteral("127.0.0.1:0")))
{
    registerMessageTypeMetaType();
    QObject::connect(&api, &TspiotServiceImpl::sendSubscribe, &connector,
                     &MeroDriverConnector::setSubscribe);
    // Direct, so the API handles an event on the thread that emits it, without waiting for an
    // event loop.
    QObject::connect(&connector, &MeroDriverConnector::eventReceived, &api,
                     &TspiotServiceImpl::onMeroEventReceived, Qt::DirectConnection);

    if (limitCallers) {
        const QString self = QString::number(::getuid());
        api.setCallerCheck(std::make_shared<CallerCheck>(QVector<AllowedCaller>{{self, self}}));
    }
    worker->setServiceImpl(&api);
    // Moved before the thread starts, so onRun runs on serverThread rather than here.
    worker->moveToThread(&serverThread);
    QObject::connect(&serverThread, &QThread::started, worker.get(), &ServerWorker::onRun);
    QObject::connect(worker.get(), &ServerWorker::finished, &serverThread, &QThread::quit);
    serverThread.start();
}

ApiServiceHost::~ApiServiceHost()
{
    worker->stop();
    serverThread.quit();
    // The worker is deleted only after its thread has ended, since onRun may still be using it
    // until then.
    serverThread.wait();
    worker.reset();
}

int ApiServiceHost::waitForPort(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    int port = 0;
    // The port is checked before the deadline, so a zero timeout still gets one look.
    while ((port = worker->boundPort()) == 0 && !deadline.hasExpired())
        QThread::msleep(1);
    return port;
}

int ApiServiceHost::openStreams() const
{
    int open = 0;
    for (MessageType kind :
         {ErrorType, OpenShift, CloseShift, PermissionRequests, CheckCodeMarkInFn,
          CheckCodeMarkInOism, CloseReceiptWithKm, CashierChange, MessageType::IsmNoticeData})
        open += api.openStreamCount(kind);
    return open;
}
