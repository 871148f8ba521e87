#include "serviceappeventfilter_win.h"

#ifdef Q_OS_WIN

#include <QAbstractEventDispatcher>

#include <windows.h>

namespace {
constexpr UINT endSessionMessage = 0x16;          // WM_ENDSESSION
constexpr LPARAM logOffFlag = LPARAM(0x80000000); // ENDSESSION_LOGOFF
} // namespace

bool ServiceAppEventFilter::nativeEventFilter(const QByteArray &eventType, void *message,
                                              long *result)
{
    Q_UNUSED(eventType)
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg && msg->message == endSessionMessage && (msg->lParam & logOffFlag)) {
        if (result)
            *result = 1;
        return true;
    }
    return false;
}

void ServiceAppEventFilter::install()
{
    static ServiceAppEventFilter filter;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(&filter);
}

#endif // Q_OS_WIN
