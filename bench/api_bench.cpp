// The terminal API against the least that gRPC and a socket can do for the same work, measured
// in one run on loopback:
//   1. GetConnectedEcrList through the service (connector, stand-in driver) against the sum of a
//      bare gRPC server answering the same list from memory and a bare socket exchange with
//      the same stand-in;
//   2. a cashier event from the stand-in's write to the terminal's receipt, against (c) a bare
//      socket reader on a thread of its own that reads the same line from a second stand-in,
//      parses it and pushes it to a bare gRPC server's stream;
//   3. the processor time of the service, alone in a process of its own, while nine streams
//      stay open and idle;
//   4. throughput: GetConnectedEcrList from many terminals at once against the bare pair
//      behind one shared socket, and a burst of events in one driver write against (c).
// The service logs as the program does (files in a temporary directory, console to stderr);
// stderr goes to /dev/null unless --keep-stderr is given, and the table goes to stdout.
#include "api_bareserver.h"
#include "api_bareservice.h"
#include "api_baresocket.h"
#include "api_driverevent.h"
#include "api_idlestreams.h"
#include "api_procstat.h"
#include "api_servicehost.h"
#include "api_socketreader.h"
#include "api_stampreader.h"
#include "api_stats.h"
#include "api_throughput.h"

#include "benchlogging.h"

#include "drivermessage.h"
#include "driversimulator.h"
#include "log.h"
#include "logger.h"
#include "simulatorthread.h"
#include "stagestamps.h"

#include <grpcpp/grpcpp.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Stub = dkkt_tspiot::TSPIOTService::Stub;

constexpr int kBlock = 100; // calls of one kind in a row before the next kind takes its turn

struct Options
{
    int calls = 2000;
    int warmup = 200;
    int events = 2000;
    int idleSeconds = 30;
    int seconds = 3;    // each load of the throughput part
    int terminals = 16; // concurrent terminals of the throughput part
    int burst = 10000;  // events in one driver write
    bool keepStderr = false;
    bool noConsole = false;    // stderr fails every write, as for an installed service
    bool logsOff = false;      // records are built but written nowhere
    bool limitCallers = false; // the caller check on, this process's account the one allowed
    bool requests = true;
    bool eventsPart = true;
    bool idle = true;
    bool throughput = true;
    bool stages = false; // only with --only=stages: the stamped account of one call and event
    QString logsDir;     // where the service's log files go
};

FILE *errorOut = stderr; // the original stderr, kept when the service's console goes away

void fail(const char *what)
{
    std::fprintf(errorOut, "api_bench: %s\n", what);
    std::fflush(errorOut);
}

int intOption(const QString &arg, const QString &name, int fallback)
{
    bool ok = false;
    const int value = arg.mid(name.size()).toInt(&ok);
    return ok && value >= 0 ? value : fallback;
}

Options parseOptions(const QStringList &args)
{
    Options options;
    const QByteArray idleEnv = qgetenv("API_BENCH_IDLE_SECONDS");
    if (!idleEnv.isEmpty())
        options.idleSeconds = std::max(1, idleEnv.toInt());
    for (const QString &arg : args.mid(1)) {
        if (arg.startsWith(QLatin1String("--calls=")))
            options.calls = std::max(1, intOption(arg, QStringLiteral("--calls="), options.calls));
        else if (arg.startsWith(QLatin1String("--warmup=")))
            options.warmup = intOption(arg, QStringLiteral("--warmup="), options.warmup);
        else if (arg.startsWith(QLatin1String("--events=")))
            options.events =
                std::max(1, intOption(arg, QStringLiteral("--events="), options.events));
        else if (arg.startsWith(QLatin1String("--idle-seconds=")))
            options.idleSeconds =
                std::max(1, intOption(arg, QStringLiteral("--idle-seconds="), options.idleSeconds));
        else if (arg.startsWith(QLatin1String("--seconds=")))
            options.seconds =
                std::max(1, intOption(arg, QStringLiteral("--seconds="), options.seconds));
        else if (arg.startsWith(QLatin1String("--terminals=")))
            options.terminals =
                std::max(1, intOption(arg, QStringLiteral("--terminals="), options.terminals));
        else if (arg.startsWith(QLatin1String("--burst=")))
            options.burst = std::max(1, intOption(arg, QStringLiteral("--burst="), options.burst));
        else if (arg == QLatin1String("--keep-stderr"))
            options.keepStderr = true;
        else if (arg == QLatin1String("--no-console"))
            options.noConsole = true;
        else if (arg == QLatin1String("--logs-off"))
            options.logsOff = true;
        else if (arg == QLatin1String("--limit-callers"))
            options.limitCallers = true;
        else if (arg.startsWith(QLatin1String("--only="))) {
            const QStringList parts = arg.mid(7).split(QLatin1Char(','));
            options.requests = parts.contains(QLatin1String("requests"));
            options.eventsPart = parts.contains(QLatin1String("events"));
            options.idle = parts.contains(QLatin1String("idle"));
            options.throughput = parts.contains(QLatin1String("throughput"));
            options.stages = parts.contains(QLatin1String("stages"));
        }
    }
    return options;
}

// The service's console appender writes to stderr: to /dev/null, where every write still
// costs a system call, or with noConsole to /dev/full, where the first write fails as it does
// for an installed service that has no console.
void silenceStderr(bool noConsole)
{
    const int saved = dup(STDERR_FILENO);
    const int null = open(noConsole ? "/dev/full" : "/dev/null", O_WRONLY);
    if (saved < 0 || null < 0)
        return;
    if (FILE *kept = fdopen(saved, "w"))
        errorOut = kept;
    dup2(null, STDERR_FILENO);
    close(null);
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toDouble();
}

// Records the service's log files hold so far: lines that open with a record's time stamp
// (a record's text may run over several lines).
qint64 logFileRecords(const QString &dir)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:"),
                                          QRegularExpression::MultilineOption);
    qint64 records = 0;
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QRegularExpressionMatchIterator match =
            stamp.globalMatch(QString::fromUtf8(file.readAll()));
        while (match.hasNext()) {
            match.next();
            ++records;
        }
    }
    return records;
}

std::unique_ptr<Stub> stubFor(int port)
{
    return dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

bool getEcrList(Stub &stub, dkkt_tspiot::EcrList *reply)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stub.GetConnectedEcrList(&context, google::protobuf::Empty(), reply).ok();
}

// Runs each measured action in turn, kBlock times at a go, so that a change in the machine's
// load during the run falls on all of them alike. An action returns its latency in
// nanoseconds, or a negative value on failure.
bool interleave(int rounds, std::vector<std::function<std::int64_t()>> actions,
                std::vector<std::vector<std::int64_t>> *samples)
{
    samples->assign(actions.size(), {});
    for (int done = 0; done < rounds; done += kBlock) {
        const int block = std::min(kBlock, rounds - done);
        for (std::size_t a = 0; a < actions.size(); ++a) {
            for (int i = 0; i < block; ++i) {
                const std::int64_t ns = actions[a]();
                if (ns < 0)
                    return false;
                (*samples)[a].push_back(ns);
            }
        }
    }
    return true;
}

std::int64_t timed(const std::function<bool()> &action)
{
    const std::int64_t start = apiNowNs();
    const bool ok = action();
    const std::int64_t ns = apiNowNs() - start;
    return ok ? ns : -1;
}

// Runs work on the thread of context the way the service hands a request over (a queued call,
// then a condition variable back) and waits for it. The round trip in nanoseconds, or -1 when
// it did not run in time or work failed; *inner gets what work returned.
std::int64_t handOverAndWait(QObject *context, const std::function<std::int64_t()> &work,
                             std::int64_t *inner = nullptr)
{
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        std::int64_t result = 0;
    };
    const auto shared = std::make_shared<Shared>();
    const std::int64_t start = apiNowNs();
    QMetaObject::invokeMethod(
        context,
        [shared, work] {
            const std::int64_t result = work();
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->result = result;
                shared->finished = true;
            }
            shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return shared->finished; }) ||
        shared->result < 0)
        return -1;
    const std::int64_t total = apiNowNs() - start;
    if (inner)
        *inner = shared->result;
    return total;
}

void printRow(const char *label, const ApiLatencySummary &s)
{
    std::printf("  %-60s %9.1f %9.1f %9.1f\n", label, s.p50Us, s.p99Us, s.meanUs);
}

// A target of 0 leaves the verdict out (a ratio shown for reference).
void printRatio(const char *label, double p50, double p99, double target)
{
    if (target <= 0) {
        std::printf("  %-60s %8.2fx %8.2fx\n", label, p50, p99);
        return;
    }
    std::printf("  %-60s %8.2fx %8.2fx            target <= %.2fx: p50 %s, p99 %s\n", label, p50,
                p99, target, p50 <= target ? "met" : "MISSED", p99 <= target ? "met" : "MISSED");
}

void printRate(const char *label, double perSecond)
{
    std::printf("  %-60s %9.0f\n", label, perSecond);
}

// Higher is better: the service should reach at least target times the bare rate.
void printRateRatio(const char *label, double ratio, double target)
{
    std::printf("  %-60s %8.2fx            target >= %.1fx: %s\n", label, ratio, target,
                ratio >= target ? "met" : "MISSED");
}

// 1. Request latency.
bool measureRequests(const Options &options, Stub &service, ApiServiceHost &host,
                     SimulatorThread &socketDriver)
{
    dkkt_tspiot::EcrList answer;
    if (!getEcrList(service, &answer) || answer.list_size() != 2) {
        fail("the service did not answer GetConnectedEcrList with the stand-in's two registers");
        return false;
    }

    ApiBareService bare(answer);
    int barePort = 0;
    const std::unique_ptr<grpc::Server> server = apiStartBareServer(&bare, &barePort);
    if (!server) {
        fail("the bare gRPC server did not start");
        return false;
    }
    const std::unique_ptr<Stub> bareStub = stubFor(barePort);

    ApiBareSocket socket;
    if (!socket.connectTo(socketDriver.port())) {
        fail("the bare socket did not reach the stand-in");
        return false;
    }

    const std::vector<std::function<std::int64_t()>> actions = {
        [&] {
            return timed([&] {
                dkkt_tspiot::EcrList reply;
                return getEcrList(service, &reply) && reply.list_size() == 2;
            });
        },
        [&] {
            return timed([&] {
                dkkt_tspiot::EcrList reply;
                return getEcrList(*bareStub, &reply) && reply.list_size() == 2;
            });
        },
        [&] { return timed([&] { return socket.readRegisterList(false) == 2; }); },
        // The rest only show where the service's time goes.
        [&] { return timed([&] { return socket.readRegisterList(true) == 2; }); },
        [&] {
            MeroDriverConnector *connector = &host.driverConnector();
            std::int64_t inner = -1;
            const auto work = [connector]() -> std::int64_t {
                const std::int64_t start = apiNowNs();
                connector->readDeviceList();
                const QVector<EcrInfo> devices = connector->getDevicesSafe();
                return devices.size() == 2 ? apiNowNs() - start : -1;
            };
            return handOverAndWait(connector, work, &inner) < 0 ? -1 : inner;
        },
        [&] { return handOverAndWait(&host.driverConnector(), [] { return std::int64_t{0}; }); },
    };
    std::vector<std::vector<std::int64_t>> samples;
    if (!interleave(options.warmup, actions, &samples) ||
        !interleave(options.calls, actions, &samples)) {
        fail("a request failed");
        server->Shutdown(std::chrono::system_clock::now());
        return false;
    }
    server->Shutdown(std::chrono::system_clock::now());

    // What the service logs per request, and what one such record costs here.
    constexpr int kLogged = 50;
    const qint64 recordsBefore = logFileRecords(options.logsDir);
    for (int i = 0; i < kLogged; ++i) {
        dkkt_tspiot::EcrList reply;
        getEcrList(service, &reply);
    }
    const double recordsPerCall =
        static_cast<double>(logFileRecords(options.logsDir) - recordsBefore) / kLogged;
    const std::string shown = answer.list(0).DebugString();
    std::vector<std::int64_t> recordNs;
    for (int i = 0; i < 300; ++i) {
        const std::int64_t start = apiNowNs();
        LOG_INFO(Log::kServer) << "ecr.DebugString: " << shown.c_str();
        recordNs.push_back(apiNowNs() - start);
    }
    const ApiLatencySummary oneRecord = ApiLatencySummary::of(recordNs);

    const ApiLatencySummary viaService = ApiLatencySummary::of(samples[0]);
    const ApiLatencySummary bareGrpc = ApiLatencySummary::of(samples[1]);
    const ApiLatencySummary bareSocket = ApiLatencySummary::of(samples[2]);
    const ApiLatencySummary converting = ApiLatencySummary::of(samples[3]);
    const ApiLatencySummary connectorWork = ApiLatencySummary::of(samples[4]);
    const ApiLatencySummary emptyHop = ApiLatencySummary::of(samples[5]);
    const double sumP50 = bareGrpc.p50Us + bareSocket.p50Us;
    const double sumP99 = bareGrpc.p99Us + bareSocket.p99Us;

    std::printf("\n1. GetConnectedEcrList, %d calls each after %d warm-up (us)  %9s %9s %9s\n",
                options.calls, options.warmup, "p50", "p99", "mean");
    printRow("service (TspiotServiceImpl, connector, stand-in)", viaService);
    printRow("(a) bare gRPC server, EcrList from memory", bareGrpc);
    printRow("(b) bare socket GetKktInfoList + JSON parse, stand-in", bareSocket);
    std::printf("  %-60s %9.1f %9.1f %9.1f\n", "(a) + (b)", sumP50, sumP99,
                bareGrpc.meanUs + bareSocket.meanUs);
    printRatio("service / ((a) + (b))", viaService.p50Us / sumP50, viaService.p99Us / sumP99, 1.5);
    std::printf("  where the service's time goes, same run:\n");
    printRow("(b) with the registers converted as the connector does", converting);
    printRow("connector's readDeviceList + getDevicesSafe, on its thread", connectorWork);
    printRow("hand-over to the connector's thread and back, no work", emptyHop);
    std::printf("  %-60s %9.1f %9s %9.1f\n", "service - (a) - connector's work - hand-over",
                viaService.p50Us - bareGrpc.p50Us - connectorWork.p50Us - emptyHop.p50Us, "",
                viaService.meanUs - bareGrpc.meanUs - connectorWork.meanUs - emptyHop.meanUs);
    printRow("one Info record with a register's text (console + file)", oneRecord);
    std::printf("  %-60s %9.1f\n", "log file records per service request", recordsPerCall);
    return true;
}

// The newest of the latencies a reader kept, or -1 when it kept none.
std::int64_t newest(const std::vector<std::int64_t> &latencies)
{
    return latencies.empty() ? -1 : latencies.back();
}

// 2. Event latency.
bool measureEvents(const Options &options, Stub &serviceStub, ApiServiceHost &host,
                   SimulatorThread &driver, SimulatorThread &socketDriver)
{
    ApiBareService bare{dkkt_tspiot::EcrList()};
    int barePort = 0;
    const std::unique_ptr<grpc::Server> server = apiStartBareServer(&bare, &barePort);
    if (!server) {
        fail("the bare gRPC server did not start");
        return false;
    }
    const std::unique_ptr<Stub> bareStub = stubFor(barePort);

    const StampedDriverEvent event;
    if (!event.valid()) {
        fail("cannot build the stamped cashier event");
        return false;
    }

    bool ok = true;
    std::vector<std::vector<std::int64_t>> samples;
    std::vector<std::int64_t> bareWritten;
    std::mutex handledMutex;
    std::vector<std::int64_t> handledNs;
    std::vector<std::int64_t> queuedNs;
    double recordsPerEvent = 0;
    {
        // When the connector's thread is done with an event: connected after the service, so the
        // event has been queued for the stream by then.
        MeroDriverConnector *connector = &host.driverConnector();
        const QMetaObject::Connection handled = QObject::connect(
            connector, &MeroDriverConnector::eventReceived, connector,
            [&](MessageType type, const QJsonObject &data) {
                const qint64 stamp = data.value(QStringLiteral("name")).toString().toLongLong();
                if (type != CashierChange || stamp <= 0)
                    return;
                const std::int64_t ns = apiNowNs() - stamp;
                std::lock_guard<std::mutex> lock(handledMutex);
                handledNs.push_back(ns);
            },
            Qt::DirectConnection);
        ApiStampReader viaService(&serviceStub);
        ApiStampReader viaBare(bareStub.get());
        // (c): the second stand-in's events, read from a bare socket and pushed to viaBare's
        // stream, which the bare push shares.
        ApiSocketReader socketReader(socketDriver, &bare);
        const QString cashierKey = QLatin1String(SubscriptionFlags::keyFor(CashierChange));
        // The connector passes on only the events the driver was asked for.
        if (!apiWaitUntil(
                [&] {
                    return host.service().openStreamCount(CashierChange) == 1 &&
                           driver.subscriptions().value(cashierKey).toBool() &&
                           bare.openStreams() == 1;
                },
                10000) ||
            !socketReader.waitReady(10000)) {
            fail("the cashier streams did not open");
            ok = false;
        }

        // One event at a time; each action takes the latency of its own event.
        std::size_t serviceSent = 0;
        std::size_t bareSent = 0;
        const std::vector<std::function<std::int64_t()>> actions = {
            [&]() -> std::int64_t {
                event.send(driver);
                if (!viaService.waitForCount(++serviceSent, 10000))
                    return -1;
                return newest(viaService.takeNameLatencies());
            },
            [&]() -> std::int64_t {
                bare.push();
                if (!viaBare.waitForCount(++bareSent, 10000))
                    return -1;
                bareWritten.push_back(newest(viaBare.takeVatinLatencies()));
                return newest(viaBare.takeNameLatencies());
            },
            [&]() -> std::int64_t {
                event.send(socketDriver);
                if (!viaBare.waitForCount(++bareSent, 10000))
                    return -1;
                viaBare.takeVatinLatencies(); // the register's tax number, no stamp
                return newest(viaBare.takeNameLatencies());
            },
        };
        if (ok && !interleave(options.warmup, actions, &samples)) {
            fail("an event did not arrive");
            ok = false;
        }
        bareWritten.clear();
        {
            std::lock_guard<std::mutex> lock(handledMutex);
            handledNs.clear();
        }
        if (ok && !interleave(options.events, actions, &samples)) {
            fail("an event did not arrive");
            ok = false;
        }
        {
            std::lock_guard<std::mutex> lock(handledMutex);
            queuedNs = std::exchange(handledNs, {});
        }

        // What the service logs per event.
        const qint64 recordsBefore = logFileRecords(options.logsDir);
        constexpr int kLogged = 50;
        for (int i = 0; ok && i < kLogged; ++i) {
            event.send(driver);
            if (!viaService.waitForCount(++serviceSent, 10000)) {
                fail("an event did not arrive");
                ok = false;
            }
        }
        recordsPerEvent =
            static_cast<double>(logFileRecords(options.logsDir) - recordsBefore) / kLogged;
        bare.stop();
        QObject::disconnect(handled);
    }
    server->Shutdown(std::chrono::system_clock::now());
    if (!ok)
        return false;

    const ApiLatencySummary viaService = ApiLatencySummary::of(samples[0]);
    const ApiLatencySummary barePush = ApiLatencySummary::of(samples[1]);
    const ApiLatencySummary socketReader = ApiLatencySummary::of(samples[2]);
    const ApiLatencySummary bareWrite = ApiLatencySummary::of(bareWritten);
    std::printf("\n2. Cashier event, %d events each after %d warm-up (us)      %9s %9s %9s\n",
                options.events, options.warmup, "p50", "p99", "mean");
    printRow("service: stand-in's write -> terminal", viaService);
    printRow("bare socket reader -> bare stream -> terminal (c)", socketReader);
    printRow("bare gRPC: stream write -> terminal", bareWrite);
    printRow("bare gRPC: push from another thread -> terminal", barePush);
    printRatio("service / (c)", viaService.p50Us / socketReader.p50Us,
               viaService.p99Us / socketReader.p99Us, 1.25);
    printRatio("service / bare push (for reference)", viaService.p50Us / barePush.p50Us,
               viaService.p99Us / barePush.p99Us, 0);
    std::printf("  where the service's time goes, same run:\n");
    const ApiLatencySummary untilQueued = ApiLatencySummary::of(queuedNs);
    printRow("stand-in's write -> event queued for the stream", untilQueued);
    std::printf("  %-60s %9.1f %9s %9.1f\n", "the rest: stream's wake-up, write, delivery",
                viaService.p50Us - untilQueued.p50Us, "", viaService.meanUs - untilQueued.meanUs);
    std::printf("  %-60s %9.1f\n", "log file records per event", recordsPerEvent);
    return true;
}

// 4. Throughput: many terminals calling at once, and a burst of events in one driver write.
bool measureThroughput(const Options &options, int servicePort, ApiServiceHost &host,
                       SimulatorThread &serviceDriver, SimulatorThread &socketDriver)
{
    ApiThroughputSetup setup;
    setup.servicePort = servicePort;
    setup.host = &host;
    setup.serviceDriver = &serviceDriver;
    setup.bareDriver = &socketDriver;
    setup.terminals = options.terminals;
    setup.seconds = options.seconds;
    setup.burst = options.burst;
    const double loadBefore = loadAverage();
    const ApiThroughput result = apiMeasureThroughput(setup);
    if (!result.error.empty()) {
        fail(result.error.c_str());
        return false;
    }

    std::printf("\n4. Throughput, load average %.2f at the start, %.2f at the end\n", loadBefore,
                loadAverage());
    std::printf("  GetConnectedEcrList, %d terminals, %d s each (requests/s)\n", options.terminals,
                options.seconds);
    printRate("service", result.serviceCalls.perSecond());
    printRate("bare (a) + (b), one shared socket behind a mutex", result.bareCalls.perSecond());
    printRateRatio("service / bare", result.serviceCalls.perSecond() / result.bareCalls.perSecond(),
                   0.7);
    std::printf("  %d cashier events in one driver write, median of %d bursts (events/s)\n",
                options.burst, result.bursts);
    printRate("service: stand-in's write -> terminal has the last", result.serviceEventsPerSecond);
    printRate("bare socket reader -> bare stream -> terminal (c)", result.bareEventsPerSecond);
    printRateRatio("service / (c)", result.serviceEventsPerSecond / result.bareEventsPerSecond,
                   0.7);
    return true;
}

// 5. The account: every stage of one request and of one event stamped as it passes, one at a
// time; the p50 of each stage, and of the whole, over all of them.
void printStages(const char *title, const std::vector<const char *> &names,
                 const std::vector<std::vector<std::int64_t>> &stages,
                 const std::vector<std::int64_t> &totals)
{
    std::printf("\n%s (us)%*s %9s %9s %9s\n", title, static_cast<int>(58 - std::strlen(title)), "",
                "p50", "p99", "mean");
    double sum = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ApiLatencySummary summary = ApiLatencySummary::of(stages[i]);
        printRow(names[i], summary);
        sum += summary.p50Us;
    }
    const ApiLatencySummary total = ApiLatencySummary::of(totals);
    printRow("total", total);
    std::printf("  %-60s %9.1f (%.0f%% of the total's p50)\n", "sum of the stages' p50", sum,
                total.p50Us > 0 ? 100.0 * sum / total.p50Us : 0.0);
}

bool measureStages(const Options &options, Stub &service, ApiServiceHost &host,
                   SimulatorThread &driver)
{
    using namespace StageStamps;
    enabled = true;
    const int rounds = options.warmup + options.calls;

    std::vector<std::int64_t> requestTotals;
    const Stage chain[] = {RequestHandlerEntry, RequestHandedOver, RequestConnectorRuns,
                           RequestWritten,      AnswerRead,        AnswerApplied,
                           RequestWorkDone,     ReplyBuilt};
    std::vector<std::vector<std::int64_t>> requestStages(std::size(chain) + 1);
    for (int round = 0; round < rounds; ++round) {
        const std::int64_t sent = apiNowNs();
        dkkt_tspiot::EcrList reply;
        if (!getEcrList(service, &reply) || reply.list_size() != 2) {
            fail("a request failed");
            enabled = false;
            return false;
        }
        const std::int64_t received = apiNowNs();
        if (round < options.warmup)
            continue;
        std::int64_t previous = sent;
        for (std::size_t i = 0; i < std::size(chain); ++i) {
            requestStages[i].push_back(at(chain[i]) - previous);
            previous = at(chain[i]);
        }
        requestStages.back().push_back(received - previous);
        requestTotals.push_back(received - sent);
    }
    printStages(
        "5. GetConnectedEcrList, stage by stage",
        {"terminal's call -> handler entry (gRPC in)",
         "handler entry -> work posted to the connector's thread",
         "posted -> connector's thread runs it (wake-up)", "runs -> request written to the driver",
         "written -> answer read and framed (driver and socket)",
         "read -> answer parsed and registers converted", "converted -> list copied, work done",
         "done -> reply filled and logged (six records)",
         "reply -> terminal has it (Finish, gRPC out)"},
        requestStages, requestTotals);

    // The event's stamp is the stand-in's write; the reader gives the whole latency.
    std::vector<std::vector<std::int64_t>> eventStages(5);
    std::vector<std::int64_t> eventTotals;
    const StampedDriverEvent event;
    ApiStampReader reader(&service);
    const QString cashierKey = QLatin1String(SubscriptionFlags::keyFor(CashierChange));
    if (!event.valid() || !apiWaitUntil(
                              [&] {
                                  return host.service().openStreamCount(CashierChange) == 1 &&
                                         driver.subscriptions().value(cashierKey).toBool();
                              },
                              10000)) {
        fail("the cashier stream did not open");
        enabled = false;
        return false;
    }
    std::mutex stampMutex;
    std::int64_t written = 0;
    MeroDriverConnector *connector = &host.driverConnector();
    const QMetaObject::Connection handled = QObject::connect(
        connector, &MeroDriverConnector::eventReceived, connector,
        [&](MessageType, const QJsonObject &data) {
            std::lock_guard<std::mutex> lock(stampMutex);
            written = data.value(QStringLiteral("name")).toString().toLongLong();
        },
        Qt::DirectConnection);
    const Stage eventChain[] = {EventRead, EventParsed, EventHandled, EventWriteStarted};
    bool ok = true;
    for (int round = 0; ok && round < options.warmup + options.events; ++round) {
        event.send(driver);
        if (!reader.waitForCount(static_cast<std::size_t>(round) + 1, 10000)) {
            fail("an event did not arrive");
            ok = false;
            break;
        }
        const std::vector<std::int64_t> latency = reader.takeNameLatencies();
        if (round < options.warmup || latency.empty())
            continue;
        std::int64_t previous = 0;
        {
            std::lock_guard<std::mutex> lock(stampMutex);
            previous = written;
        }
        const std::int64_t start = previous;
        for (std::size_t i = 0; i < std::size(eventChain); ++i) {
            eventStages[i].push_back(at(eventChain[i]) - previous);
            previous = at(eventChain[i]);
        }
        eventStages[4].push_back(start + latency.back() - previous);
        eventTotals.push_back(latency.back());
    }
    QObject::disconnect(handled);
    enabled = false;
    if (!ok)
        return false;
    printStages("5. Cashier event, stage by stage",
                {"stand-in's write -> connector's thread woken",
                 "woken -> message read, framed and parsed",
                 "parsed -> logged and handed to the API layer",
                 "handed -> converted, logged, queued, write started",
                 "write started -> terminal has it (gRPC out)"},
                eventStages, eventTotals);
    return true;
}

// Reads the child's output up to a line that starts with prefix; that line, or nothing.
QByteArray awaitLine(QProcess &child, const QByteArray &prefix, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        if (child.state() == QProcess::NotRunning)
            return {};
        child.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return {};
}

// 3. Processor time of the idle service.
bool measureIdle(const Options &options, SimulatorThread &driver)
{
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--serve-idle=%1").arg(driver.port())});
    if (!options.keepStderr)
        child.setStandardErrorFile(QProcess::nullDevice());
    child.start();
    if (!child.waitForStarted(10000)) {
        fail("the service process did not start");
        return false;
    }
    const auto endChild = [&child] {
        child.closeWriteChannel();
        if (!child.waitForFinished(15000)) {
            child.kill();
            child.waitForFinished(5000);
        }
    };

    const int port = awaitLine(child, "port ", 30000).mid(5).toInt();
    if (port <= 0) {
        fail("the service process did not report its port");
        endChild();
        return false;
    }
    const std::unique_ptr<Stub> stub = stubFor(port);

    bool ok = true;
    ApiProcessCpu before;
    ApiProcessCpu after;
    std::int64_t wallNs = 0;
    {
        ApiIdleStreams streams(stub.get());
        if (awaitLine(child, "streams ", 30000).isEmpty()) {
            fail("the service process did not see nine open streams");
            ok = false;
        } else {
            // Let the subscription exchange with the stand-in and the stream set-up pass.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const pid_t pid = static_cast<pid_t>(child.processId());
            before = ApiProcessCpu::read(pid);
            const std::int64_t start = apiNowNs();
            std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
            after = ApiProcessCpu::read(pid);
            wallNs = apiNowNs() - start;
            if (!before.valid || !after.valid || streams.ended() != 0 ||
                child.state() != QProcess::Running) {
                fail("the idle measurement was disturbed (a stream ended or the process left)");
                ok = false;
            }
        }
    }
    endChild();
    if (!ok)
        return false;

    const double busyMs = static_cast<double>(after.totalNs - before.totalNs) / 1e6;
    const double share =
        100.0 * static_cast<double>(after.totalNs - before.totalNs) / static_cast<double>(wallNs);
    std::printf("\n3. Service process, nine open idle streams, %.1f s\n",
                static_cast<double>(wallNs) / 1e9);
    std::printf("  %-60s %9.1f ms = %.3f%% of one core   target < 0.1%%: %s\n",
                "processor time (user + system)", busyMs, share, share < 0.1 ? "met" : "MISSED");
    for (const auto &[name, ns] : after.byThreadNs) {
        const auto earlier = before.byThreadNs.find(name);
        const std::int64_t delta = ns - (earlier == before.byThreadNs.end() ? 0 : earlier->second);
        const std::int64_t runs = after.byThreadRuns[name] - before.byThreadRuns[name];
        if (delta > 0)
            std::printf("    threads named %-38s %9.2f ms, %7.1f wake-ups/s\n", name.c_str(),
                        static_cast<double>(delta) / 1e6,
                        static_cast<double>(runs) * 1e9 / static_cast<double>(wallNs));
    }
    return true;
}

int runComparison(const Options &options, ApiServiceHost &host, int servicePort,
                  SimulatorThread &serviceDriver, SimulatorThread &socketDriver,
                  SimulatorThread &idleDriver)
{
    std::printf("Terminal API against bare gRPC and a bare socket, loopback; load average %.2f\n",
                loadAverage());
    const std::unique_ptr<Stub> stub = stubFor(servicePort);
    bool ok = true;
    if (options.requests)
        ok = measureRequests(options, *stub, host, socketDriver) && ok;
    if (options.eventsPart)
        ok = measureEvents(options, *stub, host, serviceDriver, socketDriver) && ok;
    if (options.idle)
        ok = measureIdle(options, idleDriver) && ok;
    if (options.throughput)
        ok = measureThroughput(options, servicePort, host, serviceDriver, socketDriver) && ok;
    if (options.stages)
        ok = measureStages(options, *stub, host, serviceDriver) && ok;
    std::printf("\nload average at the end %.2f\n", loadAverage());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// The child of measurement 3: the service alone, its stand-in driver in the parent. Reports its
// port and the moment nine streams are open on stdout; leaves when stdin closes.
int serveIdle(QCoreApplication &app, quint16 driverPort)
{
    const QTemporaryDir logs;
    Log::init(logs.path());
    ApiServiceHost host(driverPort);
    const int port = host.waitForPort(10000);
    if (port == 0)
        return 1;
    std::printf("port %d\n", port);
    std::fflush(stdout);

    // Only until the streams are open; the measured time has no timer of ours in it.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (host.openStreams() < 9)
            return;
        watch.stop();
        std::printf("streams 9\n");
        std::fflush(stdout);
    });
    watch.start();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerMessageTypeMetaType();
    const QStringList args = QCoreApplication::arguments();
    for (const QString &arg : args) {
        if (arg.startsWith(QLatin1String("--serve-idle=")))
            return serveIdle(app, static_cast<quint16>(arg.mid(13).toUInt()));
    }

    Options options = parseOptions(args);
    const QTemporaryDir logs;
    options.logsDir = logs.path();
    setUpBenchLogging(logs.path(), options.logsOff);
    if (!options.keepStderr)
        silenceStderr(options.noConsole);

    SimulatorThread serviceDriver;
    SimulatorThread socketDriver;
    SimulatorThread idleDriver;
    if (serviceDriver.port() == 0 || socketDriver.port() == 0 || idleDriver.port() == 0) {
        fail("the stand-in driver cannot listen");
        return 1;
    }
    // The connector lives on this thread, whose event loop serves it while the comparison runs
    // on a thread of its own.
    ApiServiceHost host(serviceDriver.port(), options.limitCallers);
    const int servicePort = host.waitForPort(10000);
    if (servicePort == 0) {
        fail("the service's server did not start");
        return 1;
    }

    int exitCode = 1;
    std::thread comparison([&] {
        exitCode =
            runComparison(options, host, servicePort, serviceDriver, socketDriver, idleDriver);
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    comparison.join();
    return exitCode;
}
