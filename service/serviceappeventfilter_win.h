#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <QAbstractNativeEventFilter>

// Keeps a user's log-off from ending the service's event loop: the session-end message that
// announces a log-off is reported as handled. One per process.
class ServiceAppEventFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

    // Installs the one filter on the application's event dispatcher.
    static void install();
};

#endif // Q_OS_WIN
