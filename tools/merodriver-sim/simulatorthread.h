#pragma once

#include "driversimulator.h"

#include <QThread>

#include <functional>
#include <memory>
#include <vector>

// Runs a DriverSimulator on a thread of its own, so that a client that blocks its thread
// waiting for an answer (the connector does) can still be answered. Every public method of the
// wrapped simulator is reached thread-safely through this class: it posts to the simulator's
// thread and waits where a result is needed (calls made on that thread itself run directly).
class SimulatorThread
{
public:
    SimulatorThread(); // starts the thread; the simulator listens on an ephemeral port
    ~SimulatorThread();
    SimulatorThread(const SimulatorThread &) = delete;
    SimulatorThread &operator=(const SimulatorThread &) = delete;

    // Listens on the given port instead (0 keeps or picks an ephemeral one).
    bool start(quint16 port = 0);
    quint16 port() const;
    DriverSimulator *simulator() const; // for connecting signals (use queued/auto connections)

    void setRegisters(const QJsonArray &registers);
    void setAnswersEnabled(bool enabled);
    void setAnswerDelay(int ms);
    void setAnswersHeld(bool held);
    void releaseHeldAnswers();
    int heldAnswerCount() const;
    void setRefused(MessageType type, bool refused, int code = 2,
                    const QString &message = QStringLiteral("Refused"));
    void setConnectError(int code, const QString &message = QString());
    // Answers requests of these types with the bytes instead of the simulator's answer (every
    // other request goes unanswered meanwhile), until the returned guard goes.
    std::shared_ptr<void> answerInstead(std::vector<MessageType> types, const QByteArray &bytes);
    void restart(int downMs = 0);
    void setBeforeAnswerHook(std::function<void(const DriverMessage &)> hook);
    void sendEvent(MessageType type, const QJsonObject &data);
    void sendRaw(const QByteArray &bytes);
    void disconnectClient();
    bool hasClient() const;
    QList<DriverMessage> received() const;
    void clearReceived();
    QString currentSerial() const;
    QJsonObject subscriptions() const;
    bool waitForReceived(int count, int timeoutMs = 5000) const;

private:
    template<typename F>
    auto run(F f) const -> decltype(f());

    std::unique_ptr<QThread> m_thread;
    DriverSimulator *m_simulator = nullptr;
};
