#pragma once

namespace grpc {
class ServerBuilder;
} // namespace grpc

// How the terminal API keeps its connections alive, in both directions.
//
// Terminals hold their event streams open for days and, as gRPC's keepalive guide tells clients
// of long-lived streams, send HTTP/2 pings to keep the connection known to be alive. gRPC's
// server defaults take a ping without data at most every five minutes and end the connection
// (GOAWAY "too_many_pings") at the third one sooner: a terminal pinging every 10 s would lose
// its streams, and whatever the driver sent until it subscribed again. So the server takes pings
// down to kMinClientPingIntervalMs, also on a connection with no call open; a client pinging
// faster is still struck and told to calm down, as gRPC does.
//
// The server pings too: a terminal that hangs without closing its socket would keep its streams
// (and the driver's subscriptions for them) forever, since the rule for stalled writes covers
// only streams that have something to write. An idle connection is pinged every pingMs; one
// that does not answer within answerMs is closed, which ends its calls.
struct KeepAlive
{
    // The most often a terminal may ping.
    static constexpr int kMinClientPingIntervalMs = 5000;

    int pingMs = 2 * 60 * 1000;
    int answerMs = 20 * 1000;

    void applyTo(grpc::ServerBuilder &builder) const;
};
