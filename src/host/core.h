#pragma once

#include "drivermessage.h"
#include "meroconnector.h"
#include "server.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <memory>

class ServerWorker;

// Holds the working parts of the service together while it runs: the driver connector, the
// terminal API and the gRPC server on a thread of its own. Built by the service's start and
// destroyed by its stop.
class Core : public QObject
{
    Q_OBJECT
public:
    // The defaults are the program's fixed addresses; tests pass their own.
    // callerCheck, when given, limits the terminal API to its allowed callers.
    // stopFlag, when given, is set by whoever learns of a stop first, possibly while this
    // constructor still waits for the driver.
    explicit Core(const QString &driverHost = QString::fromLatin1(meroDriverHost_),
                  quint16 driverPort = kMeroDriverPort,
                  const QString &serverAddress = QStringLiteral("127.0.0.1:4042"),
                  MeroDriverConnector::StopFlag stopFlag = nullptr,
                  std::shared_ptr<CallerCheck> callerCheck = nullptr);
    ~Core() override;

    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Waits until every server thread a Core started has ended, or the time is up. The
    // thread outlives its Core by design; the process calls this before its logger and
    // gRPC's globals go away, so that nothing of the thread runs while they do.
    static bool waitForServerThreads(int timeoutMs);

    // Read-only views for tests.
    MeroDriverConnector *driverConnector() { return &connector; }
    TspiotServiceImpl *apiService() { return &service; }
    std::weak_ptr<ServerWorker> serverWorker() const { return worker; }
    QThread *serverThreadObject() const { return serverThread.data(); }

    // The stop is coming: releases the requests waiting for the driver (they end with
    // UNAVAILABLE, and their queued work is skipped) and makes the exchange under way give up.
    // Safe from any thread; the stop itself still comes through aboutToQuit on Core's thread.
    void releaseForStop();

    // The line operators see while the service runs: where the terminal API listens and
    // whether the driver is reachable. Empty until the server listens.
    QString servingStatus() const;

signals:
    void aboutToQuit();
    // The terminal API has begun to listen, and after that the driver's reachability changed:
    // the new servingStatus().
    void servingStatusChanged(const QString &status);
    // The terminal API could not listen (the address is taken, say); the reason is logged.
    void servingFailed();

public slots:
    void exit();

private:
    void forwardMeroEvent(MessageType eventType, const QJsonObject &eventData);
    void onListening(int port);

    // Deletes itself once the thread has finished, which may be before Core goes.
    QPointer<QThread> serverThread;
    MeroDriverConnector connector;
    TspiotServiceImpl service;
    std::shared_ptr<ServerWorker> worker;
    bool exited = false;
    // The server's host as the address names it, and its port once it listens.
    QString serverHost;
    int listeningPort = 0;
};
