#pragma once

#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <thread>

class ApiBareService;
class QByteArray;
class QTcpSocket;
class SimulatorThread;

// Cashier events read the plainest way: a thread of its own with one blocking socket to the
// stand-in, which asks for cashier events once, then reads up to each line feed, parses the
// line's JSON and pushes the same message the service would write to the bare server's open
// cashier stream.
class ApiSocketReader
{
public:
    // Clears what the stand-in has received so far, so that ready() can see the subscription.
    ApiSocketReader(SimulatorThread &driver, ApiBareService *target);
    ~ApiSocketReader(); // stops reading and joins the thread

    ApiSocketReader(const ApiSocketReader &) = delete;
    ApiSocketReader &operator=(const ApiSocketReader &) = delete;

    // Blocks until the socket is connected and the stand-in has taken the subscription, or the
    // time is up.
    bool waitReady(int timeoutMs) const;
    std::size_t pushed() const { return pushedCount.load(); }

private:
    void run(quint16 port);
    bool subscribe(QTcpSocket &socket);
    void pushLine(const QByteArray &line);

    SimulatorThread &driver;
    ApiBareService *const target;
    std::atomic<int> state{0}; // 0 connecting, 1 subscription written, -1 failed
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> pushedCount{0};
    std::thread thread;
};
