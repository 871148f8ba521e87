/*
 * Fans published messages out to the open streams of their kind, each with its own bounded queue
 * and at most one write under way. Under the one mutex, publish, release, written, end and stop
 * change the state and collect Actions, which they run on the sinks after unlocking. A sink's
 * write is answered by a call to written, which fetches the stream's next message or its end.
 * Messages carry rising numbers, and those above releasedCount wait. A stream that falls too far
 * behind is ended rather than allowed to grow.
 */
#include "eventstreams.h"

#include <vector>

// At least 1: with a limit of 0 publish would find even an empty queue full and end the stream on
// its first message.
EventStreams::EventStreams(std::size_t queueLimit)
    : limit(queueLimit > 0 ? queueLimit : 1)
{}

EventStreams::~EventStreams() = default;

// An Action without a message is an end. Run it without the mutex, which is not recursive: a sink
// that called back into this class would otherwise deadlock.
void EventStreams::Action::run() const
{
    if (message)
        sink->write(message);
    else
        sink->end(reason);
}

// Each stream is given the limit when it opens, so a change reaches only streams opened later.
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

void EventStreams::setMaxStreamsPerKind(std::size_t perKind)
{
    std::lock_guard<std::mutex> lock(mutex);
    maxPerKind = perKind;
}

// Nothing is dropped here; the new limit is enforced by the next publish that finds a stream of
// its kind.
void EventStreams::setQueuedBytesLimit(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    bytesLimit = bytes;
}

std::size_t EventStreams::queuedBytesLimit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return bytesLimit;
}

std::size_t EventStreams::queuedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return totalBytes;
}

std::shared_ptr<EventStreams::Stream> EventStreams::open(MessageType kind, Sink *sink, bool *first,
                                                         Refusal *refused)
{
    std::lock_guard<std::mutex> lock(mutex);
    Refusal why = Refusal::None;
    if (stopped)
        why = Refusal::Stopped;
    else if (const auto it = streams.find(kind);
             it != streams.end() && it->second.size() >= maxPerKind)
        why = Refusal::KindIsFull;
    if (refused)
        *refused = why;
    if (why != Refusal::None)
        return nullptr;
    auto stream = std::make_shared<Stream>(kind, sink, limit);
    // Before it is registered: a stop on another thread may end it as soon as it is.
    sink->attach(stream);
    // Creates the kind's entry when needed. close erases an entry with its last stream, so first
    // is true again for the next one opened.
    std::set<std::shared_ptr<Stream>> &ofKind = streams[kind];
    if (first)
        *first = ofKind.empty();
    ofKind.insert(stream);
    return stream;
}

// True only when this call removed the last stream of its kind, the counterpart of first in open.
// A repeated close returns false and changes no totals, as the queue is already empty.
bool EventStreams::close(const std::shared_ptr<Stream> &stream)
{
    if (!stream)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    stream->closed = true;
    dropQueue(*stream);
    const auto it = streams.find(stream->kind);
    if (it == streams.end() || it->second.erase(stream) == 0)
        return false;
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

// Picks what the stream's sink should do next, if anything; the caller holds the mutex. A true
// result must be followed by running the action, since the stream is already marked as writing or
// as ended.
bool EventStreams::takeNextAction(Stream &stream, Action *action)
{
    if (stream.writing || stream.closed || stream.endDelivered)
        return false;
    action->sink = stream.sink;
    if (stream.ending) {
        if (stream.endHeldUntil > releasedCount)
            return false;
        stream.endDelivered = true;
        action->reason = stream.reason;
        return true;
    }
    // Numbers rise along the queue, so when the front is not yet released nothing behind it is
    // either.
    if (stream.queue.empty() || stream.queue.front().number > releasedCount)
        return false;
    // The charge is dropped as the message goes to the sink, so a message being written counts
    // neither in the byte totals nor against the queue limit.
    action->message = std::move(stream.queue.front().message);
    stream.bytes -= stream.queue.front().bytes;
    totalBytes -= stream.queue.front().bytes;
    stream.queue.pop_front();
    stream.writing = true;
    return true;
}

// Call with the mutex held. The first reason stays: later requests are ignored. True means the
// action is to be run now; otherwise the end goes out later, from written once the current write
// is over, or from release or stop when it is held.
bool EventStreams::requestEnd(Stream &stream, End reason, Action *action, std::uint64_t heldUntil)
{
    if (stream.ending || stream.closed)
        return false;
    stream.ending = true;
    stream.reason = reason;
    stream.endHeldUntil = heldUntil;
    // Whatever the terminal has not taken yet is lost anyway, so the memory goes at once.
    dropQueue(stream);
    if (stream.writing) {
        // Called under the mutex, so a sink's endPending must not call back into this class.
        stream.sink->endPending();
        return false;
    }
    return takeNextAction(stream, action);
}

void EventStreams::dropQueue(Stream &stream)
{
    totalBytes -= stream.bytes;
    stream.bytes = 0;
    stream.queue.clear();
}

// Streams already ending are passed over, as their queues have been dropped. Null when no queue
// holds anything to free.
EventStreams::Stream *EventStreams::largestQueue() const
{
    Stream *largest = nullptr;
    for (const auto &entry : streams) {
        for (const std::shared_ptr<Stream> &stream : entry.second) {
            if (!stream->ending && stream->bytes > 0 &&
                (!largest || stream->bytes > largest->bytes))
                largest = stream.get();
        }
    }
    return largest;
}

EventStreams::Published EventStreams::publish(MessageType kind, const Message &message, bool held)
{
    Published result;
    std::vector<Action> actions;
    // Measured once, outside the lock; each stream that queues the message is charged it.
    const std::size_t charge = message->ByteSizeLong() + IntakeLimits::kQueuedEventOverheadBytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = streams.find(kind);
        if (it == streams.end() || stopped)
            return result;
        // One count serves all kinds. A held message leaves releasedCount behind its number, so
        // takeNextAction keeps it queued until it is released.
        const std::uint64_t number = ++publishedCount;
        if (!held)
            releasedCount = number;
        for (const std::shared_ptr<Stream> &stream : it->second) {
            if (stream->ending)
                continue;
            Action action;
            // With a limit of 2, one message being written and two waiting, the next one ends the
            // stream. That end takes the new message's number, so it is held as long as the
            // message would have been.
            if (stream->queue.size() >= stream->limit) {
                ++result.overflowed;
                if (requestEnd(*stream, End::Overflowed, &action, number))
                    actions.push_back(std::move(action));
                continue;
            }
            stream->queue.push_back({message, charge, number});
            stream->bytes += charge;
            totalBytes += charge;
            ++result.queued;
            // Queued first and then taken, so an idle stream writes at once while a busy one keeps
            // its order.
            if (takeNextAction(*stream, &action))
                actions.push_back(std::move(action));
        }
        // The terminals that read keep their queues near empty: the largest queues are the
        // stalled ones, whatever their kind.
        while (totalBytes > bytesLimit) {
            // Each pass empties one queue, so the loop finishes. With a limit of 100 and queues of
            // 70, 40 and 10, only the first is dropped, leaving 50.
            Stream *const largest = largestQueue();
            if (!largest)
                break;
            // Noted before requestEnd, which sets the stream's bytes to 0.
            result.overBudget.push_back({largest->kind, largest->bytes});
            Action action;
            if (requestEnd(*largest, End::Overflowed, &action, number))
                actions.push_back(std::move(action));
        }
    }
    for (const Action &action : actions)
        action.run();
    return result;
}

void EventStreams::release()
{
    std::vector<Action> actions;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (releasedCount == publishedCount)
            return;
        releasedCount = publishedCount;
        for (auto &entry : streams) {
            // One action per stream is enough: each finished write brings the next message through
            // written.
            for (const std::shared_ptr<Stream> &stream : entry.second) {
                Action action;
                if (takeNextAction(*stream, &action))
                    actions.push_back(std::move(action));
            }
        }
    }
    for (const Action &action : actions)
        action.run();
}

void EventStreams::written(Stream &stream, bool ok)
{
    Action action;
    bool act = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stream.writing = false;
        // A stream that was already ending keeps its first reason even if its last write fails. In
        // both cases takeNextAction below can now deliver the end, as writing is cleared.
        if (!ok && !stream.ending) {
            stream.ending = true;
            stream.reason = End::WriteFailed;
            dropQueue(stream);
        }
        act = takeNextAction(stream, &action);
    }
    if (act)
        action.run();
}

void EventStreams::end(Stream &stream, End reason)
{
    Action action;
    bool act = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        act = requestEnd(stream, reason, &action);
    }
    if (act)
        action.run();
}

void EventStreams::stop()
{
    std::vector<Action> actions;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        for (auto &entry : streams) {
            for (const std::shared_ptr<Stream> &stream : entry.second) {
                Action action;
                // An end held for records still to be written goes now: the stop ends it.
                const bool heldEnd = stream->ending && stream->endHeldUntil > releasedCount;
                stream->endHeldUntil = 0;
                if (heldEnd ? takeNextAction(*stream, &action)
                            : requestEnd(*stream, End::Stopped, &action))
                    actions.push_back(std::move(action));
            }
        }
    }
    for (const Action &action : actions)
        action.run();
}

bool EventStreams::isStopped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}
