#pragma once

#include "drivermessage.h"
#include "messageframer.h"
#include "quotedtext.h"

#include "dkkt_tspiot.pb.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

class QTcpSocket;

using dkkt_tspiot::EcrInfo;
using dkkt_tspiot::EncryptedData;
using dkkt_tspiot::ImcPermission;

// Where the driver lives. Only the host part is used; the port is always kMeroDriverPort.
inline constexpr const char meroDriverHost_[] = "http://127.0.0.1:8088";
inline constexpr quint16 kMeroDriverPort = 5919;

// Joins two Base64 texts: the decoded bytes of first followed by those of second, encoded again.
QString concatenateBase64(const QString &first, const QString &second);

// How often the driver is polled: at rest, after any incoming traffic, and while the link is
// down: first after firstRetryMs, then at twice the previous wait, up to afterDropMs.
struct DriverPollIntervals
{
    int idleMs = 120000;
    int afterTrafficMs = 180000;
    int afterDropMs = 30000;
    int firstRetryMs = 1000;
};

// How long the link waits for the driver: to connect, for a short and for a long answer.
struct DriverTimeouts
{
    int connectMs = 5000;
    int shortAnswerMs = 3000;
    int longAnswerMs = 10000;
};

// The service's one client of the cash register's driver: a TCP connection carrying
// line-terminated JSON, synchronous request/answer exchanges, a poll that keeps the register list
// fresh, and the intake that turns the driver's own messages into eventReceived signals.
// Every operation runs on the thread that owns the object and blocks it until done.
class MeroDriverConnector : public QObject
{
    Q_OBJECT
public:
    using PollIntervals = DriverPollIntervals;
    using Timeouts = DriverTimeouts;

    // Set once the service is stopping; shared with whoever learns of the stop first.
    using StopFlag = std::shared_ptr<std::atomic<bool>>;

    // Connects and reads the register list before returning (blocks up to 5 s + 10 s, less when
    // stopFlag is set meanwhile: a stop wanted while this object is still being built).
    explicit MeroDriverConnector(QObject *parent = nullptr,
                                 const QString &driverHost = QString::fromLatin1(meroDriverHost_),
                                 quint16 port = kMeroDriverPort, PollIntervals intervals = {},
                                 Timeouts timeouts = {}, StopFlag stopFlag = nullptr);
    ~MeroDriverConnector() override;

    MeroDriverConnector(const MeroDriverConnector &) = delete;
    MeroDriverConnector &operator=(const MeroDriverConnector &) = delete;

    // Whether the driver's connection is up now; driverReachableChanged tells of each change.
    // Any thread.
    bool driverReachable() const { return reachable.load(); }

    // True when the socket is connected on return. Must be called without socketMutex held.
    bool ensureSocketConnection();

    // The service is stopping: the exchange under way gives up, and no exchange, connection or
    // poll starts any more. Safe from any thread; meant for the thread that receives the stop,
    // while this object's own thread may be busy waiting for the driver.
    void requestStop();

    QVector<EcrInfo> readDeviceList();
    QVector<EcrInfo> getDevicesSafe();
    // The current register's details. On false, info is left alone and failure says why (the
    // driver is away, did not answer, refused, or answered without the details).
    bool getKktInfo(EcrInfo &info, QString *failure = nullptr);
    // Selects the register at the driver. The selection lives as long as the connection: a new
    // connection (a restarted driver has none) forgets it. On false, failure says why when the
    // driver gave a reason in its answer (a register it cannot select now), and is left alone
    // otherwise.
    bool connectToEcr(const std::string &serial, QString *failure = nullptr);

    void setSubscribe(MessageType key, const bool val);
    void sendSubscribe();

    // Writes the terminal's decision to the driver, connecting first when the link is down;
    // false when it could not be written.
    bool setImcPermission(const ImcPermission &permission);
    bool encryptData(const EncryptedData &request, QString &out);
    bool decryptData(const EncryptedData &request, QString &out);

    // The event intake for one message text, and the answer parser for one answer text.
    void parseMerodriverMessage(const QString &text);
    // Hands bytes to the intake as if they had been read from the socket: framing included.
    // For tests and fuzzing, which have no driver to send them.
    void intakeBytes(const QByteArray &bytes);
    bool parseMerodriverAnswer(const QString &text);

    // Conversions of the driver's register descriptions; they touch no connector state.
    static QVector<EcrInfo> parseEcrInfoListFromJson(const QJsonArray &array);
    static EcrInfo parseEcrInfoFromJson(const QJsonObject &object);

    // Read-only views for the API layer and for tests.
    std::string getCurrentSerialSafe() const;
    // Answers the driver may still send on this connection for requests that have ended: those
    // that timed out, and those refused with an error that may have been an event.
    int owedAnswerCount() const;
    EcrInfo lastKktInfoCopy() const { return lastKktInfo; }
    SubscriptionFlags subscriptionFlags() const { return subscriptions; }
    int pollInterval() const { return pollTimer.interval(); }
    bool isPolling() const { return pollTimer.isActive(); }

signals:
    void devicesUpdated();
    // The driver's connection came up (true) or went down (false).
    void driverReachableChanged(bool reachable);
    // Emitted on this object's thread, in the order the driver sent the messages, also while a
    // request waits for its answer: receivers must not call the requests (they would wait for
    // the socket's lock that the waiting request holds).
    void eventReceived(MessageType eventType, QJsonObject eventData);
    void aboutToQuit();

public slots:
    void pollLoop();
    void exit();

private:
    // One incoming line, parsed once and kept with its bytes for the logs.
    struct Incoming
    {
        QByteArray bytes;
        QJsonDocument document;
        QJsonParseError error{};
        // The answer to an encryption or decryption request: logged by kind and size only,
        // whatever its type (an error answer may echo the request's text).
        bool secret = false;
        // The loggable text in quotes, made when the message is first logged.
        mutable QuotedText quoted;
    };

    enum class ExchangeStatus { WriteFailed, NoAnswer, Answered };

    // Holds back the delivery of intake messages while an operation still holds its locks;
    // the outermost holder delivers them when it goes out of scope, after the locks are gone.
    class IntakeHold;

    bool soketWrite(const QJsonDocument &document);
    // ensureSocketConnection's work; callers hold socketMutex.
    bool connectLocked();
    // Connects the socket to host within the connect timeout, trying its addresses in turn;
    // false, the socket unconnected, when that fails or the service stops meanwhile.
    bool openConnection(const QString &host);
    // Writes the subscription set; callers hold socketMutex and have a connected socket.
    void writeSubscriptions();
    // Drops the connection and connects again; the driver's reachability does not change unless
    // the new connection fails, which then counts as a drop. Callers hold socketMutex.
    bool renewConnection();
    // What follows a lost connection: reachability off, a retry soon, no register list.
    void linkLost();
    // Selects the register again on a new connection, or forgets it; callers hold socketMutex.
    void selectAgain(const QString &serial);
    ExchangeStatus exchange(const DriverMessage &request, int timeoutMs, Incoming &answer);
    // Whether an answer still owed on this connection could be taken for the answer to a
    // request of the type.
    bool owesAnswerFor(MessageType requestType) const;
    // True when the message is the late answer of a request that has ended: it is then dropped,
    // and an error that refused that request goes to the intake in its place.
    bool takeLateAnswer(const Incoming &message);
    bool applyAnswer(const Incoming &answer);
    void processMessage(const Incoming &message);
    void setCurrentShiftState(dkkt_tspiot::ShiftState state);
    void clearDevices();

    void onSocketReadyRead();
    void onSocketDisconnected();

    // Framing of the incoming byte stream.
    void readSocketIntoBuffer();
    bool nextMessage(Incoming &message);
    void resetFraming();
    void queueBufferedMessages();
    // Hands the messages waiting for the intake to it, in order, and then (readSocket) what the
    // socket brings, until nothing is left.
    void deliverIntake(bool readSocket = true);

    static Incoming parseIncoming(QByteArray bytes);
    static bool isAnswerTo(const Incoming &message, MessageType requestType);
    static bool isError(const Incoming &message);
    static std::shared_ptr<Incoming> keptRefusal(const Incoming &answer);
    static QString loggableText(const Incoming &message);
    static const QuotedText &quotedLoggableText(const Incoming &message);

    EcrInfo lastKktInfo;
    QTimer pollTimer;
    QTcpSocket *meroDriverSocket = nullptr;
    QVector<EcrInfo> devices;
    std::string currentSerial;
    QMutex devicesMutex;
    mutable QMutex serialMutex;
    QMutex socketMutex;
    QMutex pollMutex;
    std::atomic<bool> waitAnswer{false};
    SubscriptionFlags subscriptions;
    ImcPermission lastPermission;
    QString encryptResult;
    QString decryptResult;

    const QString driverHost;
    const quint16 driverPort;
    const PollIntervals intervals;
    const Timeouts timeouts;

    const StopFlag stopping;
    std::atomic<bool> reachable{false};
    // The wait before the next connection attempt while the link is down; 0 while it is up.
    int retryMs = 0;
    // An answer the driver may still send on this connection for a request that has ended.
    // It is recognised by its type and dropped when it comes; an error is never taken for it. A
    // request that could take it for its own answer starts a fresh connection instead.
    struct OwedAnswer
    {
        MessageType type; // the request's, which its answer carries
        // The request gave up waiting: the driver may yet answer with an error instead, which
        // any request would take for its own.
        bool mayBeError = false;
        // The error the request was refused with. Should the request's own answer come after
        // all, that error was one of the register's events, and it goes to the intake then.
        std::shared_ptr<Incoming> refusal;
    };
    std::deque<OwedAnswer> owedAnswers; // oldest first
    // A renewal's own state changes are no change of the driver's reachability.
    bool renewing = false;

    MessageFramer framer;
    std::deque<Incoming> pendingIntake; // messages that arrived during an exchange
    int intakeHolds = 0;
};
