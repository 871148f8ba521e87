#pragma once

#include <QByteArray>

// systemd's notifications to the service manager (sd_notify). They exist only in a build with
// libsystemd; without it nothing is ever sent and the run under systemd is not offered.
namespace systemdnotify {

// Whether this build can send notifications at all.
bool available();

// Whether systemd started this process: it sets NOTIFY_SOCKET for a unit that expects
// notifications and INVOCATION_ID for every unit it runs.
bool startedBySystemd();

// Sends one notification, lines such as "READY=1\nSTATUS=...", to the socket NOTIFY_SOCKET
// names. False when nothing was sent: no socket, or no libsystemd. Safe from any thread.
bool notify(const QByteArray &state);

} // namespace systemdnotify
