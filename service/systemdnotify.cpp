#include "systemdnotify.h"

#include <QtGlobal>

#ifdef MERO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace systemdnotify {

bool available()
{
#ifdef MERO_HAVE_SYSTEMD
    return true;
#else
    return false;
#endif
}

bool startedBySystemd()
{
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET") ||
           !qEnvironmentVariableIsEmpty("INVOCATION_ID");
}

bool notify(const QByteArray &state)
{
#ifdef MERO_HAVE_SYSTEMD
    // NOTIFY_SOCKET stays set: later notifications (STATUS=, STOPPING=1) need it too.
    return ::sd_notify(0, state.constData()) > 0;
#else
    Q_UNUSED(state)
    return false;
#endif
}

} // namespace systemdnotify
