// The fixture's code, compiled once for every test that uses it: the readers of the nine
// streams alone are much of what a test file would otherwise compile again.
#include "server_fixture.h"

namespace servertest {

// The instances registered for a recorder share its mutex and its list, so lines of different
// categories stand in one sequence, in the order in which they got the lock.
class LogRecorder::Appender : public AbstractAppender
{
public:
    explicit Appender(LogRecorder *recorder)
        : recorder(recorder)
    {}

protected:
    void append(const QDateTime &, Logger::LogLevel level, const char *, int,
                const char *function, const QString &category, const QString &message) override
    {
        // The debug stream ends every piece with a space; the last one is no part of the text.
        QString text = message;
        // One trailing space goes, no more: "done  " is kept as "done ". Because count() compares
        // the message exactly, a text left with the stream's space would not match.
        if (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        // Records can come from gRPC's threads as well as from the test's own, so the list is
        // appended to under the lock.
        QMutexLocker locker(&recorder->mutex);
        recorder->recorded.append(Logger::levelToString(level) + QLatin1Char('|') + category +
                                  QLatin1Char('|') + QString::fromLatin1(function) +
                                  QLatin1Char('|') + text);
    }

private:
    LogRecorder *recorder;
};

LogRecorder::LogRecorder(std::initializer_list<const char *> categories)
{
    for (const char *category : categories) {
        auto *appender = new Appender(this);
        appender->setDetailsLevel(Logger::Trace);
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(category), appender);
        appenders.push_back(appender);
    }
}

LogRecorder::~LogRecorder()
{
    for (Appender *appender : appenders) {
        // The logger has to let go of the appender before the delete, or a later record would
        // reach a deleted object.
        loggerInstance()->removeAppender(appender);
        delete appender;
    }
}

QStringList LogRecorder::lines() const
{
    QMutexLocker locker(&mutex);
    return recorded;
}

int LogRecorder::count(Logger::LogLevel level, const char *category, const QString &text) const
{
    // An empty function name is contained in any signature, so this form counts lines whatever
    // function wrote them.
    return count(level, category, QString(), text);
}

int LogRecorder::count(Logger::LogLevel level, const char *category, const QString &function,
                       const QString &text) const
{
    // The bar that closes the prefix makes the category match as a whole, not as the beginning of
    // a longer one.
    const QString prefix = Logger::levelToString(level) + QLatin1Char('|') +
                           QLatin1String(category) + QLatin1Char('|');
    int n = 0;
    for (const QString &line : lines()) {
        // Section 2 is the signature; everything from section 3 on is the message, so bars inside
        // it survive. For "Info|c|f()|a|b" the compared message is "a|b".
        if (line.startsWith(prefix) && line.section(QLatin1Char('|'), 2, 2).contains(function) &&
            line.section(QLatin1Char('|'), 3) == text)
            ++n;
    }
    return n;
}

bool LogRecorder::has(Logger::LogLevel level, const QString &text) const
{
    return count(level, Log::kServer, text) > 0;
}

bool LogRecorder::anyContains(const QString &text) const
{
    return !lines().filter(text).isEmpty();
}

void LogRecorder::clear()
{
    QMutexLocker locker(&mutex);
    recorded.clear();
}

std::chrono::system_clock::time_point callDeadline()
{
    return std::chrono::system_clock::now() + std::chrono::seconds(30);
}

EventReader::EventReader(bool stalled, bool keep)
    : paused(stalled)
    , keep(keep)
{
    // A gRPC deadline covers the stream's whole life, not one read. A reader that nobody cancels
    // therefore ends about 30 s after it was built, instead of blocking finish() for good.
    context.set_deadline(callDeadline());
}

EventReader::~EventReader() = default;

void EventReader::resume()
{
    std::lock_guard<std::mutex> lock(mutex);
    paused = false;
    changed.notify_all();
}

void EventReader::cancel()
{
    context.TryCancel();
}

grpc::Status EventReader::finish()
{
    // The thread writes status without the lock, so it may be read only after the join. The
    // joinable() check allows a second call, such as the destructor's after a test has already
    // called finish().
    if (thread.joinable())
        thread.join();
    return status;
}

bool EventReader::ended() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

int EventReader::count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

bool EventReader::waitForCount(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The end of the stream also wakes the waiter, hence the second look at the count, still under
    // the lock. With 3 of 5 messages in and the stream ended, this returns false at once instead
    // of waiting out the time.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return received >= n || done;
    }) && received >= n;
}

std::vector<std::string> EventReader::messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

template<typename T>
void EventReader::start(
    std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext *)> open)
{
    thread = std::thread([this, open] {
        // The stream is opened before the pause, so a stalled reader has its call under way at the
        // server while its messages stay unread.
        std::unique_ptr<grpc::ClientReader<T>> reader = open(&context);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !paused; });
        }
        T message;
        while (reader->Read(&message)) {
            // The lock is taken after Read returns, so count() and messages() do not have to wait
            // for the next message.
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            if (keep)
                kept.push_back(message.DebugString());
            changed.notify_all();
        }
        // Finish may block and so runs outside the lock. It comes before done is set, so once
        // ended() gives true the status has been written.
        status = reader->Finish();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
}

namespace {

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
        // The order matters: a stalled reader waits on the condition and would not notice a
        // cancel, so it is released first. The cancel then ends a blocked Read, and only after
        // that can the join in finish() return.
        resume();
        cancel();
        finish();
    }
};

} // namespace

std::unique_ptr<EventReader> openStream(Stub *stub, MessageType kind, bool stalled, bool keep)
{
    // The lambdas below copy the request because they run on the reader's thread, possibly after
    // this function has returned. The stub is copied as a bare pointer and must outlive the
    // opening of the stream.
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
    // A kind without a stream gives null, which the caller has to expect.
    default:
        return nullptr;
    }
}

const std::vector<MessageType> &streamKinds()
{
    static const std::vector<MessageType> kinds = {
        ErrorType,          OpenShift,         CloseShift,
        PermissionRequests, CheckCodeMarkInFn, CheckCodeMarkInOism,
        CloseReceiptWithKm, CashierChange,     IsmNoticeData};
    return kinds;
}

void ServiceTest::SetUp()
{
    registerMessageTypeMetaType();
    ASSERT_NE(sim.port(), 0);
}

void ServiceTest::TearDown()
{
    stopServer();
}

void ServiceTest::connectDriver()
{
    connector = std::make_unique<MeroDriverConnector>(nullptr, QString::fromLatin1(meroDriverHost_),
                                                      sim.port());
}

void ServiceTest::startServer(MeroDriverConnector *driver)
{
    service = std::make_unique<TspiotServiceImpl>(nullptr, driver);
    service->setCallerCheck(callerCheck);
    if (driver) {
        // With the default connection type, a subscription change emitted on a gRPC thread is
        // queued to the connector's thread and handled when that thread serves its events. Events
        // from the driver go the other way directly, on the thread that emits them. Both are
        // connected before the server starts, so no call finds them missing.
        QObject::connect(service.get(), &TspiotServiceImpl::sendSubscribe, driver,
                         &MeroDriverConnector::setSubscribe);
        QObject::connect(driver, &MeroDriverConnector::eventReceived, service.get(),
                         &TspiotServiceImpl::onMeroEventReceived, Qt::DirectConnection);
    }
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    // BuildAndStart fills in the port the system chose. ASSERT leaves just this function, so after
    // a failure there is no stub.
    ASSERT_TRUE(server);
    ASSERT_NE(port, 0);
    serverPort = port;
    if (callerCheck)
        callerCheck->setServerPort(quint16(port));
    stub = dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

void ServiceTest::startWithDriver()
{
    connectDriver();
    startServer(connector.get());
}

void ServiceTest::stopServer()
{
    if (service)
        service->shutdown();
    // The service is told to stop first, so that its open streams can end; calls still running
    // after one second are cancelled.
    if (server)
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    // The server uses the service and the service was given the connector, so they go in that
    // order. Each may be null here: a test can stop the server itself and TearDown then finds
    // nothing left to do.
    server.reset();
    stub.reset();
    service.reset();
    connector.reset();
}

std::unique_ptr<EventReader> ServiceTest::open(MessageType kind, bool stalled, bool keep)
{
    const int before = service->openStreamCount(kind);
    std::unique_ptr<EventReader> reader = openStream(stub.get(), kind, stalled, keep);
    // Waiting runs the event loop, so a subscription queued for the connector can be handled
    // meanwhile. With one stream of the kind already open, the count must reach 2 before the
    // reader is handed out.
    EXPECT_TRUE(waitUntil([&] { return service->openStreamCount(kind) == before + 1; }));
    return reader;
}

bool ServiceTest::driverSubscribed(MessageType kind) const
{
    return sim.subscriptions().value(QLatin1String(SubscriptionFlags::keyFor(kind))).toBool();
}

} // namespace servertest
