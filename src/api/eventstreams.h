#pragma once

#include "drivermessage.h"

#include <google/protobuf/message.h>

#include <QtGlobal>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// The open event streams of the terminal API, by event kind. Every open stream has a bounded
// queue of its own and writes one message at a time through its sink: the producer only
// appends to the queues and starts a write on a stream that is idle; it never waits for a
// terminal. A stream's next write starts when its sink reports the last one done.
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

    static constexpr std::size_t kDefaultQueueLimit = 10000;

    explicit EventStreams(std::size_t queueLimit = kDefaultQueueLimit);
    ~EventStreams();

    EventStreams(const EventStreams &) = delete;
    EventStreams &operator=(const EventStreams &) = delete;

    // Applies to streams opened afterwards.
    void setQueueLimit(std::size_t limit);
    std::size_t queueLimit() const;

    // Registers a stream of the kind writing through the sink, which must outlive it. Returns
    // null once stopped. *first tells whether the kind had no open stream before.
    std::shared_ptr<Stream> open(MessageType kind, Sink *sink, bool *first);
    // Unregisters the stream; true when it was the last open stream of its kind. The sink is
    // not called after this returns.
    bool close(const std::shared_ptr<Stream> &stream);

    int openCount(MessageType kind) const;

    struct Published
    {
        int queued = 0;     // streams that took the message
        int overflowed = 0; // streams whose queue overflowed with it
    };
    // Appends the message to the queue of every open stream of the kind that is not ending.
    // A full queue is dropped and its stream ended as overflowed.
    Published publish(MessageType kind, const Message &message);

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
    bool requestEnd(Stream &stream, End reason, Action *action);

    mutable std::mutex mutex;
    std::map<MessageType, std::set<std::shared_ptr<Stream>>> streams;
    std::size_t limit;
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

    Sink *const sink;
    const std::size_t limit;
    std::deque<Message> queue;
    bool writing = false;
    bool ending = false;       // an end is wanted ...
    bool endDelivered = false; // ... and was handed to the sink
    bool closed = false;
    End reason = End::Stopped;
};
