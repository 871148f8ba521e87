/*
 * Swallows the messages that sessionend::isLogOff recognises, answering them with 1 so that Qt
 * does not handle them; other messages pass through.
 */
#include "serviceappeventfilter_win.h"

#ifdef Q_OS_WIN

#include "sessionend.h"

#include <QAbstractEventDispatcher>

#include <windows.h>

bool ServiceAppEventFilter::nativeEventFilter(const QByteArray &eventType, void *message,
                                              long *result)
{
    Q_UNUSED(eventType)
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg && sessionend::isLogOff(msg->message, std::uint64_t(msg->lParam))) {
        if (result)
            *result = 1;
        return true;
    }
    return false;
}

void ServiceAppEventFilter::install()
{
    // Static because the dispatcher keeps a bare pointer to it.
    static ServiceAppEventFilter filter;
    // Null on the main thread until the application object exists, and then nothing is installed.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(&filter);
}

#endif // Q_OS_WIN
