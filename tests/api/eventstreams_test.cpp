// The stream registry's rules, with a sink that records what it is asked to do: one write at a
// time and in order, an end only when no write is under way, and nothing after the end.
#include "eventstreams.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingSink : public EventStreams::Sink
{
public:
    void attach(const std::shared_ptr<EventStreams::Stream> &stream) override { attached = stream; }
    void endPending() override { ++pendingEnds; }
    void write(const EventStreams::Message &message) override
    {
        calls.push_back("write " +
                        static_cast<const google::protobuf::StringValue &>(*message).value());
    }
    void end(EventStreams::End reason) override
    {
        calls.push_back("end " + std::to_string(static_cast<int>(reason)));
    }
    std::vector<std::string> calls;
    std::shared_ptr<EventStreams::Stream> attached;
    int pendingEnds = 0;
};

EventStreams::Message text(const std::string &value)
{
    auto message = std::make_shared<google::protobuf::StringValue>();
    message->set_value(value);
    return message;
}

std::string endCall(EventStreams::End reason)
{
    return "end " + std::to_string(static_cast<int>(reason));
}

using Calls = std::vector<std::string>;

TEST(EventStreamsTest, WritesOneAtATimeInOrder)
{
    EventStreams streams;
    RecordingSink sink;
    bool first = false;
    const auto stream = streams.open(CashierChange, &sink, &first);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(first);

    streams.publish(CashierChange, text("a"));
    streams.publish(CashierChange, text("b"));
    streams.publish(OpenShift, text("other kind"));
    EXPECT_EQ(sink.calls, (Calls{"write a"}));
    streams.written(*stream, true);
    EXPECT_EQ(sink.calls, (Calls{"write a", "write b"}));
    streams.written(*stream, true);
    // Idle again: the next message is written at once.
    streams.publish(CashierChange, text("c"));
    EXPECT_EQ(sink.calls, (Calls{"write a", "write b", "write c"}));
}

TEST(EventStreamsTest, HeldMessagesWaitForTheReleaseEvenBehindAWriteThatCompletes)
{
    EventStreams streams;
    RecordingSink busy;
    RecordingSink idle;
    const auto busyStream = streams.open(CashierChange, &busy, nullptr);
    streams.open(CashierChange, &idle, nullptr);
    streams.publish(CashierChange, text("a"));
    streams.written(*idle.attached, true);

    streams.publish(CashierChange, text("b"), true);
    streams.publish(CashierChange, text("c"), true);
    // The write under way completes: what follows it is held.
    streams.written(*busyStream, true);
    EXPECT_EQ(busy.calls, (Calls{"write a"}));
    EXPECT_EQ(idle.calls, (Calls{"write a"}));

    streams.release();
    EXPECT_EQ(busy.calls, (Calls{"write a", "write b"}));
    EXPECT_EQ(idle.calls, (Calls{"write a", "write b"}));
    streams.written(*busyStream, true);
    EXPECT_EQ(busy.calls, (Calls{"write a", "write b", "write c"}));

    // A message published without holding lets the held ones before it go too.
    streams.written(*busyStream, true);
    streams.written(*idle.attached, true);
    streams.written(*idle.attached, true);
    streams.publish(CashierChange, text("d"), true);
    streams.publish(CashierChange, text("e"));
    EXPECT_EQ(idle.calls, (Calls{"write a", "write b", "write c", "write d"}));
}

// The end of a stream that a held message overflowed is held as that message would be: the
// records telling of the overflow are written before the terminal learns of it. A stop does not
// wait for it.
TEST(EventStreamsTest, AnOverflowByAHeldMessageEndsTheStreamOnlyOnRelease)
{
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "released");
        EventStreams streams(1);
        RecordingSink idle;
        streams.open(CashierChange, &idle, nullptr);
        streams.publish(CashierChange, text("a"), true);
        streams.publish(CashierChange, text("b"), true);
        EXPECT_TRUE(idle.calls.empty());
        if (stop)
            streams.stop();
        else
            streams.release();
        EXPECT_EQ(idle.calls, (Calls{endCall(EventStreams::End::Overflowed)}));
    }
}

TEST(EventStreamsTest, EndsWaitForTheWriteUnderWayAndComeOnce)
{
    struct Case
    {
        const char *name;
        std::function<void(EventStreams &, EventStreams::Stream &)> end;
        EventStreams::End reason;
    };
    const Case cases[] = {
        {"stop", [](EventStreams &s, EventStreams::Stream &) { s.stop(); },
         EventStreams::End::Stopped},
        {"cancel",
         [](EventStreams &s, EventStreams::Stream &st) { s.end(st, EventStreams::End::Cancelled); },
         EventStreams::End::Cancelled},
        {"failed write", [](EventStreams &s, EventStreams::Stream &st) { s.written(st, false); },
         EventStreams::End::WriteFailed},
        {"overflow",
         [](EventStreams &s, EventStreams::Stream &) {
             s.publish(CashierChange, text("2"));
             s.publish(CashierChange, text("3"));
         },
         EventStreams::End::Overflowed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EventStreams streams(1);
        RecordingSink sink;
        const auto stream = streams.open(CashierChange, &sink, nullptr);
        EXPECT_EQ(sink.attached, stream);
        streams.publish(CashierChange, text("1"));
        ASSERT_EQ(sink.calls, (Calls{"write 1"}));

        c.end(streams, *stream);
        // A failed write is the write's own end; the others wait for it, and the sink is told
        // once that an end waits, so that it can cut a write short that would never complete.
        if (c.reason != EventStreams::End::WriteFailed) {
            EXPECT_EQ(sink.calls, (Calls{"write 1"}));
            EXPECT_EQ(sink.pendingEnds, 1);
            streams.written(*stream, true);
        }
        EXPECT_EQ(sink.calls, (Calls{"write 1", endCall(c.reason)}));

        // Nothing reaches the sink after its end.
        streams.publish(CashierChange, text("late"));
        streams.end(*stream, EventStreams::End::Cancelled);
        streams.stop();
        EXPECT_EQ(sink.calls.size(), 2u);
        EXPECT_TRUE(streams.close(stream));
    }
}

TEST(EventStreamsTest, IdleStreamEndsAtOnceAndStopRefusesNewStreams)
{
    EventStreams streams;
    RecordingSink a;
    RecordingSink b;
    const auto first = streams.open(IsmNoticeData, &a, nullptr);
    bool isFirst = true;
    const auto second = streams.open(IsmNoticeData, &b, &isFirst);
    EXPECT_FALSE(isFirst);
    EXPECT_EQ(streams.openCount(IsmNoticeData), 2);

    streams.stop();
    EXPECT_EQ(a.calls, (Calls{endCall(EventStreams::End::Stopped)}));
    EXPECT_EQ(b.calls, (Calls{endCall(EventStreams::End::Stopped)}));
    EXPECT_FALSE(streams.open(IsmNoticeData, &a, nullptr));

    EXPECT_FALSE(streams.close(first));
    EXPECT_TRUE(streams.close(second));
    EXPECT_EQ(streams.openCount(IsmNoticeData), 0);
}

// Each queued event is charged against the budget of all queues until it is written or dropped;
// going over the budget ends the largest queue, whatever its kind.
TEST(EventStreamsTest, TheByteBudgetEndsTheLargestQueueAndEveryChargeComesBack)
{
    const EventStreams::Message event = text(std::string(100, 'x'));
    const std::size_t charge = event->ByteSizeLong() + IntakeLimits::kQueuedEventOverheadBytes;
    EventStreams streams;
    streams.setQueuedBytesLimit(4 * charge);
    RecordingSink stalled;
    RecordingSink reading;
    const auto a = streams.open(CashierChange, &stalled, nullptr);
    const auto b = streams.open(OpenShift, &reading, nullptr);
    // A stream's first event goes straight to its sink; the next ones wait, charged.
    for (const MessageType kind :
         {CashierChange, OpenShift, CashierChange, CashierChange, CashierChange})
        streams.publish(kind, event);
    streams.written(*b, true);
    streams.publish(OpenShift, event);
    EXPECT_EQ(streams.queuedBytes(), 3 * charge);
    EXPECT_TRUE(streams.publish(OpenShift, event).overBudget.empty());
    EXPECT_EQ(streams.queuedBytes(), 4 * charge);

    const EventStreams::Published over = streams.publish(OpenShift, event);
    ASSERT_EQ(over.overBudget.size(), 1u);
    EXPECT_EQ(over.overBudget.front().kind, CashierChange);
    EXPECT_EQ(over.overBudget.front().bytes, 3 * charge);
    EXPECT_EQ(stalled.pendingEnds, 1);
    EXPECT_EQ(streams.queuedBytes(), 2 * charge);

    streams.written(*b, true);
    EXPECT_EQ(streams.queuedBytes(), charge);
    EXPECT_TRUE(streams.close(b));
    EXPECT_EQ(streams.queuedBytes(), 0u);
    EXPECT_EQ(reading.calls.size(), 3u);
    EXPECT_EQ(reading.pendingEnds, 0);
}

// A stop on another thread may come the moment a stream is registered: its sink already knows
// its stream then, so the end it gets can take the stream out of the registry.
TEST(EventStreamsTest, AStopRacingAnOpenFindsTheStreamAttached)
{
    class ClosingSink : public EventStreams::Sink
    {
    public:
        explicit ClosingSink(EventStreams &streams)
            : streams(streams)
        {}
        void attach(const std::shared_ptr<EventStreams::Stream> &stream) override
        {
            attached = stream;
        }
        void write(const EventStreams::Message &) override {}
        void end(EventStreams::End) override
        {
            ended = attached != nullptr;
            streams.close(attached);
        }
        EventStreams &streams;
        std::shared_ptr<EventStreams::Stream> attached;
        std::atomic<bool> ended{false};
    };

    for (int i = 0; i < 500; ++i) {
        EventStreams streams;
        ClosingSink sink(streams);
        std::thread stopper([&] { streams.stop(); });
        const auto stream = streams.open(CashierChange, &sink, nullptr);
        stopper.join();
        if (stream) {
            ASSERT_TRUE(sink.ended) << "round " << i;
        }
        ASSERT_EQ(streams.openCount(CashierChange), 0) << "round " << i;
    }
}

} // namespace
