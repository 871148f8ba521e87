#pragma once

#include <QString>
#include <QThread>

#include <atomic>

class ServiceRunState;

// Runs the service manager's control dispatcher, which blocks until the service has stopped;
// the manager calls the control handler on this thread.
class HandlerThread : public QThread
{
    Q_OBJECT
public:
    HandlerThread(const QString &serviceName, ServiceRunState *state);

    std::atomic<bool> dispatcherRan{true};
    std::atomic<bool> startedFromConsole{false};

protected:
    void run() override;

private:
    QString m_serviceName;
    ServiceRunState *m_state;
};
