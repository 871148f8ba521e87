#pragma once

#include "drivermessage.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWaitCondition>

#include <functional>

class QTcpServer;
class QTimer;
class QTcpSocket;

// The driver's side of the register link, played by us: answers the service's requests from a
// list of registers and sends events on demand. Lives on one thread; only received(),
// clearReceived() and waitForReceived() may be called from other threads (SimulatorThread
// reaches everything else safely).
class DriverSimulator : public QObject
{
    Q_OBJECT
public:
    explicit DriverSimulator(QObject *parent = nullptr);
    ~DriverSimulator() override;

    // 127.0.0.1 only; 0 picks an ephemeral port. Listening again closes the previous listener.
    bool listen(quint16 port = 5919);
    quint16 port() const;

    // Two registers: one open shift with full details; one shift over 24 h with a register error.
    static QJsonArray defaultRegisters();
    // A JSON array of kkt_info objects, each with a non-empty "plant_number".
    static bool loadRegisters(const QString &path, QJsonArray *out, QString *error);
    void setRegisters(const QJsonArray &registers);
    QJsonArray registers() const;
    QString currentSerial() const;
    QJsonObject subscriptions() const; // the last SetSubscribe data received

    // Marks the shift of the current register (the first when none is current) as opened or
    // closed, so that later details requests agree with the shift events sent.
    void setCurrentShiftOpened(bool opened);

    // Scripting, mainly for tests
    void setAnswersEnabled(bool enabled); // false: requests get no answer (the client times out)
    void setAnswerDelay(int ms);          // delay before each answer
    // While held, every answer is kept, in order, instead of being written; releasing writes
    // them to the connection that asked (one that has gone gets nothing). Holding again keeps
    // what is held.
    void setAnswersHeld(bool held);
    void releaseHeldAnswers();
    int heldAnswerCount() const;
    // Refuses every request of the type with a register error (code and message) in place of
    // its answer, changing nothing; refused false answers it again.
    void setRefused(MessageType type, bool refused, int code = 2,
                    const QString &message = QStringLiteral("Refused"));
    // Answers a register selection in its own type with this error code and message and an
    // empty serial, selecting nothing (a busy register); code 0 selects as usual again.
    void setConnectError(int code, const QString &message = QString());
    // Runs on the simulator's thread right before an answer is written (e.g. to send an event
    // first).
    void setBeforeAnswerHook(std::function<void(const DriverMessage &request)> hook);
    void sendEvent(MessageType type, const QJsonObject &data); // one whole message in one write
    void sendRaw(const QByteArray &bytes);                     // exact bytes in one write, flushed
    void disconnectClient();
    // A driver that stops and starts again: the client is dropped, the subscription set
    // forgotten, and nobody listens for downMs (0: listening resumes at once) on the same port.
    void restart(int downMs = 0);
    bool hasClient() const;
    QList<DriverMessage> received() const; // every message received from the client, in order
    void clearReceived();
    // Blocks the calling thread (never the simulator's own) until at least count messages
    // were received, or the time is up.
    bool waitForReceived(int count, int timeoutMs = 5000) const;

    static QJsonObject sampleEventData(MessageType type); // realistic data for each event kind
    // Deterministic, reversible stand-in for the register's cipher; the output never contains
    // the plain text.
    static QString encrypt(const QString &plain);
    static QString decrypt(const QString &cipher, bool *ok);

    // The sender of every message we write.
    static const QString kSender;

signals:
    void clientConnected();
    void clientDisconnected();
    void messageReceived(const DriverMessage &message); // after it was handled
    void logLine(const QString &line); // what was received and sent, for people to read

private:
    void onNewConnection();
    void onReadyRead();
    void onClientGone();
    void dropClient();
    void handleLine(const QByteArray &line);
    void handleMessage(const DriverMessage &message);
    // Ends the handling of a request: keeps it for received() if no answer took it there
    // already, and tells messageReceived.
    void handled(const DriverMessage &message);
    // Keeps the request being handled for received(), once: before its answer's bytes leave,
    // so that whoever has the answer finds the request there.
    void keepReceived();
    void answer(const DriverMessage &request, const DriverMessage &reply);
    void writeAnswer(const DriverMessage &request, const DriverMessage &reply);
    bool write(const QByteArray &bytes);
    int currentIndex() const;

    QTcpServer *m_server = nullptr;
    QTimer *m_relisten = nullptr; // the end of a restart's down time; a listen() cancels it
    quint16 m_port = 0;           // the port last listened on, kept while nobody listens
    QPointer<QTcpSocket> m_client;
    QByteArray m_buffer;
    QJsonArray m_registers;
    QString m_currentSerial;
    QJsonObject m_subscriptions;
    bool m_answersEnabled = true;
    int m_answerDelay = 0;
    bool m_answersHeld = false;
    struct Refusal
    {
        int code;
        QString message;
    };
    QMap<int, Refusal> m_refused; // by request type
    int m_connectErrorCode = 0;
    QString m_connectErrorMessage;
    struct HeldAnswer
    {
        QPointer<QTcpSocket> asker;
        DriverMessage request;
        DriverMessage reply;
    };
    QList<HeldAnswer> m_held;
    std::function<void(const DriverMessage &)> m_hook;
    const DriverMessage *m_handling = nullptr; // the request being handled, until it is kept

    mutable QMutex m_receivedMutex;
    mutable QWaitCondition m_receivedChanged;
    QList<DriverMessage> m_received;
};

// SimulatorThread belongs to the same interface; one include serves both.
#include "simulatorthread.h"
