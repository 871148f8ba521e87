#pragma once

#include <cstdint>

// Whether a window message announces the end of the interactive user's session by log-off.
// A service outlives the user's session, so its event loop must not end on that message.
namespace sessionend {

constexpr std::uint32_t endSessionMessage = 0x16; // WM_ENDSESSION
constexpr std::uint64_t logOffFlag = 0x80000000u; // ENDSESSION_LOGOFF in the message's lParam

constexpr bool isLogOff(std::uint32_t message, std::uint64_t lParam)
{
    return message == endSessionMessage && (lParam & logOffFlag) != 0;
}

} // namespace sessionend
