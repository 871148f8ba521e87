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
#include <map>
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
    // connection (a restarted driver has none) forgets it.
    bool connectToEcr(const std::string serial);

    void setSubscribe(MessageType key, const bool val);
    void sendSubscribe();

    // Writes the terminal's decision to the driver, connecting first when the link is down;
    // false when it could not be written.
    bool setImcPermission(const ImcPermission permission);
    bool encryptData(const EncryptedData request, QString &out);
    bool decryptData(const EncryptedData request, QString &out);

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
    // Answers of timed-out requests that have not arrived yet, on this connection.
    int owedAnswerCount() const;
    EcrInfo lastKktInfoCopy() const { return lastKktInfo; }
    SubscriptionFlags subscriptionFlags() const { return subscriptions; }
    int pollInterval() const { return pollTimer.interval(); }
    bool isPolling() const { return pollTimer.isActive(); }

signals:
    void devicesUpdated();
    // The driver's connection came up (true) or went down (false).
    void driverReachableChanged(bool reachable);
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
    // True when the message is the late answer of a timed-out request: it is then dropped.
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
    void deliverIntake();

    static Incoming parseIncoming(QByteArray bytes);
    static bool isAnswerTo(const Incoming &message, MessageType requestType);
    static bool isError(const Incoming &message);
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
    // Per request type, the answers still owed by the driver on this connection for requests
    // that gave up waiting. Such an answer is dropped when it comes; a request that would
    // follow one still owed starts a fresh connection, so no answer is taken for another request.
    std::map<int, int> owedAnswers;
    // The order in which those requests gave up, oldest first: an error message that arrives
    // while answers are owed is taken as the oldest one's.
    std::deque<int> owedOrder;
    // An error message was taken as the answer of one of them, but it cannot be known whose:
    // the next exchange starts on a fresh connection all the same.
    bool answerOwnerUnknown = false;
    // A renewal's own state changes are no change of the driver's reachability.
    bool renewing = false;

    MessageFramer framer;
    std::deque<Incoming> pendingIntake; // messages that arrived during an exchange
    int intakeHolds = 0;
};
