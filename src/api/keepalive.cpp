#include "keepalive.h"

#include <grpcpp/server_builder.h>

void KeepAlive::applyTo(grpc::ServerBuilder &builder) const
{
    // Taking the terminal's pings.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               kMinClientPingIntervalMs);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Sending its own: without a limit on pings between data frames, since a stream waiting for
    // events sends none for hours.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, pingMs);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, answerMs);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}
