#pragma once

#include "drivermessage.h"
#include "intakelimits.h"

#include <google/protobuf/message.h>

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// The open event streams of the terminal API, by event kind. Every open stream has a bounded
// queue of its own and writes one message at a time through its sink: the producer only
// appends to the queues and starts a write on a stream that is idle; it never waits for a
// terminal. A stream's next write starts when its sink reports the last one done.
// Each kind has a cap on its open streams, and the events queued across all streams a byte
// budget: a stream that takes the total over it ends as overflowed, largest queue first.
// All members are thread-safe. Sinks are called without the registry's lock held.
class EventStreams
{
public:
    using Message = std::shared_ptr<const google::protobuf::Message>;

    // Why a stream ends.
    enum class End {
        Overflowed,  // its queue overflowed; what it held was dropped
        Stopped,     // the registry was stopped
        Cancelled,   // the terminal went away or the call was cancelled
        WriteFailed, // a write did not go through
    };

    // One open stream. Opaque outside this class.
    class Stream;

    // What an open stream does with its messages.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // The sink's stream, handed over while the registry's lock is held, before any other
        // thread can end it.
        virtual void attach(const std::shared_ptr<Stream> &stream) { Q_UNUSED(stream) }
        // Starts writing the message. Never called again before written() for this one.
        virtual void write(const Message &message) = 0;
        // The stream is to end while a write is under way. The end waits for that write; a
        // sink whose writes may never complete (a terminal that does not read) arranges here
        // to cut it short, so that it reports written() not ok. Called at most once, with the
        // registry's lock held (the sink could otherwise be ended and gone before the call):
        // it must not call back into the registry.
        virtual void endPending() {}
        // The stream is to end. Called once, and never while a write is under way.
        virtual void end(End reason) = 0;
    };

    static constexpr std::size_t kDefaultQueueLimit = IntakeLimits::kMaxEventsPerStream;

    explicit EventStreams(std::size_t queueLimit = kDefaultQueueLimit);
    ~EventStreams();

    EventStreams(const EventStreams &) = delete;
    EventStreams &operator=(const EventStreams &) = delete;

    // Applies to streams opened afterwards.
    void setQueueLimit(std::size_t limit);
    std::size_t queueLimit() const;
    // Apply to the streams opened and the events published afterwards.
    void setMaxStreamsPerKind(std::size_t limit);
    void setQueuedBytesLimit(std::size_t bytes);
    std::size_t queuedBytesLimit() const;
    // What the queues hold now, as charged against the byte budget.
    std::size_t queuedBytes() const;

    // Why open() gave no stream.
    enum class Refusal {
        None,
        Stopped,    // the registry was stopped
        KindIsFull, // the kind has its most open streams
    };

    // Registers a stream of the kind writing through the sink, which must outlive it. Returns
    // null once stopped or when the kind is full, and says which in *refused. *first tells
    // whether the kind had no open stream before.
    std::shared_ptr<Stream> open(MessageType kind, Sink *sink, bool *first,
                                 Refusal *refused = nullptr);
    // Unregisters the stream; true when it was the last open stream of its kind. The sink is
    // not called after this returns.
    bool close(const std::shared_ptr<Stream> &stream);

    int openCount(MessageType kind) const;

    // A stream ended because the queues together went over the byte budget.
    struct OverBudget
    {
        MessageType kind;
        std::size_t bytes; // what its queue was charged
    };
    struct Published
    {
        int queued = 0;     // streams that took the message
        int overflowed = 0; // streams whose queue overflowed with it
        std::vector<OverBudget> overBudget;
    };
    // Appends the message to the queue of every open stream of the kind that is not ending.
    // A full queue is dropped and its stream ended as overflowed; so are the largest queues of
    // any kind while the total is over the byte budget.
    // A held message waits in its queues, unwritten, until release() (or a later message
    // published without holding) lets it and every message before it go; so does the end of a
    // stream that it overflowed.
    Published publish(MessageType kind, const Message &message, bool held = false);
    // Lets every message published so far be written.
    void release();

    // The sink's write finished; ok is false when it did not go through. Starts the next write
    // or delivers a pending end.
    void written(Stream &stream, bool ok);

    // Ends the stream (unless it is ending already), as soon as no write is under way.
    void end(Stream &stream, End reason);

    // Ends every stream as stopped and refuses new ones. Idempotent.
    void stop();
    bool isStopped() const;

private:
    // A call to make once the lock is gone.
    struct Action
    {
        Sink *sink = nullptr;
        Message message; // written when set, else the end is delivered
        End reason = End::Stopped;
        void run() const;
    };
    // Under the lock: what the idle stream should do next, if anything.
    bool takeNextAction(Stream &stream, Action *action);
    // Under the lock. An end asked for by the message numbered heldUntil waits, as that
    // message would, until it is released (0: nothing to wait for).
    bool requestEnd(Stream &stream, End reason, Action *action, std::uint64_t heldUntil = 0);
    // Under the lock: empties the stream's queue and gives its charge back.
    void dropQueue(Stream &stream);
    // Under the lock: the open stream, not ending, with the largest charge; null when none
    // holds anything.
    Stream *largestQueue() const;

    mutable std::mutex mutex;
    std::map<MessageType, std::set<std::shared_ptr<Stream>>> streams;
    std::size_t limit;
    std::size_t maxPerKind = IntakeLimits::kMaxStreamsPerKind;
    std::size_t bytesLimit = IntakeLimits::kMaxQueuedEventBytes;
    std::size_t totalBytes = 0; // the sum of the streams' charges
    // Messages are numbered as published; those numbered above released are held.
    std::uint64_t publishedCount = 0;
    std::uint64_t releasedCount = 0;
    bool stopped = false;
};

class EventStreams::Stream
{
public:
    Stream(MessageType kind, Sink *sink, std::size_t limit)
        : kind(kind)
        , sink(sink)
        , limit(limit)
    {}

    const MessageType kind;

private:
    friend class EventStreams;

    struct Queued
    {
        Message message;
        std::size_t bytes; // its charge against the byte budget
        std::uint64_t number;
    };

    Sink *const sink;
    const std::size_t limit;
    std::deque<Queued> queue;
    std::size_t bytes = 0; // the sum of the queue's charges
    bool writing = false;
    bool ending = false;       // an end is wanted ...
    bool endDelivered = false; // ... and was handed to the sink
    // The end waits until the messages up to this number are released: the records that tell
    // of an overflow reach their files before the terminal learns of it.
    std::uint64_t endHeldUntil = 0;
    bool closed = false;
    End reason = End::Stopped;
};
