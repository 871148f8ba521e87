#pragma once

// The Windows form of AdminAuthorization: the Administrators-group test and the relaunch through
// the shell's "runas" verb. Built on Windows only.
#include "adminauthorization.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

namespace AdminAuthorizationWin {

// True when the system policy switches user account control off ("EnableLUA" is the integer 0);
// the shell then starts "runas" copies without rights, so asking for them is pointless.
bool userAccountControlOff();

} // namespace AdminAuthorizationWin

#endif
