#pragma once

#include <QHostAddress>
#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace grpc {
class CallbackServerContext;
} // namespace grpc

// Who is at the other end of a terminal API connection, as the system tells it.
struct CallerIdentity
{
    // Whether the connection's owner was found; reason says why not.
    bool known = false;
    // The owner: a user id (Linux) or a SID (Windows), as text.
    QString id;
    // The account's name, where it can be read.
    QString account;
    // The owning process and its program, where they can be read (-1 and empty otherwise).
    qint64 pid = -1;
    QString program;
    QString reason;
    // Linux: the calling socket's inode, by which its process is found.
    std::uint64_t inode = 0;
};

// One account the API is open to: its id (user id or SID, as CallerIdentity::id) and the entry
// of the setting that named it.
struct AllowedCaller
{
    QString id;
    QString entry;
};

// How the system is asked about a connection's owner. owner runs once per connection; process
// only for a refused one (it may walk every process), to name it in the log.
struct CallerLookup
{
    std::function<CallerIdentity(const QHostAddress &peer, quint16 peerPort, quint16 serverPort)>
        owner;
    std::function<void(CallerIdentity *identity)> process;
};

// The platform's lookup: /proc/net/tcp and /proc/net/tcp6 on Linux, GetExtendedTcpTable and the
// owning process's token on Windows.
CallerLookup systemCallerLookup();

// Lets only the allowed accounts use the API. The owner of a connection is looked up on its
// first call and the verdict is kept with the connection (gRPC's per-connection auth context),
// so later calls cost a lookup of that mark only.
class CallerCheck
{
public:
    explicit CallerCheck(QVector<AllowedCaller> allowed,
                         CallerLookup lookup = systemCallerLookup());

    CallerCheck(const CallerCheck &) = delete;
    CallerCheck &operator=(const CallerCheck &) = delete;

    // The server's own port, which the calling end's row names as its other end. Until it is
    // set any port matches.
    void setServerPort(quint16 port);

    // Whether the call's connection belongs to an allowed account. A refused connection gets
    // one Warning line (its first call), naming the account, the process and its program.
    // function names the method in that line. Any gRPC thread.
    bool admit(grpc::CallbackServerContext *context, const char *function);

    const QVector<AllowedCaller> &allowed() const { return allowedCallers; }

    // "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000" (brackets possibly percent-encoded).
    static bool parsePeer(const std::string &peer, QHostAddress *address, quint16 *port);

private:
    CallerIdentity identify(const std::string &peer) const;
    bool isAllowed(const CallerIdentity &identity) const;

    const QVector<AllowedCaller> allowedCallers;
    const CallerLookup lookup;
    std::atomic<quint16> serverPort{0};
    // gRPC's auth context is not made for concurrent changes: marks are read and added under it.
    std::mutex markMutex;
    // Taken by a connection's first call for its lookup, one at a time.
    std::mutex lookupMutex;
};
