#include "eventstreams.h"

#include <vector>

EventStreams::EventStreams(std::size_t queueLimit)
    : limit(queueLimit > 0 ? queueLimit : 1)
{}

EventStreams::~EventStreams() = default;

void EventStreams::Action::run() const
{
    if (message)
        sink->write(message);
    else
        sink->end(reason);
}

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

std::shared_ptr<EventStreams::Stream> EventStreams::open(MessageType kind, Sink *sink, bool *first)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped)
        return nullptr;
    auto stream = std::make_shared<Stream>(kind, sink, limit);
    // Before it is registered: a stop on another thread may end it as soon as it is.
    sink->attach(stream);
    std::set<std::shared_ptr<Stream>> &ofKind = streams[kind];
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
    stream->closed = true;
    stream->queue.clear();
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

bool EventStreams::takeNextAction(Stream &stream, Action *action)
{
    if (stream.writing || stream.closed || stream.endDelivered)
        return false;
    action->sink = stream.sink;
    if (stream.ending) {
        stream.endDelivered = true;
        action->reason = stream.reason;
        return true;
    }
    if (stream.queue.empty())
        return false;
    action->message = std::move(stream.queue.front());
    stream.queue.pop_front();
    stream.writing = true;
    return true;
}

bool EventStreams::requestEnd(Stream &stream, End reason, Action *action)
{
    if (stream.ending || stream.closed)
        return false;
    stream.ending = true;
    stream.reason = reason;
    // Whatever the terminal has not taken yet is lost anyway, so the memory goes at once.
    stream.queue.clear();
    if (stream.writing) {
        stream.sink->endPending();
        return false;
    }
    return takeNextAction(stream, action);
}

EventStreams::Published EventStreams::publish(MessageType kind, const Message &message)
{
    Published result;
    std::vector<Action> actions;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = streams.find(kind);
        if (it == streams.end() || stopped)
            return result;
        for (const std::shared_ptr<Stream> &stream : it->second) {
            if (stream->ending)
                continue;
            Action action;
            if (stream->queue.size() >= stream->limit) {
                ++result.overflowed;
                if (requestEnd(*stream, End::Overflowed, &action))
                    actions.push_back(std::move(action));
                continue;
            }
            stream->queue.push_back(message);
            ++result.queued;
            if (takeNextAction(*stream, &action))
                actions.push_back(std::move(action));
        }
    }
    for (const Action &action : actions)
        action.run();
    return result;
}

void EventStreams::written(Stream &stream, bool ok)
{
    Action action;
    bool act = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stream.writing = false;
        if (!ok && !stream.ending) {
            stream.ending = true;
            stream.reason = End::WriteFailed;
            stream.queue.clear();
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
                if (requestEnd(*stream, End::Stopped, &action))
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
