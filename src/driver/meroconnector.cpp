#include "meroconnector.h"

#include "intakehold.h"
#include "logcategories.h"
#include "logger.h"
#include "logpass.h"
#include "pendingconnection.h"
#include "stagestamps.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutexLocker>
#include <QSignalBlocker>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <exception>

namespace {

// How often a wait for the driver looks up to see whether the service is stopping.
constexpr int kStopCheckMs = 100;

} // namespace

MeroDriverConnector::MeroDriverConnector(QObject *parent, const QString &driverHost, quint16 port,
                                         PollIntervals intervals, Timeouts timeouts,
                                         StopFlag stopFlag)
    : QObject(parent)
    , meroDriverSocket(new QTcpSocket)
    , driverHost(driverHost)
    , driverPort(port)
    , intervals(intervals)
    , timeouts(timeouts)
    , stopping(stopFlag ? std::move(stopFlag) : std::make_shared<std::atomic<bool>>(false))
{
    connect(this, &MeroDriverConnector::aboutToQuit, this, &MeroDriverConnector::exit);
    connect(meroDriverSocket, &QTcpSocket::disconnected, this,
            &MeroDriverConnector::onSocketDisconnected);
    connect(meroDriverSocket, &QTcpSocket::readyRead, this,
            &MeroDriverConnector::onSocketReadyRead);
    // A reconnection that replaces a live connection (renewConnection) is no change unless it
    // fails; it settles reachability itself.
    connect(meroDriverSocket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) {
                if (renewing)
                    return;
                const bool up = state == QAbstractSocket::ConnectedState;
                if (reachable.exchange(up) != up)
                    emit driverReachableChanged(up);
            });

    connect(&pollTimer, &QTimer::timeout, this, &MeroDriverConnector::pollLoop);
    pollTimer.start(intervals.idleMs);
    pollLoop();
}

MeroDriverConnector::~MeroDriverConnector()
{
    LOG_INFO(Log::kCore) << "~MeroDriverConnector()";
    // Deleting a connected socket reports a disconnection; this object is no state to handle it.
    meroDriverSocket->disconnect(this);
    delete meroDriverSocket;
}

bool MeroDriverConnector::ensureSocketConnection()
{
    LOG_DEBUG(Log::kConnector);
    QMutexLocker locker(&socketMutex);
    return connectLocked();
}

bool MeroDriverConnector::connectLocked()
{
    if (meroDriverSocket->state() == QAbstractSocket::ConnectedState)
        return true;
    if (*stopping)
        return false;

    LOG_DEBUG(Log::kConnector) << "Socket is not connected, connecting...";

    const QStringList parts = driverHost.split(QLatin1Char(':'));
    if (parts.size() < 2) {
        LOG_ERROR(Log::kConnector) << "Invalid meroDriverHost_ format:" << driverHost;
        return false;
    }
    const QString host = QString(parts.at(1)).remove(QStringLiteral("//"));

    LOG_DEBUG(Log::kConnector) << "Connecting to" << host << ":" << driverPort;
    resetFraming();
    // Whatever the last connection owed dies with it.
    owedAnswers.clear();
    if (!openConnection(host))
        return false;
    LOG_DEBUG(Log::kConnector) << "Successfully connected to socket";
    // Every exchange is one small write waiting for one small answer.
    meroDriverSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    QString serial;
    {
        QMutexLocker serialLocker(&serialMutex);
        serial = QString::fromStdString(currentSerial);
    }
    const DriverMessage greeting(UnknownMessageType, {{QStringLiteral("plant_number"), serial}});

    if (!meroDriverSocket->isOpen()) {
        LOG_ERROR(Log::kConnector) << "Socket is not open after connection";
        return false;
    }
    if (!soketWrite(QJsonDocument(greeting.toJson()))) {
        LOG_ERROR(Log::kConnector) << "Initial write failed:" << meroDriverSocket->errorString();
        waitAnswer = false;
        return false;
    }
    // A driver that has just (re)started knows nothing of the streams still open here.
    if (subscriptions != SubscriptionFlags()) {
        LOG_ERROR(Log::kConnector) << " sendSubscribe";
        writeSubscriptions();
    }
    // Nor of the register selected: it is selected again, or forgotten if the driver will not.
    if (!serial.isEmpty())
        selectAgain(serial);
    if (retryMs != 0) {
        retryMs = 0;
        pollTimer.setInterval(intervals.idleMs);
    }
    return meroDriverSocket->state() == QAbstractSocket::ConnectedState;
}

bool MeroDriverConnector::openConnection(const QString &host)
{
    QList<QHostAddress> addresses;
    if (const QHostAddress literal(host); !literal.isNull())
        addresses.append(literal);
    else
        addresses = QHostInfo::fromName(host).addresses();

    // Records gathered so far go to their files before this thread waits.
    LogPass::commit();
    const QDeadlineTimer deadline(timeouts.connectMs);
    QString failure = QStringLiteral("Host not found");
    for (const QHostAddress &address : qAsConst(addresses)) {
        PendingConnection attempt(address, driverPort);
        PendingConnection::Outcome outcome = attempt.wait(0);
        // The stop is looked for between slices: a driver host that does not answer, or a
        // refusal that takes its time (Windows tries again before it gives up), holds no stop.
        while (outcome == PendingConnection::Outcome::Pending && !*stopping &&
               !deadline.hasExpired()) {
            const qint64 left = deadline.remainingTime();
            const qint64 slice = left < 0 ? kStopCheckMs : std::min<qint64>(left, kStopCheckMs);
            outcome = attempt.wait(static_cast<int>(slice));
        }
        if (*stopping) {
            LOG_INFO(Log::kConnector) << " Gave up connecting: the service is stopping";
            meroDriverSocket->abort();
            return false;
        }
        if (outcome == PendingConnection::Outcome::Pending) {
            failure = QStringLiteral("Socket operation timed out");
            break;
        }
        if (attempt.handOver(meroDriverSocket))
            return true;
        failure = attempt.errorString();
    }
    LOG_ERROR(Log::kConnector) << "Failed to connect to" << host << ":" << driverPort
                               << ", error:" << failure;
    // Nothing of an earlier connection stays behind in the socket.
    meroDriverSocket->abort();
    return false;
}

void MeroDriverConnector::selectAgain(const QString &serial)
{
    const DriverMessage request(ConnectPrinter, {{QStringLiteral("ecr_serial"), serial}});
    Incoming answer;
    // Judged as a Connect is: an error in the answer, or another register, is no selection.
    const bool selected =
        exchange(request, timeouts.shortAnswerMs, answer) == ExchangeStatus::Answered &&
        applyAnswer(answer) && getCurrentSerialSafe() == serial.toStdString();
    if (selected) {
        LOG_INFO(Log::kConnector) << " Register selected again on the new connection:" << serial;
        return;
    }
    LOG_WARNING(Log::kConnector) << " The driver did not select the register again:" << serial
                                 << "; Connect selects one";
    QMutexLocker serialLocker(&serialMutex);
    currentSerial.clear();
}

bool MeroDriverConnector::renewConnection()
{
    LOG_INFO(Log::kConnector) << " Reconnecting: answers of timed-out requests still owed:"
                              << owedAnswerCount();
    // What the old connection already carries (events sent just before) goes to the intake, in
    // order, before the connection is abandoned.
    if (meroDriverSocket->state() == QAbstractSocket::ConnectedState)
        meroDriverSocket->waitForReadyRead(0);
    queueBufferedMessages();
    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState)
        return connectLocked(); // it went meanwhile, as a drop: nothing to renew
    renewing = true;
    {
        // Not a drop: the register list and the poll stay as they are.
        const QSignalBlocker blocker(meroDriverSocket);
        meroDriverSocket->abort();
    }
    const bool up = connectLocked();
    renewing = false;
    if (!up) {
        LOG_ERROR(Log::kConnector) << " Reconnecting failed; the driver is not reachable";
        linkLost();
        return false;
    }
    return true;
}

void MeroDriverConnector::linkLost()
{
    if (reachable.exchange(false))
        emit driverReachableChanged(false);
    // A driver that restarts is back within moments; the first attempt comes soon.
    retryMs = intervals.firstRetryMs;
    pollTimer.setInterval(retryMs);
    // A partial message of the old connection must not be joined to the next one's bytes.
    resetFraming();
    clearDevices();
}

void MeroDriverConnector::requestStop()
{
    *stopping = true;
}

int MeroDriverConnector::owedAnswerCount() const
{
    return static_cast<int>(owedAnswers.size());
}

bool MeroDriverConnector::owesAnswerFor(MessageType requestType) const
{
    return std::any_of(owedAnswers.begin(), owedAnswers.end(),
                       [requestType](const OwedAnswer &owed) {
                           return owed.mayBeError || owed.type == requestType;
                       });
}

bool MeroDriverConnector::takeLateAnswer(const Incoming &message)
{
    if (owedAnswers.empty() || message.error.error != QJsonParseError::NoError ||
        !message.document.isObject())
        return false;
    const QJsonObject object = message.document.object();
    if (!DriverMessage::isValid(object))
        return false;
    // An error is the register's word to the cashier whatever is owed: it goes on to the
    // intake (a late refusal among them, better shown than lost).
    const MessageType type = DriverMessage::fromJson(object).type;
    if (type == ErrorType)
        return false;
    const auto owed = std::find_if(owedAnswers.begin(), owedAnswers.end(),
                                   [type](const OwedAnswer &o) { return o.type == type; });
    if (owed == owedAnswers.end())
        return false;
    const std::shared_ptr<Incoming> refusal = std::move(owed->refusal);
    owedAnswers.erase(owed);
    LOG_INFO(Log::kConnector) << " Dropped a late answer:" << messageTypeName(type);
    if (refusal) {
        // The request was answered after all: the error it failed with was an event.
        LOG_WARNING(Log::kConnector) << " The error taken as the answer to" << messageTypeName(type)
                                     << "was an event: passed on late";
        refusal->secret = false;
        pendingIntake.push_back(std::move(*refusal));
    }
    return true;
}

bool MeroDriverConnector::soketWrite(const QJsonDocument &document)
{
    try {
        QByteArray bytes = document.toJson(QJsonDocument::Compact);
        bytes.append('\n');
        const qint64 written = meroDriverSocket->write(bytes);
        meroDriverSocket->flush();
        return written != -1;
    } catch (const std::exception &e) {
        LOG_ERROR(Log::kConnector) << "Exception in soketWrite:" << e.what();
    } catch (...) {
        LOG_ERROR(Log::kConnector) << "Exception in soketWrite:"
                                   << "unknown";
    }
    return false;
}

// Writes a request and waits until its own answer (a message of the request's type) or an error
// message arrives, or the time is up. Everything else that arrives meanwhile is kept, in order,
// for the intake. Callers hold socketMutex.
MeroDriverConnector::ExchangeStatus MeroDriverConnector::exchange(const DriverMessage &request,
                                                                  int timeoutMs, Incoming &answer)
{
    if (*stopping) {
        LOG_INFO(Log::kConnector) << " Gave up waiting for the answer: the service is stopping";
        return ExchangeStatus::NoAnswer;
    }
    // What is already buffered arrived before this request and cannot be its answer.
    queueBufferedMessages();
    deliverIntake(false);
    // An answer still owed could come in this request's place: the request goes on a fresh
    // connection. Setting one up may itself leave something owed (the register selected again
    // gave no answer); then once more, which selects nothing and so owes nothing.
    for (int renewals = 0; owesAnswerFor(request.type); ++renewals) {
        if (renewals == 2) {
            LOG_ERROR(Log::kConnector) << " A new connection still owes an answer; not sent:"
                                       << messageTypeName(request.type);
            return ExchangeStatus::WriteFailed;
        }
        if (!renewConnection())
            return ExchangeStatus::WriteFailed;
    }

    waitAnswer = true;
    if (!soketWrite(QJsonDocument(request.toJson()))) {
        waitAnswer = false;
        return ExchangeStatus::WriteFailed;
    }
    StageStamps::mark(StageStamps::RequestWritten);

    const QDeadlineTimer deadline(timeoutMs);
    ExchangeStatus status = ExchangeStatus::NoAnswer;
    for (;;) {
        readSocketIntoBuffer();
        Incoming message;
        while (nextMessage(message)) {
            if (takeLateAnswer(message))
                continue;
            if (isAnswerTo(message, request.type)) {
                StageStamps::mark(StageStamps::AnswerRead);
                answer = std::move(message);
                answer.secret = request.type == EncryptData || request.type == DecryptData;
                status = ExchangeStatus::Answered;
                break;
            }
            pendingIntake.push_back(std::move(message));
        }
        // Whatever else came is handled now, in order, while the request waits: a slow answer
        // holds back no event.
        deliverIntake(false);
        if (status == ExchangeStatus::Answered || *stopping)
            break;
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || meroDriverSocket->state() != QAbstractSocket::ConnectedState)
            break;
        // A false return is no verdict (it can be spurious, and it comes every slice): the
        // loop goes on while the socket is connected and time remains.
        // The records gathered so far are written while the driver works on its answer.
        LogPass::commit();
        meroDriverSocket->waitForReadyRead(static_cast<int>(std::min<qint64>(left, kStopCheckMs)));
    }
    waitAnswer = false;
    if (status == ExchangeStatus::NoAnswer && *stopping) {
        LOG_INFO(Log::kConnector) << " Gave up waiting for the answer: the service is stopping";
    } else if (meroDriverSocket->state() == QAbstractSocket::ConnectedState) {
        // No answer in time, or an error taken as the answer (an error the driver sent of its
        // own accord looks the same): the request's own answer may still come, and is then no
        // one's.
        if (status == ExchangeStatus::NoAnswer)
            owedAnswers.push_back({request.type, true, nullptr});
        else if (isError(answer))
            owedAnswers.push_back({request.type, false, keptRefusal(answer)});
    }
    return status;
}

std::shared_ptr<MeroDriverConnector::Incoming>
MeroDriverConnector::keptRefusal(const Incoming &answer)
{
    // Kept while the connection lasts: the message, not the text quoted for its log lines.
    auto kept = std::make_shared<Incoming>();
    kept->bytes = answer.bytes;
    kept->document = answer.document;
    kept->secret = answer.secret;
    return kept;
}

bool MeroDriverConnector::isError(const Incoming &message)
{
    return message.error.error == QJsonParseError::NoError && message.document.isObject() &&
           DriverMessage::isValid(message.document.object()) &&
           DriverMessage::fromJson(message.document.object()).type == ErrorType;
}

bool MeroDriverConnector::isAnswerTo(const Incoming &message, MessageType requestType)
{
    if (message.error.error != QJsonParseError::NoError || !message.document.isObject())
        return false;
    const QJsonObject object = message.document.object();
    if (!DriverMessage::isValid(object))
        return false;
    const MessageType type = DriverMessage::fromJson(object).type;
    return type == requestType || type == ErrorType;
}

void MeroDriverConnector::onSocketReadyRead()
{
    StageStamps::mark(StageStamps::EventRead);
    pollTimer.setInterval(intervals.afterTrafficMs);
    if (waitAnswer) {
        LOG_DEBUG(Log::kConnector) << " waitAnswer";
        return;
    }
    readSocketIntoBuffer();
    if (intakeHolds == 0)
        deliverIntake();
}

void MeroDriverConnector::intakeBytes(const QByteArray &bytes)
{
    framer.append(bytes);
    if (intakeHolds == 0 && !waitAnswer)
        deliverIntake();
}

void MeroDriverConnector::onSocketDisconnected()
{
    meroDriverSocket->close();
    LOG_ERROR(Log::kConnector) << " meroDriverSocket disconnected";
    linkLost();
}

void MeroDriverConnector::exit()
{
    *stopping = true;
    pollTimer.stop();
    meroDriverSocket->disconnectFromHost();
    if (meroDriverSocket->state() != QAbstractSocket::UnconnectedState) {
        LogPass::commit();
        meroDriverSocket->waitForDisconnected(100);
    }
    meroDriverSocket->close();
    LOG_INFO(Log::kCore) << "exit";
}

void MeroDriverConnector::clearDevices()
{
    QMutexLocker locker(&devicesMutex);
    devices.clear();
}

void MeroDriverConnector::pollLoop()
{
    LOG_DEBUG(Log::kConnector);
    if (*stopping)
        return;
    const IntakeHold hold(this);
    QMutexLocker locker(&pollMutex);
    if (ensureSocketConnection()) {
        readDeviceList();
        return;
    }
    LOG_ERROR(Log::kConnector) << "Cannot establish connection in pollLoop";
    // Down: try again soon, then less and less often, down to the cadence after a drop.
    retryMs = retryMs == 0 ? intervals.firstRetryMs : std::min(retryMs * 2, intervals.afterDropMs);
    pollTimer.setInterval(retryMs);
}

QVector<EcrInfo> MeroDriverConnector::getDevicesSafe()
{
    LOG_DEBUG(Log::kConnector);
    QMutexLocker locker(&devicesMutex);
    return devices;
}

std::string MeroDriverConnector::getCurrentSerialSafe() const
{
    QMutexLocker locker(&serialMutex);
    return currentSerial;
}
