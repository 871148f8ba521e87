#pragma once

#include "drivermessage.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

// The open event streams of the terminal API, by event kind. Every open stream has a bounded
// queue of its own: the producer only appends to the queues and never waits for a terminal,
// and each stream's handler thread takes its messages out and writes them at its own pace.
// All members are thread-safe.
class EventStreams
{
public:
    using Message = std::shared_ptr<const google::protobuf::Message>;

    // One open stream. Opaque outside this class; its handler holds it while the stream is open.
    class Stream;

    enum class Next {
        Message,    // a message was taken
        Idle,       // nothing arrived within the time given
        Overflowed, // the queue overflowed; what it held was dropped and nothing more comes
        Stopped,    // the registry was stopped
    };

    static constexpr std::size_t kDefaultQueueLimit = 10000;

    explicit EventStreams(std::size_t queueLimit = kDefaultQueueLimit);
    ~EventStreams();

    EventStreams(const EventStreams &) = delete;
    EventStreams &operator=(const EventStreams &) = delete;

    // Applies to streams opened afterwards.
    void setQueueLimit(std::size_t limit);
    std::size_t queueLimit() const;

    // Registers a stream of the kind. Returns null once stopped. *first tells whether the kind
    // had no open stream before.
    std::shared_ptr<Stream> open(MessageType kind, bool *first);
    // Unregisters the stream; true when it was the last open stream of its kind.
    bool close(const std::shared_ptr<Stream> &stream);

    int openCount(MessageType kind) const;

    struct Published
    {
        int queued = 0;     // streams that took the message
        int overflowed = 0; // streams whose queue overflowed with it
    };
    // Appends the message to the queue of every open stream of the kind that has not
    // overflowed. A full queue is dropped and its stream marked as overflowed.
    Published publish(MessageType kind, const Message &message);

    // Takes the stream's next message, waiting up to timeout for one.
    Next next(Stream &stream, std::chrono::milliseconds timeout, Message *message);

    // Wakes every stream with Next::Stopped and refuses new ones. Idempotent.
    void stop();
    bool isStopped() const;

private:
    mutable std::mutex mutex;
    std::map<MessageType, std::set<std::shared_ptr<Stream>>> streams;
    std::size_t limit;
    bool stopped = false;
};

class EventStreams::Stream
{
public:
    explicit Stream(MessageType kind, std::size_t limit)
        : kind(kind)
        , limit(limit)
    {}

    const MessageType kind;

private:
    friend class EventStreams;

    const std::size_t limit;
    std::deque<Message> queue;
    std::condition_variable changed;
    bool overflowed = false;
};
