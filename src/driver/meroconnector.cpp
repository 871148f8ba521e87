#include "meroconnector.h"

#include "intakehold.h"
#include "logcategories.h"
#include "logger.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QStringList>
#include <QTcpSocket>

#include <exception>

namespace {

constexpr int kConnectTimeoutMs = 5000;

} // namespace

MeroDriverConnector::MeroDriverConnector(QObject *parent, const QString &driverHost, quint16 port,
                                         PollIntervals intervals)
    : QObject(parent)
    , meroDriverSocket(new QTcpSocket)
    , driverHost(driverHost)
    , driverPort(port)
    , intervals(intervals)
{
    connect(this, &MeroDriverConnector::aboutToQuit, this, &MeroDriverConnector::exit);
    connect(meroDriverSocket, &QTcpSocket::disconnected, this,
            &MeroDriverConnector::onSocketDisconnected);
    connect(meroDriverSocket, &QTcpSocket::readyRead, this,
            &MeroDriverConnector::onSocketReadyRead);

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

    if (meroDriverSocket->state() == QAbstractSocket::ConnectedState)
        return true;

    LOG_DEBUG(Log::kConnector) << "Socket is not connected, connecting...";

    const QStringList parts = driverHost.split(QLatin1Char(':'));
    if (parts.size() < 2) {
        LOG_ERROR(Log::kConnector) << "Invalid meroDriverHost_ format:" << driverHost;
        return false;
    }
    const QString host = QString(parts.at(1)).remove(QStringLiteral("//"));

    LOG_DEBUG(Log::kConnector) << "Connecting to" << host << ":" << driverPort;
    resetFraming();
    meroDriverSocket->connectToHost(host, driverPort, QIODevice::ReadWrite,
                                    QAbstractSocket::AnyIPProtocol);
    if (!meroDriverSocket->waitForConnected(kConnectTimeoutMs)) {
        LOG_ERROR(Log::kConnector) << "Failed to connect to" << host << ":" << driverPort
                                   << ", error:" << meroDriverSocket->errorString();
        // A timed-out attempt would otherwise stay pending and refuse the next connectToHost.
        meroDriverSocket->abort();
        return false;
    }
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
    return meroDriverSocket->state() == QAbstractSocket::ConnectedState;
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
    // What is already buffered arrived before this request and cannot be its answer.
    queueBufferedMessages();

    waitAnswer = true;
    if (!soketWrite(QJsonDocument(request.toJson()))) {
        waitAnswer = false;
        return ExchangeStatus::WriteFailed;
    }

    const QDeadlineTimer deadline(timeoutMs);
    ExchangeStatus status = ExchangeStatus::NoAnswer;
    for (;;) {
        readSocketIntoBuffer();
        Incoming message;
        while (nextMessage(message)) {
            if (isAnswerTo(message, request.type)) {
                answer = std::move(message);
                status = ExchangeStatus::Answered;
                break;
            }
            pendingIntake.push_back(std::move(message));
        }
        if (status == ExchangeStatus::Answered)
            break;
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || !meroDriverSocket->waitForReadyRead(static_cast<int>(left)))
            break;
    }
    waitAnswer = false;
    return status;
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
    appendReceived(bytes);
    if (intakeHolds == 0 && !waitAnswer)
        deliverIntake();
}

void MeroDriverConnector::onSocketDisconnected()
{
    meroDriverSocket->close();
    LOG_ERROR(Log::kConnector) << " meroDriverSocket disconnected";
    pollTimer.setInterval(intervals.afterDropMs);
    // A partial message of the old connection must not be joined to the next one's bytes.
    resetFraming();
    clearDevices();
}

void MeroDriverConnector::exit()
{
    pollTimer.stop();
    meroDriverSocket->disconnectFromHost();
    if (meroDriverSocket->state() != QAbstractSocket::UnconnectedState)
        meroDriverSocket->waitForDisconnected(100);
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
    const IntakeHold hold(this);
    QMutexLocker locker(&pollMutex);
    if (ensureSocketConnection())
        readDeviceList();
    else
        LOG_ERROR(Log::kConnector) << "Cannot establish connection in pollLoop";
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
