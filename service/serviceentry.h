#pragma once

#include "advapi.h"

// The two functions the service manager calls: the service entry, once, on a thread of the
// manager's own, and the control handler, on the dispatcher thread.
namespace serviceentry {

constexpr advapi::Dword StartupEvent = 256;

void MERO_ADVAPI_CALL serviceMain(advapi::Dword argc, advapi::WChar **argv);
void MERO_ADVAPI_CALL controlHandler(advapi::Dword code);

} // namespace serviceentry
