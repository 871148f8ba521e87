#pragma once

// Texts the terminal sees in the service's replies and statuses.
namespace ApiTexts {

// The module of every Error the service itself builds.
inline constexpr const char kModule[] = "DKKT";
// Why a request or a stream is refused or ended while the service stops.
inline constexpr const char kStopping[] = "Service is stopping";
// Why a permission decision is answered UNAVAILABLE: it never reached the driver.
inline constexpr const char kPermissionNotDelivered[] =
    "The decision was not delivered: the driver is not reachable";

// Why a caller of an account that is not among the allowed callers is refused
// (PERMISSION_DENIED).
inline constexpr const char kCallerRefused[] = "This account may not use the terminal API";

} // namespace ApiTexts
