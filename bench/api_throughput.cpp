/*
 * Measures the service against a bare pair in two parts: unary calls from many terminals at once,
 * then bursts of cashier events down one stream. Within each part the two sides take turns, so
 * neither is measured while the other is under load. The burst part runs only after the call part
 * has succeeded. A failed step leaves its reason in the shared result's error text, and figures
 * gathered up to then may stay filled in.
 */
#include "api_throughput.h"

#include "api_bareserver.h"
#include "api_bareservice.h"
#include "api_driverevent.h"
#include "api_servicehost.h"
#include "api_socketreader.h"
#include "api_stampreader.h"
#include "api_stats.h"

#include "driversimulator.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Stub = dkkt_tspiot::TSPIOTService::Stub;

constexpr int kWarmupCalls = 20; // per terminal, before the window opens
constexpr int kBursts = 3;       // measured bursts of each kind, after one warm-up burst each
constexpr int kBurstTimeoutMs = 60000;

// Success means an OK status and exactly two registers in the reply, so a fast but wrong answer
// counts as failed. The deadline turns a hung call into a failure after 10 seconds.
bool callOnce(Stub &stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    dkkt_tspiot::EcrList reply;
    return stub.GetConnectedEcrList(&context, google::protobuf::Empty(), &reply).ok() &&
           reply.list_size() == 2;
}

// Every terminal a thread with a connection of its own, calling for as long as the window lasts.
ApiRate callLoad(int port, int terminals, int seconds)
{
    // The threads capture these locals by reference, which holds only because every thread is
    // joined before the function returns.
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    std::int64_t deadline = 0;
    std::atomic<std::int64_t> calls{0};
    std::atomic<std::int64_t> failed{0};
    const std::string target = "127.0.0.1:" + std::to_string(port);

    std::vector<std::thread> threads;
    for (int i = 0; i < terminals; ++i) {
        threads.emplace_back([&] {
            // Channels with the same arguments would share one connection.
            grpc::ChannelArguments arguments;
            arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            const std::unique_ptr<Stub> stub = dkkt_tspiot::TSPIOTService::NewStub(
                grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments));
            // Warm-up results are dropped; a server that cannot answer shows up in the measured
            // window instead.
            for (int call = 0; call < kWarmupCalls; ++call)
                callOnce(*stub);
            std::int64_t end = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                // The starting thread and the terminals wait on the same condition variable, so
                // notify_one could wake another terminal and leave the starter asleep.
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
                end = deadline;
            }
            std::int64_t done = 0;
            std::int64_t bad = 0;
            // The deadline is checked only between calls, so the last call may finish after it and
            // still counts. The tallies stay local until the loop ends, which keeps the shared
            // atomics out of the measured path.
            while (apiNowNs() < end)
                ++(callOnce(*stub) ? done : bad);
            calls += done;
            failed += bad;
        });
    }

    std::int64_t start = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The window opens only once every terminal has finished warming up. The deadline is set
        // before go, under the same lock, so a released thread reads its final value.
        changed.wait(lock, [&] { return ready == terminals; });
        start = apiNowNs();
        deadline = start + std::int64_t{seconds} * 1000000000;
        go = true;
    }
    changed.notify_all();
    for (std::thread &thread : threads)
        thread.join();

    ApiRate rate;
    rate.calls = calls.load();
    rate.failed = failed.load();
    // Taken after the joins, so the overrun of the last calls is in the divisor too: a 3 s window
    // whose last call ends at 3.02 s is divided by 3.02.
    rate.seconds = static_cast<double>(apiNowNs() - start) / 1e9;
    return rate;
}

bool measureCalls(const ApiThroughputSetup &setup, ApiThroughput *result)
{
    // Declared before the server, so it is destroyed after it and outlives any handler that uses
    // it.
    ApiSocketListService bare;
    if (!bare.connectTo(setup.bareDriver->port())) {
        result->error = "the bare pair's socket did not reach the stand-in";
        return false;
    }
    int barePort = 0;
    const std::unique_ptr<grpc::Server> server = apiStartBareServer(&bare, &barePort);
    if (!server) {
        result->error = "the bare gRPC server did not start";
        return false;
    }
    result->serviceCalls = callLoad(setup.servicePort, setup.terminals, setup.seconds);
    result->bareCalls = callLoad(barePort, setup.terminals, setup.seconds);
    server->Shutdown(std::chrono::system_clock::now());
    // A single failed call voids the comparison, and so does a load that completed none. Both
    // rates are already in the result by then.
    if (result->serviceCalls.calls == 0 || result->serviceCalls.failed > 0 ||
        result->bareCalls.calls == 0 || result->bareCalls.failed > 0) {
        result->error = "requests failed under load";
        return false;
    }
    return true;
}

// One burst in one write; its rate from the stamp of its last event, taken right before the
// write, to the terminal's receipt of that event.
bool burstRate(SimulatorThread &driver, ApiStampReader &reader, const StampedDriverEvent &event,
               int count, std::vector<double> *rates)
{
    // The reader's count is cumulative, so the target is worked out before sending; read
    // afterwards, it could already include part of this burst.
    const std::size_t expected = reader.count() + static_cast<std::size_t>(count);
    // Drops latencies left from earlier events, so that the check below sees this burst's alone.
    reader.takeNameLatencies();
    event.sendBurst(driver, count);
    if (!reader.waitForCount(expected, kBurstTimeoutMs))
        return false;
    const std::vector<std::int64_t> latencies = reader.takeNameLatencies();
    reader.takeVatinLatencies(); // the register's tax number, no stamp
    // One stamped event per burst must give exactly one latency, and it must be positive because
    // it becomes the divisor.
    if (latencies.size() != 1 || latencies.back() <= 0)
        return false;
    // For example, 10,000 events with a latency of 50,000,000 ns give 200,000 events per second.
    rates->push_back(static_cast<double>(count) * 1e9 / static_cast<double>(latencies.back()));
    return true;
}

// Works on its own copy, so the caller's order stays. Three values give index 1, the middle one;
// an even number gives the upper of the two middle ones.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Opens the service's cashier stream with room for a whole burst.
std::unique_ptr<ApiStampReader> openServiceStream(const ApiThroughputSetup &setup, Stub *stub)
{
    TspiotServiceImpl &service = setup.host->service();
    // The latency part's stream may still be closing; it must not be taken for this one.
    if (!apiWaitUntil([&] { return service.openStreamCount(CashierChange) == 0; }, 10000))
        return nullptr;
    // A stream is closed as overflowed once its queue holds the limit. The default (10,000)
    // takes a burst of 10,000 only just (one event being written, 9,999 waiting), so the
    // bench's stream gets room for two bursts. The limit applies to streams opened afterwards:
    // the default comes back once this one is open.
    const std::size_t limit = std::max<std::size_t>(EventStreams::kDefaultQueueLimit,
                                                    2 * static_cast<std::size_t>(setup.burst));
    // A burst of 10,000 gives a limit of 20,000; one of 3,000 keeps the default, as 6,000 is below
    // it.
    service.setStreamQueueLimit(limit);
    auto reader = std::make_unique<ApiStampReader>(stub);
    const QString cashierKey = QLatin1String(SubscriptionFlags::keyFor(CashierChange));
    const bool open = apiWaitUntil(
        [&] {
            return service.openStreamCount(CashierChange) == 1 &&
                   setup.serviceDriver->subscriptions().value(cashierKey).toBool();
        },
        10000);
    // Restored on a timeout as well, so the raised limit does not outlast this function.
    service.setStreamQueueLimit(EventStreams::kDefaultQueueLimit);
    return open ? std::move(reader) : nullptr;
}

bool measureBursts(const ApiThroughputSetup &setup, ApiThroughput *result)
{
    ApiBareService bare{dkkt_tspiot::EcrList()};
    int barePort = 0;
    const std::unique_ptr<grpc::Server> server = apiStartBareServer(&bare, &barePort);
    if (!server) {
        result->error = "the bare gRPC server did not start";
        return false;
    }
    const auto channelTo = [](int port) {
        return dkkt_tspiot::TSPIOTService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    };
    const std::unique_ptr<Stub> serviceStub = channelTo(setup.servicePort);
    const std::unique_ptr<Stub> bareStub = channelTo(barePort);
    const StampedDriverEvent event;

    std::vector<double> serviceRates;
    std::vector<double> bareRates;
    bool ok = event.valid();
    {
        // This scope destroys the readers before the server is shut down and before the stubs they
        // were given go away.
        const std::unique_ptr<ApiStampReader> viaService =
            openServiceStream(setup, serviceStub.get());
        ApiStampReader viaBare(bareStub.get());
        ApiSocketReader socketReader(*setup.bareDriver, &bare);
        // The order matters: a missing service stream or an invalid event skips the waits that
        // follow.
        ok = ok && viaService && socketReader.waitReady(10000) &&
             apiWaitUntil([&] { return bare.openStreams() == 1; }, 10000);
        if (!ok)
            result->error = "the cashier streams for the bursts did not open";
        std::vector<double> warmUp;
        // Round 0 fills the discarded warm-up rates and rounds 1 to 3 the measured ones, so each
        // side gets four bursts. The first failure ends the loop.
        for (int round = 0; ok && round <= kBursts; ++round) {
            ok = burstRate(*setup.serviceDriver, *viaService, event, setup.burst,
                           round == 0 ? &warmUp : &serviceRates) &&
                 burstRate(*setup.bareDriver, viaBare, event, setup.burst,
                           round == 0 ? &warmUp : &bareRates);
            if (!ok)
                result->error = "a burst did not arrive whole";
        }
        bare.stop();
    }
    server->Shutdown(std::chrono::system_clock::now());
    // Counts the service's measured bursts; after a failure on the bare side it can be one more
    // than the bare rates hold. With no rates the medians are 0.
    result->bursts = static_cast<int>(serviceRates.size());
    result->serviceEventsPerSecond = median(serviceRates);
    result->bareEventsPerSecond = median(bareRates);
    return ok;
}

} // namespace

bool ApiSocketListService::connectTo(quint16 port)
{
    return socket.connectTo(port);
}

grpc::Status ApiSocketListService::GetConnectedEcrList(grpc::ServerContext *,
                                                       const google::protobuf::Empty *,
                                                       dkkt_tspiot::EcrList *response)
{
    // gRPC may run handlers on several threads at once. The lock spans the whole exchange, so one
    // call cannot read the answer meant for another.
    std::lock_guard<std::mutex> lock(mutex);
    if (!socket.readRegisterList(response))
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no answer from the stand-in");
    return grpc::Status::OK;
}

ApiThroughput apiMeasureThroughput(const ApiThroughputSetup &setup)
{
    ApiThroughput result;
    // The outcome of the bursts is not checked here because a failure is already recorded in the
    // error text. If the calls fail, the burst figures stay zero.
    if (measureCalls(setup, &result))
        measureBursts(setup, &result);
    return result;
}
