/*
 * Calls reach the simulator through run(), which posts a closure to the simulator's thread and
 * blocks the caller until it has finished, so a setter has taken effect by the time it returns.
 * The functions for received messages skip run() and call the simulator directly, as it allows
 * that from other threads. The constructor moves the simulator before it starts the thread; the
 * destructor deletes it there before it stops the thread.
 */
#include "simulatorthread.h"

#include <QMetaObject>

#include <algorithm>
#include <type_traits>

SimulatorThread::SimulatorThread()
    : m_thread(new QThread)
    , m_simulator(new DriverSimulator)
{
    m_thread->setObjectName(QStringLiteral("merodriver-sim"));
    m_simulator->moveToThread(m_thread.get());
    m_thread->start();
    // The call waits in the thread's queue until its event loop runs, so listen() has been tried
    // by the time the constructor returns, and port() can be asked at once.
    run([this] { return m_simulator->listen(0); });
}

SimulatorThread::~SimulatorThread()
{
    // The simulator's sockets belong to its thread and must die there.
    QMetaObject::invokeMethod(
        m_simulator, [this] { delete m_simulator; }, Qt::BlockingQueuedConnection);
    m_simulator = nullptr;
    // Comes after the deletion, which needs the event loop still running to be carried out.
    m_thread->quit();
    m_thread->wait();
}

template<typename F>
auto SimulatorThread::run(F f) const -> decltype(f())
{
    using Result = decltype(f());
    // A blocking queued call from the simulator's own thread would wait for itself forever. Hooks
    // and direct connections run there, so they may use this class too.
    if (QThread::currentThread() == m_thread.get())
        return f();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(m_simulator, std::move(f), Qt::BlockingQueuedConnection);
    } else {
        // Needs a default-constructible result. Passing the address of a local works because the
        // caller stays blocked until the value is written.
        Result result{};
        QMetaObject::invokeMethod(m_simulator, std::move(f), Qt::BlockingQueuedConnection, &result);
        return result;
    }
}

bool SimulatorThread::start(quint16 port)
{
    return run([this, port] {
        const quint16 current = m_simulator->port();
        // With the simulator on port 40001, start(0) and start(40001) keep it as it is, while
        // start(5919) listens anew.
        if (current != 0 && (port == 0 || port == current))
            return true;
        return m_simulator->listen(port);
    });
}

quint16 SimulatorThread::port() const
{
    return run([this] { return m_simulator->port(); });
}

DriverSimulator *SimulatorThread::simulator() const
{
    return m_simulator;
}

void SimulatorThread::setRegisters(const QJsonArray &registers)
{
    run([this, registers] { m_simulator->setRegisters(registers); });
}

void SimulatorThread::setAnswersEnabled(bool enabled)
{
    run([this, enabled] { m_simulator->setAnswersEnabled(enabled); });
}

void SimulatorThread::setAnswerDelay(int ms)
{
    run([this, ms] { m_simulator->setAnswerDelay(ms); });
}

void SimulatorThread::setAnswersHeld(bool held)
{
    run([this, held] { m_simulator->setAnswersHeld(held); });
}

void SimulatorThread::releaseHeldAnswers()
{
    run([this] { m_simulator->releaseHeldAnswers(); });
}

int SimulatorThread::heldAnswerCount() const
{
    return run([this] { return m_simulator->heldAnswerCount(); });
}

void SimulatorThread::setRefused(MessageType type, bool refused, int code, const QString &message)
{
    run([=] { m_simulator->setRefused(type, refused, code, message); });
}

void SimulatorThread::setConnectError(int code, const QString &message)
{
    run([=] { m_simulator->setConnectError(code, message); });
}

std::shared_ptr<void> SimulatorThread::answerInstead(std::vector<MessageType> types,
                                                     const QByteArray &bytes)
{
    // Done before the replacement is connected, so no request gets both the usual answer and these
    // bytes.
    setAnswersEnabled(false);
    DriverSimulator *driver = m_simulator;
    // The direct connection runs the lambda on the simulator's thread, where the signal is
    // emitted, so it may call sendRaw() without run().
    const QMetaObject::Connection replace = QObject::connect(
        driver, &DriverSimulator::messageReceived, driver,
        [driver, types, bytes](const DriverMessage &request) {
            if (std::find(types.begin(), types.end(), request.type) != types.end())
                driver->sendRaw(bytes);
        },
        Qt::DirectConnection);
    // A shared_ptr runs its deleter even for a null pointer, so the guard tests as null yet acts
    // when its last copy goes. It uses this object, which must outlive it, and turns answers on
    // whatever the setting was before.
    return std::shared_ptr<void>(nullptr, [this, replace](void *) {
        QObject::disconnect(replace);
        setAnswersEnabled(true);
    });
}

void SimulatorThread::restart(int downMs)
{
    run([this, downMs] { m_simulator->restart(downMs); });
}

void SimulatorThread::setBeforeAnswerHook(std::function<void(const DriverMessage &)> hook)
{
    run([this, hook] { m_simulator->setBeforeAnswerHook(hook); });
}

void SimulatorThread::sendEvent(MessageType type, const QJsonObject &data)
{
    run([this, type, data] { m_simulator->sendEvent(type, data); });
}

void SimulatorThread::sendRaw(const QByteArray &bytes)
{
    run([this, bytes] { m_simulator->sendRaw(bytes); });
}

void SimulatorThread::disconnectClient()
{
    run([this] { m_simulator->disconnectClient(); });
}

bool SimulatorThread::hasClient() const
{
    return run([this] { return m_simulator->hasClient(); });
}

QList<DriverMessage> SimulatorThread::received() const
{
    return m_simulator->received();
}

void SimulatorThread::clearReceived()
{
    m_simulator->clearReceived();
}

QString SimulatorThread::currentSerial() const
{
    return run([this] { return m_simulator->currentSerial(); });
}

QJsonObject SimulatorThread::subscriptions() const
{
    return run([this] { return m_simulator->subscriptions(); });
}

bool SimulatorThread::waitForReceived(int count, int timeoutMs) const
{
    // Stays on the caller's thread: through run() it would block the very thread that has to
    // receive the messages.
    return m_simulator->waitForReceived(count, timeoutMs);
}
