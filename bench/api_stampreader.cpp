/*
 * Measures how long stamped cashier events take to arrive. The reader thread stores latencies
 * under the mutex and signals each message, while other threads wait for a count and then take the
 * results. The end of the stream wakes the waiters too.
 */
#include "api_stampreader.h"

#include "api_stats.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// A stamp written as decimal nanoseconds; 0 when the text holds none.
std::int64_t stampOf(const std::string &text)
{
    // Base 10 is given because stamps have leading zeros: 00000000000000001500 reads as 1500, and
    // all zeros as 0, which counts as no stamp.
    return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

ApiStampReader::ApiStampReader(dkkt_tspiot::TSPIOTService::Stub *stub)
{
    thread = std::thread([this, stub] {
        const google::protobuf::Empty request;
        auto reader = stub->SubscribeToCashierRegistrationEvents(&context, request);
        dkkt_tspiot::CashierInfo message;
        while (reader->Read(&message)) {
            // Read before parsing and locking, so neither adds to the latency.
            const std::int64_t now = apiNowNs();
            const std::int64_t name = stampOf(message.operator_name());
            const std::int64_t vatin = stampOf(message.operator_vatin());
            std::lock_guard<std::mutex> lock(mutex);
            if (name > 0)
                nameLatencies.push_back(now - name);
            if (vatin > 0)
                vatinLatencies.push_back(now - vatin);
            ++received;
            changed.notify_all();
        }
        reader->Finish();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
}

ApiStampReader::~ApiStampReader()
{
    // Unblocks a Read in progress; without it join would wait until the server ended the stream.
    context.TryCancel();
    thread.join();
}

bool ApiStampReader::waitForCount(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return received >= count || done; });
    // Compared again, as the wait may have stopped on time or on the stream's end.
    return received >= count;
}

std::size_t ApiStampReader::count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

bool ApiStampReader::ended() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return done;
}

std::vector<std::int64_t> ApiStampReader::takeNameLatencies()
{
    std::lock_guard<std::mutex> lock(mutex);
    // received is not reset, so waitForCount needs running totals even after a take.
    return std::exchange(nameLatencies, {});
}

std::vector<std::int64_t> ApiStampReader::takeVatinLatencies()
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(vatinLatencies, {});
}
