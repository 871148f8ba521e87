// About a minute of the MeroEsm executable beside the stand-in driver under steady load, with
// the driver restarted every 15 s: sixteen terminals issuing mixed requests, four reading
// streams of two kinds, one terminal that subscribes and never reads, and a steady flow of
// events. Bounded in time and traffic; it prints its figures on one line.
#include "driversimulator.h"
#include "programtest.h"

#include "dkkt_tspiot.grpc.pb.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

using google::protobuf::Empty;
using Stub = dkkt_tspiot::TSPIOTService::Stub;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::in;
using e2e::kServiceAddress;
using e2e::waitUntil;

constexpr int kClients = 16;
constexpr int kPhases = 4;                                     // the driver restarts between phases
constexpr auto kPhase = std::chrono::seconds(14);              // events and requests flow
constexpr auto kRequestPause = std::chrono::milliseconds(100); // per terminal, between calls
constexpr int kCashiersPerTick = 5;                            // every 20 ms: 250 a second
constexpr int kChecksPerTick = 1;                              // 50 a second
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int kDriverAwayMs = 500;

// From the first restart to the end the program's resident memory grows by less than 10%; not
// checked when it is built with the sanitizers. There the figure is mostly AddressSanitizer's
// allocator: freed blocks wait in its quarantine (256 MB, and up to 1 MB per thread), each
// thread keeps caches of blocks, and the pages of its size classes stay mapped. Under this load
// these fill for minutes while the program's own heap stays flat (about 0.6 MB in use, by the
// sanitizer's count and by a heap profile of the plain build). On two loaded cores, even with
// the quarantine cut to 8 MB, the figure grew 17-27% in the minute and 43% in three, levelling
// off, by an amount that follows the machine (its cores and speed, the threads gRPC starts).
// The leak check at the end still holds.
#ifdef MERO_SANITIZED_PROGRAM
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Reads what a process wrote to a file, a line at a time, from where it last stopped.
class LineTail
{
public:
    explicit LineTail(QString path)
        : path(std::move(path))
    {}
    // Reads up to and including the next line that contains text; true when there was one.
    bool seek(const QString &text)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
            return false;
        const QByteArray bytes = file.readAll();
        const QByteArray needle = text.toUtf8();
        int start = 0;
        for (int end = bytes.indexOf('\n'); end >= 0; end = bytes.indexOf('\n', start)) {
            const bool found = bytes.mid(start, end - start).contains(needle);
            start = end + 1;
            if (found) {
                offset += start;
                return true;
            }
        }
        offset += start;
        return false;
    }

private:
    const QString path;
    qint64 offset = 0;
};

// One reading stream; keeps the text of each event in order of arrival.
class Reader
{
public:
    template<typename T>
    static std::unique_ptr<Reader>
    open(std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext *)> start,
         std::function<std::string(const T &)> textOf)
    {
        auto reader = std::unique_ptr<Reader>(new Reader);
        Reader *self = reader.get();
        self->thread = std::thread([self, start, textOf] {
            std::unique_ptr<grpc::ClientReader<T>> stream = start(&self->context);
            T message;
            while (stream->Read(&message)) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->texts.push_back(textOf(message));
            }
            const grpc::Status status = stream->Finish();
            std::lock_guard<std::mutex> lock(self->mutex);
            self->status = status;
            self->ended = true;
        });
        return reader;
    }
    ~Reader()
    {
        context.TryCancel();
        if (thread.joinable())
            thread.join();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.size();
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    bool hasEnded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }

private:
    Reader() { context.set_deadline(in(std::chrono::minutes(5))); }

    grpc::ClientContext context;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> texts;
    grpc::Status status;
    bool ended = false;
};

// What a terminal saw that it should not have, for the report.
struct Fault
{
    std::string what;
    Clock::time_point start;
    Clock::time_point end;
};

class Soak : public e2e::ProgramTest
{
protected:
    // Whether the failure of a request that ran from start to end overlaps a time when the
    // driver was away (from its restart until the service had subscribed it again).
    bool driverAwayDuring(Clock::time_point start, Clock::time_point end)
    {
        std::lock_guard<std::mutex> lock(awayMutex);
        for (const auto &away : awayWindows) {
            if (start <= away.second && end >= away.first)
                return true;
        }
        return false;
    }

    std::mutex awayMutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> awayWindows;
};

TEST_F(Soak, AMinuteOfLoadWithDriverRestarts)
{
    driver.setStandardOutputFile(dir.filePath(QStringLiteral("driver.out")));
    driver.setStandardErrorFile(dir.filePath(QStringLiteral("driver.err")));
    driver.start(QStringLiteral(MERODRIVER_SIM_EXE), QStringList());
    ASSERT_TRUE(driver.waitForStarted(10000));
    LineTail driverLines(dir.filePath(QStringLiteral("driver.out")));
    ASSERT_TRUE(waitUntil([&] { return driverLines.seek(QStringLiteral("listening on")); }, 20000));

    service.setStandardOutputFile(dir.filePath(QStringLiteral("meroesm.out")));
    service.setStandardErrorFile(dir.filePath(QStringLiteral("meroesm.err")));
    service.start(executable, {QStringLiteral("-e")});
    ASSERT_TRUE(service.waitForStarted(10000));
    const qint64 pid = service.processId();

    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials());
    std::unique_ptr<Stub> stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
    ASSERT_TRUE(waitUntil(
        [&] {
            grpc::ClientContext context;
            context.set_deadline(in(std::chrono::milliseconds(1000)));
            dkkt_tspiot::EcrList list;
            return stub->GetConnectedEcrList(&context, Empty(), &list).ok() &&
                   list.list_size() == 2;
        },
        30000));

    // Two reading streams of each of two kinds.
    using Cashier = dkkt_tspiot::CashierInfo;
    using Imc = dkkt_tspiot::ImcData;
    std::vector<std::unique_ptr<Reader>> cashierReaders;
    std::vector<std::unique_ptr<Reader>> checkReaders;
    for (int i = 0; i < 2; ++i) {
        cashierReaders.push_back(Reader::open<Cashier>(
            [&](grpc::ClientContext *c) {
                return stub->SubscribeToCashierRegistrationEvents(c, Empty());
            },
            [](const Cashier &m) { return m.operator_name(); }));
        checkReaders.push_back(Reader::open<Imc>(
            [&](grpc::ClientContext *c) {
                return stub->SubscribeToImcLocalMethodsEvents(c, Empty());
            },
            [](const Imc &m) { return m.json_data(); }));
    }
    // And one terminal that subscribes and never reads, behind a small receive window.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
    std::unique_ptr<Stub> stalledStub = dkkt_tspiot::TSPIOTService::NewStub(
        grpc::CreateCustomChannel(kServiceAddress, grpc::InsecureChannelCredentials(), arguments));
    grpc::ClientContext stalledContext;
    stalledContext.set_deadline(in(std::chrono::minutes(5)));
    std::unique_ptr<grpc::ClientReader<Cashier>> stalled =
        stalledStub->SubscribeToCashierRegistrationEvents(&stalledContext, Empty());
    // The driver is told the kinds as the streams open; the last set names both.
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile out(dir.filePath(QStringLiteral("driver.out")));
            out.open(QIODevice::ReadOnly);
            const QString text = QString::fromUtf8(out.readAll());
            const int last = text.lastIndexOf(QStringLiteral("received SetSubscribe"));
            return last >= 0 && text.indexOf(QStringLiteral("cashierChange=on"), last) > 0 &&
                   text.indexOf(QStringLiteral("localCheckCodeMarkToFn=on"), last) > 0;
        },
        20000));

    // Sixteen terminals, each calling the six requests in turn with data of its own.
    const QJsonArray registers = DriverSimulator::defaultRegisters();
    const std::set<std::string> serials = {
        registers.at(0).toObject().value(QStringLiteral("plant_number")).toString().toStdString(),
        registers.at(1).toObject().value(QStringLiteral("plant_number")).toString().toStdString()};
    std::atomic<bool> running{true};
    std::atomic<long> requests{0};
    std::mutex faultMutex;
    std::vector<Fault> failures; // allowed only while the driver was away
    std::vector<Fault> wrong;    // never allowed
    std::vector<std::thread> clients;
    // However the test ends, the terminals stop first.
    struct Joiner
    {
        std::atomic<bool> &running;
        std::vector<std::thread> &threads;
        ~Joiner()
        {
            running = false;
            for (std::thread &thread : threads)
                if (thread.joinable())
                    thread.join();
        }
    } joiner{running, clients};
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            long n = 0;
            while (running) {
                const std::string tag = "t" + std::to_string(client) + "-" + std::to_string(n);
                const std::string plain = QByteArray::fromStdString(tag).toBase64().toStdString();
                grpc::ClientContext context;
                context.set_deadline(in(std::chrono::seconds(30)));
                const Clock::time_point start = Clock::now();
                std::string bad; // another request's data or a malformed answer
                bool failed = false;
                const int op = static_cast<int>((client + n) % 6);
                if (op == 0) {
                    dkkt_tspiot::EcrList reply;
                    const grpc::Status s = stub->GetConnectedEcrList(&context, Empty(), &reply);
                    if (!s.ok())
                        bad = "list status " + std::to_string(s.error_code());
                    else if (reply.list_size() == 0)
                        failed = true;
                    else if (reply.list_size() != 2 || !serials.count(reply.list(0).ecr_serial()))
                        bad = "list " + reply.ShortDebugString();
                } else if (op == 1) {
                    dkkt_tspiot::EcrInfo reply;
                    const grpc::Status s = stub->GetEcrInfo(&context, Empty(), &reply);
                    if (!s.ok())
                        bad = "info status " + std::to_string(s.error_code());
                    else if (reply.ecr_serial().empty())
                        failed = true;
                    else if (!serials.count(reply.ecr_serial()))
                        bad = "info " + reply.ShortDebugString();
                } else if (op == 2) {
                    dkkt_tspiot::EcrInfo request;
                    request.set_ecr_serial(*std::next(serials.begin(), client % 2));
                    dkkt_tspiot::Error reply;
                    const grpc::Status s = stub->Connect(&context, request, &reply);
                    if (!s.ok())
                        bad = "connect status " + std::to_string(s.error_code());
                    else if (reply.code() == 1)
                        failed = true;
                    else if (reply.code() != 0)
                        bad = "connect " + reply.ShortDebugString();
                } else if (op == 3 || op == 4) {
                    const QString cipher = DriverSimulator::encrypt(QString::fromStdString(plain));
                    dkkt_tspiot::EncryptedData request;
                    request.set_data(op == 3 ? plain : cipher.toStdString());
                    dkkt_tspiot::EncryptedData reply;
                    const grpc::Status s = op == 3 ? stub->EncryptData(&context, request, &reply)
                                                   : stub->DecryptData(&context, request, &reply);
                    const std::string expected = op == 3 ? cipher.toStdString() : plain;
                    if (s.error_code() == grpc::StatusCode::INTERNAL)
                        failed = true;
                    else if (!s.ok())
                        bad = "cipher status " + std::to_string(s.error_code());
                    else if (reply.data() != expected)
                        bad = "cipher answer of another request for " + tag;
                } else {
                    dkkt_tspiot::ImcPermission request;
                    request.set_success(n % 2 == 0);
                    Empty reply;
                    const grpc::Status s = stub->SetImcPermission(&context, request, &reply);
                    // Not delivered, with the driver away.
                    if (s.error_code() == grpc::StatusCode::UNAVAILABLE)
                        failed = true;
                    else if (!s.ok())
                        bad = "permission status " + std::to_string(s.error_code());
                }
                const Clock::time_point end = Clock::now();
                ++requests;
                if (!bad.empty() || failed) {
                    std::lock_guard<std::mutex> lock(faultMutex);
                    (bad.empty() ? failures : wrong)
                        .push_back({bad.empty() ? tag : bad, start, end});
                }
                ++n;
                std::this_thread::sleep_for(kRequestPause);
            }
        });
    }

    // The events, each with a sequence number, so that order and completeness can be checked.
    std::vector<std::string> cashiersSent;
    std::vector<std::string> checksSent;
    long sequence = 0;
    const auto sendFor = [&](std::chrono::seconds duration) {
        const Clock::time_point until = Clock::now() + duration;
        while (Clock::now() < until) {
            QByteArray commands;
            for (int i = 0; i < kCashiersPerTick; ++i) {
                const std::string name = "S" + std::to_string(++sequence);
                cashiersSent.push_back(name);
                commands += "cashier " + QByteArray::fromStdString(name) + " 7701\n";
            }
            for (int i = 0; i < kChecksPerTick; ++i) {
                const std::string data = "F" + std::to_string(++sequence);
                checksSent.push_back(data);
                commands += "raw {\"data\":{\"data\":\"" + QByteArray::fromStdString(data) +
                            "\"},\"sender\":\"soak\",\"type\":3}\\n\n";
            }
            driver.write(commands);
            driver.waitForBytesWritten(5000);
            QTest::qWait(static_cast<int>(kTick.count()));
        }
    };
    // Every reader has every event sent so far.
    const auto caughtUp = [&](int timeoutMs) {
        return waitUntil(
            [&] {
                for (auto &reader : cashierReaders)
                    if (reader->count() < cashiersSent.size())
                        return false;
                for (auto &reader : checkReaders)
                    if (reader->count() < checksSent.size())
                        return false;
                return true;
            },
            timeoutMs);
    };

    // What the readers have against what was sent, and what the logs say of the link.
    const auto progress = [&] {
        std::string text = "cashiers sent " + std::to_string(cashiersSent.size()) + ", read";
        for (auto &reader : cashierReaders)
            text += " " + std::to_string(reader->count()) + (reader->hasEnded() ? " (ended)" : "");
        text += "; checks sent " + std::to_string(checksSent.size()) + ", read";
        for (auto &reader : checkReaders)
            text += " " + std::to_string(reader->count()) + (reader->hasEnded() ? " (ended)" : "");
        QFile log(dir.filePath(QStringLiteral("logs/merodriver_connector.log")));
        log.open(QIODevice::ReadOnly);
        const QByteArray connector = log.readAll();
        QFile out(dir.filePath(QStringLiteral("driver.out")));
        out.open(QIODevice::ReadOnly);
        const QByteArray driverOut = out.readAll();
        text += "; connector log: " + std::to_string(connector.count(" Reconnecting:")) +
                " reconnects for owed answers, " +
                std::to_string(connector.count(" Dropped a late answer")) + " late answers, " +
                std::to_string(connector.count("meroDriverSocket disconnected")) +
                " drops; driver: " + std::to_string(driverOut.count("not sent: event")) +
                " events not sent";
        return text;
    };
    // The terminal that never reads holds a queue's worth of events (10000) before it is let go.
    // It is filled first, in batches that the readers take in between, so that the memory
    // measured from the first restart on is the program's steady state, not that queue.
    const Clock::time_point began = Clock::now();
    LineTail serverLines(dir.filePath(QStringLiteral("logs/server_gprc.log")));
    bool overflowed = false;
    for (int batch = 0; batch < 40 && !overflowed; ++batch) {
        QByteArray raw = "raw ";
        for (int i = 0; i < 500; ++i) {
            const std::string name = "S" + std::to_string(++sequence);
            cashiersSent.push_back(name);
            raw += "{\"data\":{\"inn\":\"7701\",\"name\":\"" + QByteArray::fromStdString(name) +
                   "\"},\"sender\":\"soak\",\"type\":6}\\n";
        }
        tellDriver(raw);
        ASSERT_TRUE(caughtUp(60000)) << "filling: " << progress();
        overflowed = serverLines.seek(QStringLiteral("Stream queue overflow"));
    }
    ASSERT_TRUE(overflowed) << "the silent terminal's queue never overflowed";

    qint64 memoryAfterFirstRestart = 0;
    int restarts = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
        sendFor(std::chrono::duration_cast<std::chrono::seconds>(kPhase));
        // Nothing may be on its way when the connection drops: what is sent is then exactly
        // what every reader must have.
        ASSERT_TRUE(caughtUp(60000)) << "phase " << phase << ": " << progress();
        if (phase == kPhases - 1)
            break;
        const Clock::time_point away = Clock::now();
        tellDriver("restart " + QByteArray::number(kDriverAwayMs));
        // The driver may still be working through the commands before it; only a subscription
        // set after its restart comes from the new connection.
        ASSERT_TRUE(
            waitUntil([&] { return driverLines.seek(QStringLiteral("restarting")); }, 20000));
        ASSERT_TRUE(waitUntil(
            [&] { return driverLines.seek(QStringLiteral("received SetSubscribe")); }, 20000))
            << "the service did not subscribe the restarted driver again";
        {
            std::lock_guard<std::mutex> lock(awayMutex);
            // Calls under way when the link came back may still end in the failure.
            awayWindows.emplace_back(away, Clock::now() + std::chrono::seconds(2));
        }
        ++restarts;
        if (restarts == 1)
            memoryAfterFirstRestart = residentKb(pid);
    }
    const qint64 memoryAtEnd = residentKb(pid);
    running = false;
    for (std::thread &client : clients)
        client.join();
    clients.clear();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    // The terminal that never read was let go long before the end.
    Cashier message;
    while (stalled->Read(&message)) {
    }
    const grpc::Status stalledStatus = stalled->Finish();

    // The process stops in time and cleanly.
    const Clock::time_point stopAt = Clock::now();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(service.waitForFinished(5000)) << "still running 5 s after SIGTERM";
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);

    const long events = static_cast<long>(cashiersSent.size() + checksSent.size());
    std::printf("soak: %.0f s, %ld requests (%.0f/s), %ld events (%.0f/s), %d restarts survived, "
                "memory %lld kB after the first restart, %lld kB at the end (%+.1f%%), "
                "stopped in %.2f s%s\n",
                seconds, requests.load(), requests / seconds, events, events / seconds, restarts,
                static_cast<long long>(memoryAfterFirstRestart),
                static_cast<long long>(memoryAtEnd),
                memoryAfterFirstRestart
                    ? 100.0 * (memoryAtEnd - memoryAfterFirstRestart) / memoryAfterFirstRestart
                    : 0.0,
                stopSeconds, kMemoryChecked ? "" : "; memory not checked (sanitizers)");
    std::fflush(stdout);

    EXPECT_EQ(restarts, kPhases - 1);
    for (auto &reader : cashierReaders)
        EXPECT_TRUE(reader->received() == cashiersSent) << "a cashier reader missed or reordered";
    for (auto &reader : checkReaders)
        EXPECT_TRUE(reader->received() == checksSent) << "a check reader missed or reordered";
    EXPECT_FALSE(stalledStatus.ok());
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, first: "
                               << (wrong.empty() ? std::string() : wrong.front().what);
    int unexplained = 0;
    for (const Fault &failure : failures)
        unexplained += driverAwayDuring(failure.start, failure.end) ? 0 : 1;
    EXPECT_EQ(unexplained, 0) << "failures while the driver was there, of " << failures.size();
    ASSERT_GT(memoryAfterFirstRestart, 0);
    if (kMemoryChecked) {
        EXPECT_LT(memoryAtEnd, memoryAfterFirstRestart * 110 / 100);
    }

    QFile errors(dir.filePath(QStringLiteral("meroesm.err")));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    const QByteArray errorText = errors.readAll();
    for (const char *report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_FALSE(errorText.contains(report)) << report;
}

} // namespace
