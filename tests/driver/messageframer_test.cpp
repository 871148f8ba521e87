// The framer against a table of byte streams, each fed whole, split in two at every point and
// one byte at a time: the messages and the log lines must not depend on how the bytes arrive.
#include "messageframer.h"

#include "abstractappender.h"
#include "logcategories.h"
#include "logger.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Both texts must match the framer's records word for word. A reworded record lands in
// Outcome::otherLogs, and its count is no longer found.
const QString kSkippedText = QStringLiteral("Skipped bytes that are not a message, bytes:");
const QString kDroppedText = QStringLiteral("Dropped an incoming line longer than 16 MiB, bytes:");
constexpr int kCap = MessageFramer::kMaxMessageBytes;

// Adds the connector's log records, as "Level|message", to a trace the test also writes to.
class LogRecorder
{
public:
    // Keeps a reference to the trace, so the trace must be declared before the recorder and
    // outlive it.
    explicit LogRecorder(QStringList &trace)
        : m_appender(new Appender(trace))
    {
        // Lets records of every level through, so that an unexpected debug record also reaches the
        // trace and shows up in otherLogs.
        m_appender->setDetailsLevel(Logger::Trace);
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(Log::kConnector),
                                                   m_appender);
    }
    ~LogRecorder()
    {
        // The appender leaves the logger before it is deleted, or the logger would be left with a
        // pointer to freed memory.
        loggerInstance()->removeAppender(m_appender);
        delete m_appender;
    }
    // A copy would delete the same appender a second time.
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

private:
    class Appender : public AbstractAppender
    {
    public:
        explicit Appender(QStringList &trace)
            : m_trace(trace)
        {}

    protected:
        void append(const QDateTime &, Logger::LogLevel level, const char *, int, const char *,
                    const QString &, const QString &message) override
        {
            // A record becomes, for example, "Warning|Skipped bytes that are not a message, bytes:
            // 2"; feed() sorts the lines by that prefix.
            m_trace.append(Logger::levelToString(level) + QLatin1Char('|') + message);
        }

    private:
        QStringList &m_trace;
    };

    Appender *m_appender;
};

// What a framer made of a stream: the messages, the logged counts, and both in the order they
// came.
struct Outcome
{
    std::vector<QByteArray> messages;
    std::vector<qint64> skipped;
    std::vector<qint64> dropped;
    QStringList otherLogs;
    int pending = 0;
    QStringList trace;
};

// Reads the number that follows the text, so the 16 inside kDroppedText is never taken for the
// count. The line must contain the text, which feed() checks first. A count that does not parse
// fails the test but still returns, since a function with a result cannot use ASSERT.
qint64 loggedCount(const QString &line, const QString &text)
{
    bool ok = false;
    const qint64 count = line.mid(line.indexOf(text) + text.size()).trimmed().toLongLong(&ok);
    EXPECT_TRUE(ok) << qPrintable(line);
    return count;
}

// Appends each chunk and takes every message complete after it, as the connector does after
// each read; with drainAtEnd, takes them only after the last chunk.
Outcome feed(const std::vector<QByteArray> &chunks, bool drainAtEnd = false)
{
    Outcome outcome;
    MessageFramer framer;
    {
        // The recorder lives only in this block, so the trace is final by the time it is sorted
        // below. An empty list of chunks leaves the outcome empty.
        LogRecorder logs(outcome.trace);
        QByteArray message;
        for (size_t i = 0; i < chunks.size(); ++i) {
            framer.append(chunks[i]);
            if (drainAtEnd && i + 1 < chunks.size())
                continue;
            while (framer.next(message)) {
                outcome.messages.push_back(message);
                // Hex keeps zero bytes and line breaks visible within one trace line, and the
                // prefix keeps messages apart from log records.
                outcome.trace.append(QStringLiteral("message|") +
                                     QString::fromLatin1(message.toHex()));
            }
        }
    }
    outcome.pending = framer.pendingBytes();
    for (const QString &line : qAsConst(outcome.trace)) {
        if (line.startsWith(QLatin1String("message|")))
            continue;
        // The level is part of the match: the right text at the wrong level goes to otherLogs.
        if (line.startsWith(QLatin1String("Warning|")) && line.contains(kSkippedText))
            outcome.skipped.push_back(loggedCount(line, kSkippedText));
        else if (line.startsWith(QLatin1String("Error|")) && line.contains(kDroppedText))
            outcome.dropped.push_back(loggedCount(line, kDroppedText));
        else
            outcome.otherLogs.append(line);
    }
    return outcome;
}

std::vector<std::string> asStrings(const std::vector<QByteArray> &messages)
{
    std::vector<std::string> strings;
    for (const QByteArray &message : messages)
        strings.push_back(message.toStdString());
    return strings;
}

// The streams are std::string because some hold zero bytes. The skipped field lists byte counts in
// the order logged, while dropped is just the number of drops, and pending is what the framer
// still holds after the last message is taken.
struct Case
{
    const char *name;
    std::string input;
    std::vector<std::string> messages;
    std::vector<qint64> skipped;
    int dropped;
    int pending;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw
// contents.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Blanks are not counted as junk, and one count can span lines: in JunkBetweenMessagesNothingLost
// "not", "json" and "}" give 8 bytes and the stray quote on the next line makes 9. Junk with no
// message after it is neither logged nor pending. A line feed ends an object even when its braces
// or quotes are open, and the piece is handed on without its trailing blanks. In
// PartialObjectWaits the 6 pending bytes start at the brace, without the space before it.
const Case kCases[] = {
    {"Empty", "", {}, {}, 0, 0},
    {"OneLine", "{\"a\":1}\n", {"{\"a\":1}"}, {}, 0, 0},
    {"TwoLinesInOneRead", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}, {}, 0, 0},
    {"BackToBackWithoutLineFeeds",
     "{\"a\":1}{\"b\":2} \t{\"c\":3}",
     {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"},
     {},
     0,
     0},
    {"JunkBeforeObjectWithoutLineFeed", "xx{\"a\":1}", {"{\"a\":1}"}, {2}, 0, 0},
    {"JunkLineBeforeObject", "xx\n{\"a\":1}\n", {"{\"a\":1}"}, {2}, 0, 0},
    {"JunkBetweenMessagesNothingLost",
     "{\"a\":1}\nnot json} \r\n\"{\"b\":2}\n",
     {"{\"a\":1}", "{\"b\":2}"},
     {9},
     0,
     0},
    {"JunkAtTheEndWaitsForItsCount", "{\"a\":1}\ntail", {"{\"a\":1}"}, {}, 0, 0},
    {"BracesAndEscapesInStrings",
     R"({"a":"}{\"\\"}{"b":"\"}","c":"\\"})",
     {R"({"a":"}{\"\\"})", R"({"b":"\"}","c":"\\"})"},
     {},
     0,
     0},
    {"NestedObjects",
     "{\"a\":{\"b\":{\"c\":[{},{\"d\":{}}]}}}\n",
     {"{\"a\":{\"b\":{\"c\":[{},{\"d\":{}}]}}}"},
     {},
     0,
     0},
    {"CrLfAndBlankLines",
     "\r\n \r\n{\"a\":1}\r\n\r\n\n\t{\"b\":2}\r\n",
     {"{\"a\":1}", "{\"b\":2}"},
     {},
     0,
     0},
    {"UnbalancedLineThenGoodMessage",
     "{\"a\":[1,{\"x\" \t\r\n{\"b\":2}\n",
     {"{\"a\":[1,{\"x\"", "{\"b\":2}"},
     {},
     0,
     0},
    {"LineFeedInsideStringEndsTheLine",
     "{\"a\":\"x\\\n{\"b\":\"}\"}",
     {"{\"a\":\"x\\", "{\"b\":\"}\"}"},
     {},
     0,
     0},
    {"ZeroBytesAreOrdinary", "\0{\"a\":\"\0\"}\n"s, {"{\"a\":\"\0\"}"s}, {1}, 0, 0},
    {"PartialObjectWaits", "{\"a\":1}\n {\"b\":[", {"{\"a\":1}"}, {}, 0, 6},
};

class MessageFramerCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(MessageFramerCases, SameResultHoweverTheBytesArrive)
{
    const Case &c = GetParam();
    // The length is passed explicitly, as a bare pointer would end the array at the first zero
    // byte.
    const QByteArray input(c.input.data(), int(c.input.size()));

    // Only this run is checked against the table; the other arrivals are compared with it, through
    // the trace, which also fixes the order of messages and log records.
    const Outcome whole = feed({input});
    EXPECT_EQ(asStrings(whole.messages), c.messages);
    EXPECT_EQ(whole.skipped, c.skipped);
    EXPECT_EQ(int(whole.dropped.size()), c.dropped);
    EXPECT_EQ(whole.pending, c.pending);
    EXPECT_TRUE(whole.otherLogs.isEmpty()) << qPrintable(whole.otherLogs.join(QLatin1Char('\n')));

    std::vector<std::pair<std::string, std::vector<QByteArray>>> splits;
    // Both ends are included, so an empty chunk is appended before and after the stream too.
    for (int at = 0; at <= input.size(); ++at)
        splits.push_back({"split at " + std::to_string(at), {input.left(at), input.mid(at)}});
    std::vector<QByteArray> bytes;
    for (char byte : input)
        bytes.push_back(QByteArray(1, byte));
    splits.push_back({"one byte at a time", bytes});

    for (const auto &[name, chunks] : splits) {
        // Taking messages late lets several pile up in the framer. The trace must still match, so
        // a junk record may not come ahead of messages that preceded the junk.
        for (const bool drainAtEnd : {false, true}) {
            SCOPED_TRACE(name + (drainAtEnd ? ", taken after the last append" : ""));
            const Outcome split = feed(chunks, drainAtEnd);
            EXPECT_EQ(split.trace, whole.trace);
            EXPECT_EQ(split.pending, whole.pending);
        }
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Streams, MessageFramerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

TEST(MessageFramer, PartialObjectIsHeldUntilItsRestArrives)
{
    MessageFramer framer;
    QByteArray message;
    // The brace here is inside an open string, so it does not close the object and all 7 bytes
    // stay pending. After the next append only the new opening brace is left, hence 1.
    framer.append(QByteArrayLiteral("{\"a\":\"}"));
    EXPECT_FALSE(framer.next(message));
    EXPECT_EQ(framer.pendingBytes(), 7);
    framer.append(QByteArrayLiteral("\"}\n{"));
    ASSERT_TRUE(framer.next(message));
    EXPECT_EQ(message, QByteArrayLiteral("{\"a\":\"}\"}"));
    EXPECT_FALSE(framer.next(message));
    EXPECT_EQ(framer.pendingBytes(), 1);
}

TEST(MessageFramer, ResetForgetsPartialObjectAndJunkCount)
{
    QStringList trace;
    LogRecorder logs(trace);
    MessageFramer framer;
    QByteArray message;
    framer.append(QByteArrayLiteral("{\"a\":[1,"));
    EXPECT_FALSE(framer.next(message));
    EXPECT_EQ(framer.pendingBytes(), 8);
    framer.reset();
    EXPECT_EQ(framer.pendingBytes(), 0);
    // These 4 bytes are junk already seen but not yet logged. If reset() kept their count, the
    // record below would say 7 instead of 3, the length of "2]}".
    framer.append(QByteArrayLiteral("junk"));
    EXPECT_FALSE(framer.next(message));
    framer.reset();

    framer.append(QByteArrayLiteral("2]}\n{\"b\":2}\n"));
    ASSERT_TRUE(framer.next(message));
    EXPECT_EQ(message, QByteArrayLiteral("{\"b\":2}"));
    EXPECT_FALSE(framer.next(message));
    // The rest of the old connection's object is junk on the new one, and only it is counted.
    ASSERT_EQ(trace.size(), 1);
    EXPECT_TRUE(trace.first().startsWith(QLatin1String("Warning|")));
    EXPECT_TRUE(trace.first().trimmed().endsWith(kSkippedText + QStringLiteral(" 3")))
        << qPrintable(trace.first());
}

// A JSON object of exactly the given size.
QByteArray objectOfSize(int bytes)
{
    // The frame around the filler takes 8 bytes, 6 before it and 2 after, so the size asked for
    // must be at least 8.
    return "{\"k\":\"" + QByteArray(bytes - 8, 'a') + "\"}";
}

std::vector<QByteArray> chunked(const QByteArray &bytes, int chunkSize)
{
    std::vector<QByteArray> chunks;
    // The last chunk may be shorter. The chunk size must be positive, or the loop would not end.
    for (int at = 0; at < bytes.size(); at += chunkSize)
        chunks.push_back(bytes.mid(at, chunkSize));
    return chunks;
}

TEST(MessageFramerCap, MessageOfExactlyTheCapIsTaken)
{
    const QByteArray object = objectOfSize(kCap);
    // No brace closes this one, so only its line feed ends it: the cap is tried on both ways a
    // message can end.
    const QByteArray line = "{" + QByteArray(kCap - 1, 'a');
    for (const auto &chunks : {std::vector<QByteArray>{object + "\n" + line + "\n"},
                               chunked(object + line + "\n", 1 << 20)}) {
        const Outcome outcome = feed(chunks);
        ASSERT_EQ(outcome.messages.size(), 2u);
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both huge arrays on a
        // failure.
        EXPECT_TRUE(outcome.messages[0] == object);
        EXPECT_TRUE(outcome.messages[1] == line);
        EXPECT_TRUE(outcome.dropped.empty());
        EXPECT_TRUE(outcome.otherLogs.isEmpty());
        EXPECT_EQ(outcome.pending, 0);
    }
}

TEST(MessageFramerCap, MessageOverTheCapIsDroppedAndTheNextOneTaken)
{
    const QByteArray big = objectOfSize(kCap + 1);
    const QByteArray good = QByteArrayLiteral("{\"ok\":1}");
    const QByteArray stream = big + good + "\n";
    std::vector<std::pair<std::string, std::vector<QByteArray>>> arrivals = {
        {"in one read", {stream}},
        {"good one in a later read", {big, good + "\n"}},
        {"in socket-sized reads", chunked(stream, 64 * 1024)},
    };
    // The cuts fall one byte short of the cap, exactly at it, right after the oversized object
    // (kCap + 1), and one byte into the good message.
    for (int at = kCap - 1; at <= kCap + 2; ++at)
        arrivals.push_back({"split at " + std::to_string(at), {stream.left(at), stream.mid(at)}});

    for (const auto &[name, chunks] : arrivals) {
        SCOPED_TRACE(name);
        const Outcome outcome = feed(chunks);
        ASSERT_EQ(outcome.messages.size(), 1u);
        EXPECT_EQ(outcome.messages[0], good);
        // The one byte over the cap is counted, and nothing of the good message that follows
        // directly is.
        EXPECT_EQ(outcome.dropped, std::vector<qint64>{kCap + 1});
        EXPECT_TRUE(outcome.skipped.empty());
        EXPECT_TRUE(outcome.otherLogs.isEmpty());
        EXPECT_EQ(outcome.pending, 0);
    }
}

TEST(MessageFramerCap, RunawayLineIsNotKeptWhileItsRestIsDiscarded)
{
    QStringList trace;
    LogRecorder logs(trace);
    MessageFramer framer;
    QByteArray message;
    const QByteArray chunk(1 << 20, 'a');
    // The opening takes 6 bytes, so this first append is exactly one chunk long. Its string is
    // never closed and no line feed follows, so nothing ends the line.
    framer.append("{\"s\":\"" + QByteArray(chunk.size() - 6, 'a'));
    int appended = chunk.size();
    // Runs about four chunks past the cap, checking before each append that the framer holds no
    // more than the cap however much has arrived.
    for (; appended <= kCap + 4 * chunk.size(); appended += chunk.size()) {
        EXPECT_FALSE(framer.next(message));
        EXPECT_LE(framer.pendingBytes(), kCap);
        framer.append(chunk);
    }
    EXPECT_FALSE(framer.next(message));
    EXPECT_EQ(framer.pendingBytes(), 0);

    // Blanks before the line feed count towards the cap.
    framer.reset();
    // The brace and filler make exactly kCap bytes, so the single space takes the line over. The
    // reset before it makes this a new line with a record of its own.
    framer.append("{" + QByteArray(kCap - 1, 'a') + " \r\n{\"b\":2}");
    ASSERT_TRUE(framer.next(message));
    EXPECT_EQ(message, QByteArrayLiteral("{\"b\":2}"));

    // One record for each line, not one for each further chunk. The count is kCap + 1 even for the
    // runaway line, which went on for megabytes: it tells where the cap was passed, not the full
    // length.
    ASSERT_EQ(trace.size(), 2);
    for (const QString &line : trace) {
        EXPECT_TRUE(line.startsWith(QLatin1String("Error|")));
        EXPECT_TRUE(line.trimmed().endsWith(kDroppedText + QLatin1Char(' ') +
                                            QString::number(kCap + 1)))
            << qPrintable(line);
    }
}

} // namespace
