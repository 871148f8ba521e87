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
    // Registers one appender per category, all writing into the same list, so lines of different
    // categories keep the order in which they were logged.
    explicit LogRecorder(std::initializer_list<const char *> categories = {Log::kCore,
                                                                           Log::kServer})
    {
        for (const char *category : categories) {
            auto *appender = new Appender(this);
            // The lowest level, so that the appender itself filters nothing out and tests can also
            // count trace lines.
            appender->setDetailsLevel(Logger::Trace);
            loggerInstance()->registerCategoryAppender(QString::fromLatin1(category), appender);
            appenders.push_back(appender);
        }
    }
    ~LogRecorder()
    {
        // Unregister before deleting, so the logger is not left with a pointer to an appender that
        // is gone. The recorder deletes the appenders itself.
        for (Appender *appender : appenders) {
            loggerInstance()->removeAppender(appender);
            delete appender;
        }
    }

    QStringList lines() const
    {
        // Returns a copy made under the lock; callers can walk it while other threads go on
        // logging.
        QMutexLocker locker(&mutex);
        return recorded;
    }
    // Lines at the level in the category whose message is exactly text.
    int count(Logger::LogLevel level, const char *category, const QString &text) const
    {
        // An empty function text is contained in every signature, so it switches the function
        // filter off.
        return count(level, category, QString(), text);
    }
    // The same, only from a function whose signature holds function.
    int count(Logger::LogLevel level, const char *category, const QString &function,
              const QString &text) const
    {
        // The separator after the category is part of the prefix, so a category that merely begins
        // with the same text does not match.
        const QString prefix = Logger::levelToString(level) + QLatin1Char('|') +
                               QLatin1String(category) + QLatin1Char('|');
        int n = 0;
        for (const QString &line : lines()) {
            // Section 2 is the function alone, while section 3 without an end runs to the end of
            // the line. A message that itself holds the separator, such as "a|b", is therefore
            // compared whole and not cut to "a".
            if (line.startsWith(prefix) &&
                line.section(QLatin1Char('|'), 2, 2).contains(function) &&
                line.section(QLatin1Char('|'), 3) == text)
                ++n;
        }
        return n;
    }
    bool has(Logger::LogLevel level, const QString &text) const
    {
        return count(level, Log::kServer, text) > 0;
    }
    bool anyContains(const QString &text) const { return !lines().filter(text).isEmpty(); }
    void clear()
    {
        QMutexLocker locker(&mutex);
        recorded.clear();
    }

private:
    class Appender : public AbstractAppender
    {
    public:
        explicit Appender(LogRecorder *recorder)
            : recorder(recorder)
        {}

    protected:
        // Runs on whichever thread logs, which is why the shared list is touched only under the
        // recorder's mutex.
        void append(const QDateTime &, Logger::LogLevel level, const char *, int,
                    const char *function, const QString &category, const QString &message) override
        {
            // The debug stream ends every piece with a space; the last one is no part of the text.
            QString text = message;
            if (text.endsWith(QLatin1Char(' ')))
                text.chop(1);
            QMutexLocker locker(&recorder->mutex);
            recorder->recorded.append(Logger::levelToString(level) + QLatin1Char('|') + category +
                                      QLatin1Char('|') + QString::fromLatin1(function) +
                                      QLatin1Char('|') + text);
        }

    private:
        LogRecorder *recorder;
    };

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

// An absolute point in time, so it has to be computed anew for each call. It turns a hung server
// into a failed status instead of a hung test.
inline std::chrono::system_clock::time_point callDeadline()
{
    return std::chrono::system_clock::now() + std::chrono::seconds(30);
}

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
    virtual ~EventReader() = default;

    // Lets a reader opened as stalled read from now on.
    void resume()
    {
        // The flag changes under the mutex the reader waits with, so the wake-up cannot slip in
        // between its check and its wait.
        std::lock_guard<std::mutex> lock(mutex);
        paused = false;
        changed.notify_all();
    }
    // Makes a pending Read return false, after which the reader thread collects the status and
    // ends. A reader still stalled does not get that far until resume is called.
    void cancel() { context.TryCancel(); }
    // Waits for the end of the stream and gives its status.
    grpc::Status finish()
    {
        // May be called again: after the first join the thread is no longer joinable and the
        // stored status is returned. The status is written without the lock, so it is the join
        // that makes reading it here correct.
        if (thread.joinable())
            thread.join();
        return status;
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    // Blocks this thread (without serving its event loop) until n messages arrived or the
    // stream ended.
    bool waitForCount(int n, int timeoutMs = 10000) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The end of the stream also ends the wait, so a stream that closed early does not cost
        // the whole timeout. The count is then tested again: with n = 3, two messages and a closed
        // stream give false.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return received >= n || done;
        }) && received >= n;
    }
    // The text format of each message kept, in order of arrival.
    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return kept;
    }

protected:
    // Starts no thread: the message type is known only to the derived class, which calls start
    // from its constructor.
    EventReader(bool stalled, bool keep)
        : paused(stalled)
        , keep(keep)
    {
        context.set_deadline(callDeadline());
    }

    template<typename T>
    void start(std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext *)> open)
    {
        // The stream is opened on the new thread before the wait for resume. A stalled reader
        // therefore has its call open at the server while it takes no messages, which lets a test
        // play a slow client.
        thread = std::thread([this, open] {
            std::unique_ptr<grpc::ClientReader<T>> reader = open(&context);
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return !paused; });
            }
            T message;
            // Read gives false when the server ends the stream, on cancel and when the deadline
            // passes; the status from Finish tells which it was.
            while (reader->Read(&message)) {
                std::lock_guard<std::mutex> lock(mutex);
                ++received;
                // Without keep the messages are only counted, so a flood of them does not fill
                // memory.
                if (keep)
                    kept.push_back(message.DebugString());
                changed.notify_all();
            }
            status = reader->Finish();
            // The end is announced after the status has been stored, so whoever sees done finds
            // the outcome settled.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        });
    }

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

// Brings in the message type and nothing else; tests hold every reader through the untyped base.
template<typename T>
class TypedReader : public EventReader
{
public:
    using Open = std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext *)>;
    TypedReader(Open open, bool stalled, bool keep)
        : EventReader(stalled, keep)
    {
        start<T>(std::move(open));
    }
    ~TypedReader() override
    {
        // The order matters. A stalled thread must be released first or the join in finish would
        // never return; cancelling then ends a stream that is still open. All of it happens here,
        // before the base's mutex, context and thread are destroyed, since destroying a thread
        // that is still joinable terminates the program.
        resume();
        cancel();
        finish();
    }
};

using Stub = dkkt_tspiot::TSPIOTService::Stub;

// Opens the stream of an event kind.
inline std::unique_ptr<EventReader> openStream(Stub *stub, MessageType kind, bool stalled = false,
                                               bool keep = true)
{
    // The lambdas below copy the request and the stub pointer, because they run on the reader's
    // thread and possibly after this function has returned. The stub itself must outlive the
    // reader.
    const google::protobuf::Empty request;
    switch (kind) {
    case ErrorType:
        return std::make_unique<TypedReader<dkkt_tspiot::Error>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToEcrErrors(c, request);
            },
            stalled, keep);
    case OpenShift:
        return std::make_unique<TypedReader<google::protobuf::Empty>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToShiftOpeningEvents(c, request);
            },
            stalled, keep);
    case CloseShift:
        return std::make_unique<TypedReader<google::protobuf::Empty>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToShiftClosingEvents(c, request);
            },
            stalled, keep);
    case PermissionRequests:
        return std::make_unique<TypedReader<google::protobuf::Empty>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToImcPermissionRequests(c, request);
            },
            stalled, keep);
    case CheckCodeMarkInFn:
        return std::make_unique<TypedReader<dkkt_tspiot::ImcData>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToImcLocalMethodsEvents(c, request);
            },
            stalled, keep);
    case CheckCodeMarkInOism:
        return std::make_unique<TypedReader<dkkt_tspiot::ImcData>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToImcOnlineMethodsEvents(c, request);
            },
            stalled, keep);
    case CloseReceiptWithKm:
        return std::make_unique<TypedReader<dkkt_tspiot::ReceiptImcData>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToReceiptData(c, request);
            },
            stalled, keep);
    case CashierChange:
        return std::make_unique<TypedReader<dkkt_tspiot::CashierInfo>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToCashierRegistrationEvents(c, request);
            },
            stalled, keep);
    case IsmNoticeData:
        return std::make_unique<TypedReader<dkkt_tspiot::IsmNoticeData>>(
            [stub, request](grpc::ClientContext *c) {
                return stub->SubscribeToIsmNoticeEvents(c, request);
            },
            stalled, keep);
    default:
        // A kind without a stream gives null, so a caller that passes arbitrary kinds has to
        // check.
        return nullptr;
    }
}

// The nine kinds that have a stream.
inline const std::vector<MessageType> &streamKinds()
{
    static const std::vector<MessageType> kinds = {
        ErrorType,          OpenShift,         CloseShift,
        PermissionRequests, CheckCodeMarkInFn, CheckCodeMarkInOism,
        CloseReceiptWithKm, CashierChange,     IsmNoticeData};
    return kinds;
}

class ServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMessageTypeMetaType();
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_NE(sim.port(), 0);
    }
    void TearDown() override { stopServer(); }

    // A real connector to the stand-in driver, living on this thread.
    void connectDriver()
    {
        connector = std::make_unique<MeroDriverConnector>(
            nullptr, QString::fromLatin1(meroDriverHost_), sim.port());
    }

    // Serves a service wired to the connector (if any) the way the program wires it.
    void startServer(MeroDriverConnector *driver)
    {
        // The driver may be null; the service then runs without a connector and no signals are
        // wired.
        service = std::make_unique<TspiotServiceImpl>(nullptr, driver);
        service->setCallerCheck(callerCheck);
        if (driver) {
            // The default connection type: a signal emitted on a gRPC thread is queued to the
            // connector's thread and takes effect once that thread serves its event loop.
            QObject::connect(service.get(), &TspiotServiceImpl::sendSubscribe, driver,
                             &MeroDriverConnector::setSubscribe);
            // A direct connection runs the service's slot on the thread that emits the event, with
            // no event loop in between.
            QObject::connect(driver, &MeroDriverConnector::eventReceived, service.get(),
                             &TspiotServiceImpl::onMeroEventReceived, Qt::DirectConnection);
        }
        grpc::ServerBuilder builder;
        int port = 0;
        // Port 0 lets the system choose a free one, so parallel test runs do not collide. The
        // variable is filled in by BuildAndStart.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(service.get());
        server = builder.BuildAndStart();
        // These assertions leave only this method. After a failure the stub stays null, and the
        // test body goes on unless it checks.
        ASSERT_TRUE(server);
        ASSERT_NE(port, 0);
        serverPort = port;
        // The real port is known only now, so the caller check learns it after the server has
        // started.
        if (callerCheck)
            callerCheck->setServerPort(quint16(port));
        stub = dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }

    void startWithDriver()
    {
        connectDriver();
        startServer(connector.get());
    }

    void stopServer()
    {
        // The service goes first so that it can let go of its open streams; calls still running a
        // second later are cancelled by the server. The server is destroyed before the service
        // registered with it, and the connector last because the service was given its address.
        // The null checks allow a second call, as when a test stops the server itself and TearDown
        // follows.
        if (service)
            service->shutdown();
        if (server)
            server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        server.reset();
        stub.reset();
        service.reset();
        connector.reset();
    }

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

    std::unique_ptr<EventReader> open(MessageType kind, bool stalled = false, bool keep = true)
    {
        // The count is compared with the one before, so several streams of the same kind can be
        // opened one after another.
        const int before = service->openStreamCount(kind);
        std::unique_ptr<EventReader> reader = openStream(stub.get(), kind, stalled, keep);
        // Returns once the service has registered the stream; an event sent earlier could miss it.
        // The wait also serves the event loop, so a queued subscription change can reach the
        // connector.
        EXPECT_TRUE(waitUntil([&] { return service->openStreamCount(kind) == before + 1; }));
        return reader;
    }

    // The driver's subscription flag for a kind, as the stand-in last received it.
    bool driverSubscribed(MessageType kind) const
    {
        return sim.subscriptions().value(QLatin1String(SubscriptionFlags::keyFor(kind))).toBool();
    }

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
