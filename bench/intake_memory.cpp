// intake_memory: the service's memory under one terminal that asks too much. It starts the
// stand-in driver and a copy of MeroEsm (-e) in a scratch folder on the fixed loopback ports,
// measures the service's resident size idle, then under one load or both:
//
//   requests  the driver holds every answer while one terminal sends many large EncryptData
//             calls at once; the peak is taken once the service has logged every call's entry;
//             then the driver lets the answers go and every call ends;
//   held      the driver holds every answer while one terminal sends many large Connect calls
//             on one connection and as many large SetImcPermission calls on another; the peak
//             is taken until every call has ended;
//   streams   one terminal opens many streams of every kind and never reads them, while the
//             driver sends events of every kind, the register errors large; the peak is taken
//             once the service has logged the end of every event.
//
// It talks to 127.0.0.1 only and stops both programs when done. Linux only (it reads /proc).
#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <grpcpp/grpcpp.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

using Stub = dkkt_tspiot::TSPIOTService::Stub;
// The stub's callback interface, whose name its accessor async() hides.
using StubAsync = class dkkt_tspiot::TSPIOTService::Stub::async;
using google::protobuf::Empty;

constexpr char kServiceAddress[] = "127.0.0.1:4042";
constexpr quint16 kServicePort = 4042;
constexpr quint16 kDriverPort = 5919;
constexpr int kStreamsPerConnection = 25;

struct Options
{
    QString service;
    QString driver;
    bool requests = true;
    bool held = true;
    bool streams = true;
    int heldCount = 32;
    int heldBytes = 4000000;
    bool heldConnects = true;
    bool heldPermits = true;
    int requestCount = 200;
    int requestBytes = 2 * 1024 * 1024;
    int streamCount = 100;
    int rounds = 12000;
    int eventBytes = 32 * 1024;
};

// The two programs started, for a stop by signal to take with it.
std::atomic<pid_t> startedPids[2] = {{0}, {0}};

extern "C" void stopStarted(int signal)
{
    for (const std::atomic<pid_t> &pid : startedPids) {
        if (const pid_t started = pid.load())
            ::kill(started, SIGKILL);
    }
    ::_exit(128 + signal);
}

bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// Serves this thread's events until the condition holds or the time is up.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

// A field of /proc/PID/status in kB, or -1.
long statusKb(qint64 pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// The largest resident size seen while it runs, sampled every 10 ms.
class RssSampler
{
public:
    explicit RssSampler(qint64 pid)
        : thread([this, pid] {
            while (!stopping) {
                const long rss = statusKb(pid, "VmRSS");
                long seen = peak.load();
                while (rss > seen && !peak.compare_exchange_weak(seen, rss)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {}
    ~RssSampler()
    {
        stopping = true;
        thread.join();
    }
    long peakKb() const { return peak.load(); }

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> peak{0};
    std::thread thread;
};

// Counts a text in what a log file gains from now on.
class LogCounter
{
public:
    LogCounter(const QString &path, QByteArray needle)
        : file(path)
        , needle(std::move(needle))
    {
        file.open(QIODevice::ReadOnly);
        file.seek(file.size());
    }
    int count()
    {
        tail += file.readAll();
        int from = 0;
        for (int at; (at = tail.indexOf(needle, from)) >= 0; from = at + needle.size())
            ++found;
        tail = tail.mid(std::max(from, tail.size() - needle.size() + 1));
        return found;
    }

private:
    QFile file;
    const QByteArray needle;
    QByteArray tail;
    int found = 0;
};

// A stream opened and never read. The terminal's windows stay small, so its transport takes
// little and what the service sends waits in the service.
class SilentStream
{
public:
    virtual ~SilentStream() = default;
    // Ends the call and waits until gRPC is done with it.
    virtual void close() = 0;
};

template<typename T>
class SilentOf final : public SilentStream, public grpc::ClientReadReactor<T>
{
public:
    using Open = void (StubAsync::*)(grpc::ClientContext *, const Empty *,
                                     grpc::ClientReadReactor<T> *);
    SilentOf(Stub *stub, Open open)
    {
        (stub->async()->*open)(&context, &request, this);
        this->StartCall();
    }
    void close() override
    {
        context.TryCancel();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return done; });
    }
    void OnDone(const grpc::Status &) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }

private:
    grpc::ClientContext context;
    const Empty request;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

std::unique_ptr<SilentStream> openSilent(Stub *stub, int kind)
{
    using Async = StubAsync;
    switch (kind % 9) {
    case 0:
        return std::make_unique<SilentOf<dkkt_tspiot::Error>>(stub, &Async::SubscribeToEcrErrors);
    case 1:
        return std::make_unique<SilentOf<Empty>>(stub, &Async::SubscribeToShiftOpeningEvents);
    case 2:
        return std::make_unique<SilentOf<Empty>>(stub, &Async::SubscribeToShiftClosingEvents);
    case 3:
        return std::make_unique<SilentOf<Empty>>(stub, &Async::SubscribeToImcPermissionRequests);
    case 4:
        return std::make_unique<SilentOf<dkkt_tspiot::ImcData>>(
            stub, &Async::SubscribeToImcLocalMethodsEvents);
    case 5:
        return std::make_unique<SilentOf<dkkt_tspiot::ImcData>>(
            stub, &Async::SubscribeToImcOnlineMethodsEvents);
    case 6:
        return std::make_unique<SilentOf<dkkt_tspiot::ReceiptImcData>>(
            stub, &Async::SubscribeToReceiptData);
    case 7:
        return std::make_unique<SilentOf<dkkt_tspiot::CashierInfo>>(
            stub, &Async::SubscribeToCashierRegistrationEvents);
    default:
        return std::make_unique<SilentOf<dkkt_tspiot::IsmNoticeData>>(
            stub, &Async::SubscribeToIsmNoticeEvents);
    }
}

class Bench
{
public:
    explicit Bench(const Options &options)
        : options(options)
    {}

    ~Bench()
    {
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            if (!service.waitForFinished(10000))
                service.kill();
        }
        if (driver.state() != QProcess::NotRunning) {
            tellDriver("quit");
            if (!driver.waitForFinished(5000))
                driver.kill();
        }
    }

    bool start()
    {
        // The ports are fixed: the end-to-end tests of a build tree hold them for a while.
        if (!waitUntil([] { return portFree(kServicePort) && portFree(kDriverPort); }, 300000))
            return fail("127.0.0.1:4042 or 127.0.0.1:5919 stays taken");
        if (!dir.isValid())
            return fail("no scratch folder");
        // A copy of its own: the service logs beside its executable.
        executable = dir.filePath(QStringLiteral("MeroEsm"));
        if (!QFile::copy(options.service, executable))
            return fail("cannot copy " + options.service.toStdString());
        QFile::setPermissions(executable, QFile(options.service).permissions());

        driver.setStandardOutputFile(QProcess::nullDevice());
        driver.start(options.driver, QStringList());
        if (!driver.waitForStarted(5000))
            return fail("the stand-in driver did not start");
        startedPids[0] = static_cast<pid_t>(driver.processId());
        if (!waitUntil([] { return !portFree(kDriverPort); }, 10000))
            return fail("the stand-in driver does not listen");

        service.setWorkingDirectory(dir.path());
        service.setStandardOutputFile(QProcess::nullDevice());
        service.setStandardErrorFile(QProcess::nullDevice());
        service.start(executable, {QStringLiteral("-e")});
        if (!service.waitForStarted(5000))
            return fail("MeroEsm did not start");
        startedPids[1] = static_cast<pid_t>(service.processId());

        stub = dkkt_tspiot::TSPIOTService::NewStub(
            grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials()));
        // Up, and the driver's registers known: the link to the driver is up too.
        const bool ready = waitUntil(
            [this] {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
                dkkt_tspiot::EcrList list;
                return stub->GetConnectedEcrList(&context, Empty(), &list).ok() &&
                       list.list_size() > 0;
            },
            30000);
        if (!ready)
            return fail("MeroEsm does not answer on 127.0.0.1:4042");
        serverLog = dir.filePath(QStringLiteral("logs/server_gprc.log"));
        // Let start-up's allocations settle before the idle figure.
        waitUntil([] { return false; }, 2000);
        idleKb = statusKb(service.processId(), "VmRSS");
        std::printf("idle: VmRSS %ld kB\n", idleKb);
        return true;
    }

    bool requests()
    {
        tellDriver("hold");
        LogCounter entries(serverLog,
                           QByteArray("<") + QByteArray::number(options.requestBytes) + " bytes>");
        LogCounter serviceRefusals(serverLog, "Request refused:");
        RssSampler sampler(service.processId());

        struct Call
        {
            grpc::ClientContext context;
            dkkt_tspiot::EncryptedData request;
            dkkt_tspiot::EncryptedData reply;
        };
        std::mutex mutex;
        std::condition_variable changed;
        int ended = 0;
        int ok = 0;
        int exhausted = 0;
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < options.requestCount; ++i) {
            auto call = std::make_unique<Call>();
            call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
            call->request.set_data(
                std::string(static_cast<std::size_t>(options.requestBytes), 'A'));
            call->request.set_protocol_type(dkkt_tspiot::CONTROLLED);
            calls.push_back(std::move(call));
        }
        for (const std::unique_ptr<Call> &call : calls) {
            stub->async()->EncryptData(
                &call->context, &call->request, &call->reply, [&](grpc::Status status) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++ended;
                    ok += status.ok() ? 1 : 0;
                    exhausted +=
                        status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? 1 : 0;
                    changed.notify_all();
                });
        }
        // Each call reached the service's handler or was refused before it, by gRPC (the
        // service's own refusals are logged, after the call's entry).
        const bool arrived = waitUntil(
            [&] {
                const int reached = entries.count();
                const int refusedByService = serviceRefusals.count();
                std::lock_guard<std::mutex> lock(mutex);
                return reached + (exhausted - refusedByService) >= options.requestCount;
            },
            300000);
        // A moment more for what the last entries leave behind.
        waitUntil([] { return false; }, 1000);
        const long peakKb = sampler.peakKb();
        const long hwmKb = statusKb(service.processId(), "VmHWM");
        int refusedMeanwhile = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            refusedMeanwhile = exhausted;
        }

        tellDriver("release");
        std::unique_lock<std::mutex> lock(mutex);
        const auto allEnd = [&] { return ended == options.requestCount; };
        const bool allEnded = changed.wait_for(lock, std::chrono::minutes(5), allEnd);
        if (!allEnded) {
            // The callbacks reach this frame's counters: none may come after it.
            for (const std::unique_ptr<Call> &call : calls)
                call->context.TryCancel();
            changed.wait(lock, allEnd);
        }
        std::printf("requests: %d of %d bytes, %s; RESOURCE_EXHAUSTED %d, answered %d, other %d\n",
                    options.requestCount, options.requestBytes,
                    arrived ? "all reached the service or gRPC's refusal"
                            : "NOT all reached the service",
                    refusedMeanwhile, ok, ended - ok - exhausted);
        lock.unlock();
        waitUntil([] { return false; }, 2000);
        const long afterKb = statusKb(service.processId(), "VmRSS");
        std::printf("requests: peak VmRSS %ld kB (+%ld kB over idle), VmHWM %ld kB; "
                    "%ld kB once all ended\n",
                    peakKb, peakKb - idleKb, hwmKb, afterKb);
        return arrived && allEnded;
    }

    // Connect calls with a large serial and SetImcPermission calls with a large reason, each
    // kind on a connection of its own, while the driver holds its answers.
    bool held()
    {
        tellDriver("hold");
        RssSampler sampler(service.processId());
        const auto channel = [] {
            grpc::ChannelArguments arguments;
            arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            arguments.SetMaxSendMessageSize(-1);
            return dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateCustomChannel(
                kServiceAddress, grpc::InsecureChannelCredentials(), arguments));
        };
        const std::unique_ptr<Stub> connects = channel();
        const std::unique_ptr<Stub> permits = channel();

        struct Call
        {
            grpc::ClientContext context;
            dkkt_tspiot::EcrInfo serial;
            dkkt_tspiot::Error connected;
            dkkt_tspiot::ImcPermission permission;
            Empty permitted;
        };
        std::mutex mutex;
        std::condition_variable changed;
        int ended = 0;
        int ok = 0;
        int exhausted = 0;
        const auto done = [&](grpc::Status status) {
            std::lock_guard<std::mutex> lock(mutex);
            ++ended;
            ok += status.ok() ? 1 : 0;
            exhausted += status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? 1 : 0;
            changed.notify_all();
        };
        const std::string text(static_cast<std::size_t>(options.heldBytes), '7');
        std::vector<std::unique_ptr<Call>> calls;
        std::vector<bool> isConnect;
        for (int i = 0; i < 2 * options.heldCount; ++i) {
            const bool connect = i % 2 == 0;
            if (connect ? !options.heldConnects : !options.heldPermits)
                continue;
            auto call = std::make_unique<Call>();
            call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
            if (connect)
                call->serial.set_ecr_serial(text);
            else
                call->permission.set_reason(text);
            calls.push_back(std::move(call));
            isConnect.push_back(connect);
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Call &call = *calls[i];
            if (isConnect[i])
                connects->async()->Connect(&call.context, &call.serial, &call.connected, done);
            else
                permits->async()->SetImcPermission(&call.context, &call.permission, &call.permitted,
                                                   done);
        }
        const int total = static_cast<int>(calls.size());
        std::unique_lock<std::mutex> lock(mutex);
        const auto allEnd = [&] { return ended == total; };
        const bool allEnded = changed.wait_for(lock, std::chrono::minutes(5), allEnd);
        if (!allEnded) {
            for (const std::unique_ptr<Call> &call : calls)
                call->context.TryCancel();
            changed.wait(lock, allEnd);
        }
        const long peakKb = sampler.peakKb();
        std::printf("held: %d Connect and %d SetImcPermission of %d bytes; RESOURCE_EXHAUSTED %d, "
                    "ended OK %d, other %d\n",
                    options.heldConnects ? options.heldCount : 0,
                    options.heldPermits ? options.heldCount : 0, options.heldBytes, exhausted, ok,
                    ended - ok - exhausted);
        lock.unlock();
        tellDriver("release");
        waitUntil([] { return false; }, 2000);
        const long afterKb = statusKb(service.processId(), "VmRSS");
        std::printf("held: peak VmRSS %ld kB (+%ld kB over idle); %ld kB once all ended\n", peakKb,
                    peakKb - idleKb, afterKb);
        return allEnded;
    }

    bool streams()
    {
        LogCounter handled(serverLog, "Event received end");
        LogCounter overBudget(serverLog, "Queued events over budget");
        LogCounter overflowed(serverLog, "Stream queue overflow");
        LogCounter refused(serverLog, "Stream refused");
        // A connection takes a limited number of calls at once (the rest would wait in the
        // terminal), so the streams go over several, kStreamsPerConnection each.
        std::vector<std::unique_ptr<Stub>> silentStubs;
        std::vector<std::unique_ptr<SilentStream>> silent;
        for (int i = 0; i < options.streamCount; ++i) {
            if (i % kStreamsPerConnection == 0) {
                grpc::ChannelArguments arguments;
                arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
                arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
                arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
                silentStubs.push_back(dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateCustomChannel(
                    kServiceAddress, grpc::InsecureChannelCredentials(), arguments)));
            }
            silent.push_back(openSilent(silentStubs.back().get(), i));
        }
        // Opened (or refused) by the service: each kind's first stream switches the kind on at
        // the driver, which the service logs; a moment is enough for the rest.
        waitUntil([] { return false; }, 2000);

        RssSampler sampler(service.processId());
        const QByteArray large(options.eventBytes, 'x');
        const char *const small[] = {"check-fn",   "check-online", "receipt", "notice",
                                     "shift-open", "shift-close",  "cashier"};
        int sent = 0;
        for (int round = 0; round < options.rounds; ++round) {
            tellDriver("error 1 " + large, false);
            ++sent;
            for (const char *command : small) {
                tellDriver(command, false);
                ++sent;
            }
            // Keeps the driver's input from running far ahead.
            if (round % 100 == 99)
                driver.waitForBytesWritten(10000);
        }
        // A shift opened brings a permission request besides.
        const int events = sent + options.rounds;
        const bool handledAll = waitUntil([&] { return handled.count() >= events; }, 600000);
        const long peakKb = sampler.peakKb();
        const long hwmKb = statusKb(service.processId(), "VmHWM");
        std::printf("streams: %d never read, %d rounds of %d events (errors of %d bytes); %s\n",
                    options.streamCount, options.rounds, events / options.rounds,
                    options.eventBytes, handledAll ? "all handled" : "NOT all handled in time");
        std::printf("streams: refused %d, ended over budget %d, ended as overflowed %d\n",
                    refused.count(), overBudget.count(), overflowed.count());
        std::printf("streams: peak VmRSS %ld kB (+%ld kB over idle), VmHWM %ld kB\n", peakKb,
                    peakKb - idleKb, hwmKb);
        for (const std::unique_ptr<SilentStream> &stream : silent)
            stream->close();
        return handledAll;
    }

private:
    bool fail(const std::string &why)
    {
        std::fprintf(stderr, "intake_memory: %s\n", why.c_str());
        return false;
    }

    void tellDriver(const QByteArray &command, bool wait = true)
    {
        driver.write(command + '\n');
        if (wait)
            driver.waitForBytesWritten(10000);
    }

    const Options options;
    QTemporaryDir dir;
    QString executable;
    QString serverLog;
    QProcess driver;
    QProcess service;
    std::unique_ptr<Stub> stub;
    long idleKb = 0;
};

bool parse(const QStringList &args, Options *options)
{
    for (const QString &arg : args.mid(1)) {
        const QString name = arg.section(QLatin1Char('='), 0, 0);
        const QString value = arg.section(QLatin1Char('='), 1);
        bool ok = true;
        if (name == QLatin1String("--service"))
            options->service = value;
        else if (name == QLatin1String("--driver"))
            options->driver = value;
        else if (name == QLatin1String("--only")) {
            options->requests = value == QLatin1String("requests");
            options->held = value == QLatin1String("held");
            options->streams = value == QLatin1String("streams");
            ok = options->requests || options->held || options->streams;
        } else if (name == QLatin1String("--requests"))
            options->requestCount = value.toInt(&ok);
        else if (name == QLatin1String("--request-bytes"))
            options->requestBytes = value.toInt(&ok);
        else if (name == QLatin1String("--held"))
            options->heldCount = value.toInt(&ok);
        else if (name == QLatin1String("--held-kinds")) {
            options->heldConnects =
                value == QLatin1String("connect") || value == QLatin1String("both");
            options->heldPermits =
                value == QLatin1String("permission") || value == QLatin1String("both");
            ok = options->heldConnects || options->heldPermits;
        } else if (name == QLatin1String("--held-bytes"))
            options->heldBytes = value.toInt(&ok);
        else if (name == QLatin1String("--streams"))
            options->streamCount = value.toInt(&ok);
        else if (name == QLatin1String("--rounds"))
            options->rounds = value.toInt(&ok);
        else if (name == QLatin1String("--event-bytes"))
            options->eventBytes = value.toInt(&ok);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "intake_memory: cannot read %s\n", qPrintable(arg));
            return false;
        }
    }
    return !options->service.isEmpty() && !options->driver.isEmpty();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Each figure as soon as it is known, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!parse(QCoreApplication::arguments(), &options)) {
        std::fprintf(
            stderr,
            "usage: intake_memory --service=PATH/MeroEsm --driver=PATH/merodriver-sim\n"
            "       [--only=requests|held|streams] [--requests=200] [--request-bytes=2097152]\n"
            "       [--held=32] [--held-bytes=4000000] [--held-kinds=both|connect|permission]\n"
            "       [--streams=100] [--rounds=12000] [--event-bytes=32768]\n");
        return 2;
    }
    std::signal(SIGINT, stopStarted);
    std::signal(SIGTERM, stopStarted);
    Bench bench(options);
    if (!bench.start())
        return 1;
    bool ok = true;
    if (options.requests)
        ok = bench.requests() && ok;
    if (options.held)
        ok = bench.held() && ok;
    if (options.streams)
        ok = bench.streams() && ok;
    return ok ? 0 : 1;
}
