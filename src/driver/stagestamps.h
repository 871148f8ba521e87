#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// Where the time of one request or one event goes, for the benchmark's account: each stage
// keeps the monotonic time (steady clock, nanoseconds) of its latest passage. Off unless a
// benchmark switches it on, and then meant for one request or event at a time; switched off,
// a stage costs one relaxed load.
namespace StageStamps {

enum Stage : int {
    // GetConnectedEcrList
    RequestHandlerEntry,  // the gRPC handler starts
    RequestHandedOver,    // the work is posted to the connector's thread
    RequestConnectorRuns, // the connector's thread starts the work
    RequestWritten,       // the request is written to the driver
    AnswerRead,           // its answer is read and framed
    AnswerApplied,        // the answer is parsed and the registers converted
    RequestWorkDone,      // the connector's thread has the list ready
    ReplyBuilt,           // the reply is filled and logged (on the connector's thread)
    ReplySent,            // the call's Finish has returned
    // A driver event
    EventRead,         // the connector's thread is woken by the driver's bytes
    EventParsed,       // the message is framed and parsed
    EventHandled,      // the API layer has the event
    EventWriteStarted, // the stream's write starts
    StageCount
};

inline std::atomic<bool> enabled{false};
inline std::atomic<std::int64_t> times[StageCount];

inline std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void mark(Stage stage)
{
    if (enabled.load(std::memory_order_relaxed))
        times[stage].store(nowNs(), std::memory_order_relaxed);
}

inline std::int64_t at(Stage stage)
{
    return times[stage].load(std::memory_order_relaxed);
}

} // namespace StageStamps
