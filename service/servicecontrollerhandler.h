#pragma once

#include <QObject>

class ServiceBasePrivate;
class ServiceRunState;

// Lives in the main thread and turns the controls that the control handler posts into calls of
// the service's operations, then reports the state they end in.
class ServiceControllerHandler : public QObject
{
    Q_OBJECT
public:
    enum ControlEvent {
        StopEvent = 1001,
        PauseEvent = 1002,
        ResumeEvent = 1003,
        FirstCommandEvent = 1128,
        LastCommandEvent = 1255,
        StartEvent = 1256,
    };

    ServiceControllerHandler(ServiceBasePrivate *service, ServiceRunState *state);

protected:
    void customEvent(QEvent *event) override;

private:
    ServiceBasePrivate *m_service;
    ServiceRunState *m_state;
};
