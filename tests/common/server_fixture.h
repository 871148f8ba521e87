#pragma once

// The terminal API against a real gRPC channel to an in-process server on an ephemeral port,
// with the stand-in driver behind a real connector that lives on the test's thread.
#include "abstractappender.h"
#include "cipherrequest.h"
#include "driversimulator.h"
#include "logcategories.h"
#include "meroconnector.h"
#include "server.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutex>
#include <QStringList>
#include <QTest>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Readable test failures for Qt strings.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace servertest {

// One recorded log line: "Level|category|function|message".
class LogRecorder
{
public:
    explicit LogRecorder(std::initializer_list<const char *> categories = {Log::kCore,
                                                                           Log::kServer});
    ~LogRecorder();

    QStringList lines() const;
    // Lines at the level in the category whose message is exactly text.
    int count(Logger::LogLevel level, const char *category, const QString &text) const;
    // The same, only from a function whose signature holds function.
    int count(Logger::LogLevel level, const char *category, const QString &function,
              const QString &text) const;
    bool has(Logger::LogLevel level, const QString &text) const;
    bool anyContains(const QString &text) const;
    void clear();

private:
    class Appender;

    mutable QMutex mutex;
    QStringList recorded;
    std::vector<Appender *> appenders;
};

// Runs call on a thread of its own while this thread keeps serving its event loop, which is
// where the connector does the work the call hands over.
template<typename Call>
auto pumped(Call call) -> decltype(call())
{
    // Filled by the worker through emplace, so the result type needs no default constructor.
    std::optional<decltype(call())> result;
    QEventLoop loop;
    std::thread worker([&] {
        result.emplace(call());
        // The quit is queued to the loop instead of called directly. If the call ends before exec
        // has started, the event waits in this thread's queue and still ends the loop; a direct
        // quit at that moment would be lost and exec would never return.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // The quit is posted before the worker has fully ended. Joining also makes its write to result
    // visible here before the value is moved out.
    worker.join();
    return std::move(*result);
}

std::chrono::system_clock::time_point callDeadline();

template<typename Reply>
struct Answer
{
    grpc::Status status;
    Reply reply;
};

// The messages one stream delivered, read on a thread of its own.
class EventReader
{
public:
    virtual ~EventReader();

    // Lets a reader opened as stalled read from now on.
    void resume();
    void cancel();
    // Waits for the end of the stream and gives its status.
    grpc::Status finish();
    bool ended() const;
    int count() const;
    // Blocks this thread (without serving its event loop) until n messages arrived or the
    // stream ended.
    bool waitForCount(int n, int timeoutMs = 10000) const;
    // The text format of each message kept, in order of arrival.
    std::vector<std::string> messages() const;

protected:
    EventReader(bool stalled, bool keep);

    // Reads the stream open opens on the reader's thread (for each message type in
    // server_fixture.cpp, where the readers are made).
    template<typename T>
    void start(std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext *)> open);

    grpc::ClientContext context;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool paused;
    const bool keep;
    bool done = false;
    int received = 0;
    std::vector<std::string> kept;
    grpc::Status status;
    std::thread thread;
};

using Stub = dkkt_tspiot::TSPIOTService::Stub;

// Opens the stream of an event kind.
std::unique_ptr<EventReader> openStream(Stub *stub, MessageType kind, bool stalled = false,
                                        bool keep = true);

// The nine kinds that have a stream.
const std::vector<MessageType> &streamKinds();

class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A real connector to the stand-in driver, living on this thread.
    void connectDriver();

    // Serves a service wired to the connector (if any) the way the program wires it.
    void startServer(MeroDriverConnector *driver);

    void startWithDriver();

    void stopServer();

    // Calls a unary method while this thread serves the connector.
    template<typename Reply, typename Method>
    Answer<Reply> call(Method method)
    {
        // The context is created inside the call because a gRPC client context serves one call
        // only.
        return pumped([&] {
            grpc::ClientContext context;
            context.set_deadline(callDeadline());
            Answer<Reply> answer;
            answer.status = method(stub.get(), &context, &answer.reply);
            return answer;
        });
    }

    std::unique_ptr<EventReader> open(MessageType kind, bool stalled = false, bool keep = true);

    // The driver's subscription flag for a kind, as the stand-in last received it.
    bool driverSubscribed(MessageType kind) const;

    // Declared first and so destroyed last: lines logged while the other members are torn down
    // still find their recorder.
    LogRecorder logs;
    SimulatorThread sim;
    std::unique_ptr<MeroDriverConnector> connector;
    std::unique_ptr<TspiotServiceImpl> service;
    std::unique_ptr<grpc::Server> server;
    int serverPort = 0;
    std::unique_ptr<Stub> stub;
    // The service's caller check, set before startServer (null: everyone may call).
    std::shared_ptr<CallerCheck> callerCheck;
};

} // namespace servertest
