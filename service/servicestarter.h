#pragma once

#include <QObject>

class ServiceBasePrivate;

// Starts the service from the event loop of an ordinary process.
class ServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit ServiceStarter(ServiceBasePrivate *service);

public slots:
    void slotStart();

private:
    ServiceBasePrivate *m_service;
};
