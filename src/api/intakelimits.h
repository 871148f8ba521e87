#pragma once

#include <cstddef>

// How much the terminal side may make the service hold, all in one place.
//
// A till has one terminal. It opens each of the nine streams once (twice for a moment while it
// reconnects) and sends its requests one at a time, each waiting for its answer; its cipher
// texts are a few kilobytes. Every limit below is far above that, so only a runaway or hostile
// client meets one. Together they keep the service within about 100 MB of its idle size
// whatever one client sends. Tests lower them through the service's setters.
namespace IntakeLimits {

inline constexpr std::size_t kMiB = 1024 * 1024;

// The largest request message gRPC takes; it refuses a larger one before the service sees it.
// A till's cipher texts are a few kilobytes, a thousandth of this. The driver drops a line over
// 16 MiB, so nothing near that could be served anyway, and gRPC receives every open call's
// request whole before the service can refuse it: this bounds what a burst of calls holds.
inline constexpr std::size_t kMaxRequestMessageBytes = 4 * kMiB;

// Requests handed over to the connector's thread and not yet ended. A till waits for each answer
// before it asks again, so it has one; the connector serves them one at a time, up to 10 s each
// when the driver is slow, so sixty-four is minutes of work already.
inline constexpr std::size_t kMaxWaitingRequests = 64;

// Bytes those requests hold, whatever their kind: gRPC's request and every copy kept for the
// connector's thread (an encryption's text, a serial number, a permission's reason). Two
// requests as large as gRPC takes, each with its copy, or thousands of a till's. A waiting
// request costs about four times its size in all (gRPC's receive buffers besides), so waiting
// requests stay near 32 MB.
inline constexpr std::size_t kMaxHeldRequestBytes = 4 * kMaxRequestMessageBytes;

// Events waiting in one stream's queue before the stream is ended as overflowed. A reading
// terminal takes each event within milliseconds; ten thousand is a burst far beyond any
// driver's.
inline constexpr std::size_t kMaxEventsPerStream = 10000;

// Open streams of one kind.
inline constexpr std::size_t kMaxStreamsPerKind = 16;

// Bytes of the events waiting across all streams. Each queued event is charged its message's
// size and kQueuedEventOverheadBytes, once per stream that holds it (a message shared by several
// streams is counted for each, so the charge is never below what the queues hold). A reading
// terminal keeps its queue near empty; this is thousands of real events for the stalled ones.
inline constexpr std::size_t kMaxQueuedEventBytes = 32 * kMiB;
// The queue's slot and the message's share beside the message itself.
inline constexpr std::size_t kQueuedEventOverheadBytes = 64;

// Calls open at once on one connection (gRPC's own limit; a client queues the ones beyond).
// gRPC receives every open call's request whole before the service can refuse it, so this
// bounds what a burst of large requests holds in flight. A till has its nine streams, a request
// and perhaps a health watch open: about a third of this.
inline constexpr int kMaxConcurrentCallsPerConnection = 32;

// gRPC's own memory (transport buffers, call state) over all connections: under pressure gRPC
// narrows its receive windows and at last cancels calls. Generous, a last resort for what the
// limits above leave open (several connections, each with large requests in flight).
inline constexpr std::size_t kGrpcMemoryQuotaBytes = 128 * kMiB;

// The C library's heap on Linux (glibc), set once when the server starts. Each thread allocates
// from an arena of its own and keeps what it frees, and a large block freed raises the size from
// which blocks are mapped on their own, so the next large ones come from the arenas too: a burst
// of large requests would leave the process a hundred megabytes larger after it ended. One arena
// and blocks of 64 KiB and over mapped on their own give that memory back when the burst ends.
// (The Windows heap maps large blocks on its own.)
inline constexpr int kHeapArenas = 1;
inline constexpr int kHeapMappedFromBytes = 64 * 1024;

} // namespace IntakeLimits
