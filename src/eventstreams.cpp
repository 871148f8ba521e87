/*
 * Fans published messages out by kind to the bounded queues of the open streams. One mutex guards
 * the registry, the stop flag and the queues alike, while each stream has its own condition
 * variable, so a publish wakes readers of the streams it touched and no others. A stream goes
 * through open, repeated next calls and then close; stop ends the waits but leaves streams
 * registered until they are closed.
 */
#include "eventstreams.h"

// A limit of 0 becomes 1: with 0 the size test in publish would overflow a stream on its first
// message.
EventStreams::EventStreams(std::size_t queueLimit)
    : limit(queueLimit > 0 ? queueLimit : 1)
{}

EventStreams::~EventStreams() = default;

void EventStreams::setQueueLimit(std::size_t queueLimit)
{
    std::lock_guard<std::mutex> lock(mutex);
    limit = queueLimit > 0 ? queueLimit : 1;
}

std::size_t EventStreams::queueLimit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return limit;
}

std::shared_ptr<EventStreams::Stream> EventStreams::open(MessageType kind, bool *first)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped)
        return nullptr;
    auto stream = std::make_shared<Stream>(kind, limit);
    std::set<std::shared_ptr<Stream>> &ofKind = streams[kind];
    // Must be read before the insert below, after which the set is never empty.
    if (first)
        *first = ofKind.empty();
    ofKind.insert(stream);
    return stream;
}

bool EventStreams::close(const std::shared_ptr<Stream> &stream)
{
    if (!stream)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = streams.find(stream->kind);
    // A second close of the same stream ends here with false, so the last one of a kind is
    // reported once.
    if (it == streams.end() || it->second.erase(stream) == 0)
        return false;
    // The handler may still hold the stream, so its messages are released now.
    stream->queue.clear();
    if (!it->second.empty())
        return false;
    streams.erase(it);
    return true;
}

int EventStreams::openCount(MessageType kind) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = streams.find(kind);
    return it == streams.end() ? 0 : static_cast<int>(it->second.size());
}

EventStreams::Published EventStreams::publish(MessageType kind, const Message &message)
{
    Published result;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = streams.find(kind);
    if (it == streams.end() || stopped)
        return result;
    for (const std::shared_ptr<Stream> &stream : it->second) {
        if (stream->overflowed)
            continue;
        // With a limit of 2, the third untaken message drops the two queued and itself; later
        // publishes skip the stream, so its overflow is counted once.
        if (stream->queue.size() >= stream->limit) {
            // Whatever the terminal has not taken yet is lost anyway once we stop queueing, so
            // the memory goes at once rather than when the terminal reads again.
            stream->overflowed = true;
            stream->queue.clear();
            ++result.overflowed;
        } else {
            stream->queue.push_back(message);
            ++result.queued;
        }
        stream->changed.notify_one();
    }
    return result;
}

EventStreams::Next EventStreams::next(Stream &stream, std::chrono::milliseconds timeout,
                                      Message *message)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Checked again after every wakeup, as a condition variable may wake without cause.
    const auto ready = [&] { return stopped || stream.overflowed || !stream.queue.empty(); };
    if (!ready())
        stream.changed.wait_for(lock, timeout, ready);
    // Stop outranks overflow and queued messages: whatever is still queued is not delivered.
    if (stopped)
        return Next::Stopped;
    if (stream.overflowed)
        return Next::Overflowed;
    if (stream.queue.empty())
        return Next::Idle;
    // With a null message pointer the entry is still removed, and lost.
    if (message)
        *message = std::move(stream.queue.front());
    stream.queue.pop_front();
    return Next::Message;
}

void EventStreams::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    for (auto &entry : streams) {
        for (const std::shared_ptr<Stream> &stream : entry.second)
            stream->changed.notify_all();
    }
}

bool EventStreams::isStopped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}
