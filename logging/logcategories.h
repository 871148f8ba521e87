#pragma once

// The program's three log areas. Each category selects its own file; the driver link, the
// terminal API and the host all log under them, so they live with the logger rather than with
// the host's log set-up.
namespace Log {

inline constexpr const char kCore[] = "[Core]";
inline constexpr const char kServer[] = "[Server_gprc]";
inline constexpr const char kConnector[] = "[Merodriver_connector]";

} // namespace Log
