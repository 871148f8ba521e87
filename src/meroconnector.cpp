/*
 * Keeps one TCP connection to the driver and exchanges JSON messages over it, both as request and
 * answer and as events that come unasked. Received bytes collect in rxBuffer and nextMessage cuts
 * them into messages; the answer an exchange waits for goes to applyAnswer, which updates the
 * cached devices, serial and texts, while other messages pass through the intake to
 * processMessage, which emits eventReceived. While exchange blocks its caller, waitAnswer makes
 * the readyRead slot leave the bytes alone. Operations that call exchange create an IntakeHold
 * before they lock socketMutex, so that events go out after the lock is released. A timer drives
 * pollLoop, which reconnects when needed and refreshes the device list.
 */
#include "meroconnector.h"

#include "log.h"
#include "logclock.h"
#include "logger.h"

#include <QDate>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonValue>
#include <QMutexLocker>
#include <QStringList>
#include <QTcpSocket>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace {

// A line this long is no message of ours; it is dropped so that one runaway sender cannot make
// the receive buffer grow without bound.
constexpr int kMaxLineBytes = 16 * 1024 * 1024;

// Upper bounds of the blocking waits, during which the calling thread stands still and socketMutex
// stays locked. The short limit serves a single register's details and the choice of a register,
// the long one the device list, encryption and decryption. A poll that has to reconnect can thus
// take up to 5 s for the connection and another 10 s for the list.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kShortAnswerTimeoutMs = 3000;
constexpr int kLongAnswerTimeoutMs = 10000;

const char kDateTimePattern[] = "yyyy-MM-dd HH:mm:ss";

// True for an empty array as well, since all_of holds for an empty range. A sender that ends its
// lines with "\r\n" between messages leaves lines of a lone '\r', which count as blank here and
// are skipped.
bool isBlank(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Gives 0 when there is nothing but blanks. nextMessage uses it as a cheap test before it tries a
// full parse.
char lastNonBlank(const QByteArray &bytes)
{
    for (int i = bytes.size() - 1; i >= 0; --i) {
        const char c = bytes.at(i);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return c;
    }
    return 0;
}

// Looks at the bare type number without asking DriverMessage::isValid first, because
// processMessage also logs messages that failed that check, and their texts must stay out of the
// log too.
bool isSecretType(const QJsonObject &object)
{
    const QJsonValue type = object.value(QStringLiteral("type"));
    return type.isDouble() && (type.toDouble() == EncryptData || type.toDouble() == DecryptData);
}

// What the logs may show of an encryption or decryption message: its kind and sizes, never the
// texts themselves.
QString secretSummary(const QJsonObject &object)
{
    const auto type = static_cast<MessageType>(object.value(QStringLiteral("type")).toInt());
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    return QStringLiteral("%1 message, data: %2 characters, buffer: %3 characters")
        .arg(messageTypeName(type))
        .arg(data.value(QStringLiteral("data")).toString().size())
        .arg(data.value(QStringLiteral("buffer")).toString().size());
}

// Reads "dd.MM.yyyy" strictly. QDate::fromString goes through Qt's local-time machinery, which
// consults the time-zone database on every call; this is on the path of every register list.
QDate dateFromDayMonthYear(const QString &text)
{
    if (text.size() != 10 || text.at(2) != QLatin1Char('.') || text.at(5) != QLatin1Char('.'))
        return QDate();
    int digits[8];
    int n = 0;
    // The positions of the digits, skipping the dots at 2 and 5. "09.03.2026" fills digits with
    // 0,9,0,3,2,0,2,6, which makes day 9, month 3 and year 2026.
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9}) {
        const char16_t c = text.at(i).unicode();
        // Only the ASCII digits pass; other characters that Unicode counts as digits would give
        // nonsense in the subtraction below.
        if (c < u'0' || c > u'9')
            return QDate();
        digits[n++] = c - u'0';
    }
    const int day = digits[0] * 10 + digits[1];
    const int month = digits[2] * 10 + digits[3];
    const int year = digits[4] * 1000 + digits[5] * 100 + digits[6] * 10 + digits[7];
    return QDate(year, month, day); // invalid for impossible dates and the year 0
}

// A missing key gives an empty text, and so does a value that is not a JSON string:
// QJsonValue::toString does not convert numbers.
QString textOf(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

std::string stdText(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString().toStdString();
}

// A JSON number, text or boolean as a 64-bit integer; anything else, or a number out of range,
// gives 0.
qint64 toInt64(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isString()) {
        bool ok = false;
        // Blanks around the number are accepted, trailing characters are not: " 42 " gives 42,
        // "42x" gives 0.
        const qint64 number = value.toString().trimmed().toLongLong(&ok);
        return ok ? number : 0;
    }
    if (value.isDouble()) {
        // Where Qt stores a JSON integer as an integer, the variant hands it out exactly. Through
        // a double, 9007199254740993 would become 9007199254740992.
        const QVariant variant = value.toVariant();
        if (variant.userType() == QMetaType::LongLong)
            return variant.toLongLong();
        const double number = std::round(value.toDouble());
        // As a double this constant rounds up to 2^63, which no longer fits into a qint64. The
        // comparison below must therefore stay strict, or the cast would be undefined for exactly
        // that value. NaN and the infinities fail isfinite and end up as 0.
        constexpr double limit = 9223372036854775807.0;
        if (std::isfinite(number) && number > -limit && number < limit)
            return static_cast<qint64>(number);
    }
    return 0;
}

} // namespace

// Holds back intake delivery until the outermost operation has released its locks.
class MeroDriverConnector::IntakeHold
{
public:
    explicit IntakeHold(MeroDriverConnector *connector)
        : m_connector(connector)
    {
        // A count and not a flag, because operations nest: pollLoop takes a hold and calls
        // readDeviceList, which takes a second. Only the step from 1 to 0 delivers.
        ++m_connector->intakeHolds;
    }
    // Locals are destroyed in reverse order, so a hold has to be declared before the QMutexLocker
    // of its function. Declared after it, the delivery here would run with that mutex still
    // locked, and receivers that call back into the connector would meet it.
    ~IntakeHold()
    {
        // With an exchange still waiting, the buffer belongs to that exchange, whose answer might
        // otherwise be taken here and treated as an event.
        if (--m_connector->intakeHolds == 0 && !m_connector->waitAnswer)
            m_connector->deliverIntake();
    }
    IntakeHold(const IntakeHold &) = delete;
    IntakeHold &operator=(const IntakeHold &) = delete;

private:
    MeroDriverConnector *m_connector;
};

// The constructor makes the first poll itself, so it can block for the time of a connection
// attempt and a device list request. A driver that cannot be reached is no failure of
// construction; the timer tries again.
MeroDriverConnector::MeroDriverConnector(QObject *parent, const QString &driverHost, quint16 port,
                                         PollIntervals intervals)
    : QObject(parent)
    , meroDriverSocket(new QTcpSocket)
    , driverHost(driverHost)
    , driverPort(port)
    , intervals(intervals)
{
    connect(this, &MeroDriverConnector::aboutToQuit, this, &MeroDriverConnector::exit);
    // These connections are made before the first poll below, because that poll already opens the
    // socket, and a drop during it must reset the framing and the device list.
    connect(meroDriverSocket, &QTcpSocket::disconnected, this,
            &MeroDriverConnector::onSocketDisconnected);
    connect(meroDriverSocket, &QTcpSocket::readyRead, this,
            &MeroDriverConnector::onSocketReadyRead);

    connect(&pollTimer, &QTimer::timeout, this, &MeroDriverConnector::pollLoop);
    // Only the starting interval. Arriving traffic and a lost connection each set another one.
    pollTimer.start(intervals.idleMs);
    pollLoop();
}

MeroDriverConnector::~MeroDriverConnector()
{
    LOG_INFO(Log::kCore) << "~MeroDriverConnector()";
    // Deleting a connected socket reports a disconnection; this object is no state to handle it.
    meroDriverSocket->disconnect(this);
    // The socket was created without a parent, so it has to be deleted here.
    delete meroDriverSocket;
}

// Returns at once when connected; otherwise it blocks until the connection stands or the attempt
// has failed, and sends the greeting. It locks socketMutex itself and releases it on return, so a
// caller that locks afterwards cannot rely on the connection still being there; readDeviceList
// therefore asks for the state again.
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
    // The new connection starts at the beginning of a message. Leftover bytes, or a discard still
    // under way from an oversized line, would swallow or spoil its first message.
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

    // Copied inside its own small scope, so that serialMutex is not held during the network write
    // below.
    QString serial;
    {
        QMutexLocker serialLocker(&serialMutex);
        serial = QString::fromStdString(currentSerial);
    }
    // Tells the driver which register is current. No answer is awaited here.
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
    // Writing can itself bring a lost connection to light, so the state is asked once more instead
    // of assuming success.
    return meroDriverSocket->state() == QAbstractSocket::ConnectedState;
}

// Sends one document as one line. Compact JSON contains no raw line feed, because line feeds
// inside texts are escaped, so the appended one marks the end of the message beyond doubt. True
// means that the socket accepted the bytes, not that the driver has received them. Callers hold
// socketMutex, which keeps requests from different callers apart.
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

    // Set before the write, because readyRead can be emitted from inside the socket calls that
    // follow, and its slot would then take the answer away and hand it out as an event. Each way
    // out of this function has to clear it again, or the intake would stand still.
    waitAnswer = true;
    if (!soketWrite(QJsonDocument(request.toJson()))) {
        waitAnswer = false;
        return ExchangeStatus::WriteFailed;
    }

    // One deadline covers the whole exchange, so a stream of unrelated events cannot prolong it.
    // With a limit of 3000 ms, an event that arrives after 2000 ms leaves 1000 ms for the next
    // wait.
    const QDeadlineTimer deadline(timeoutMs);
    ExchangeStatus status = ExchangeStatus::NoAnswer;
    for (;;) {
        // Reading comes before waiting: waitForReadyRead reports only new data, so bytes that have
        // already arrived would otherwise lie unnoticed until the time is up.
        readSocketIntoBuffer();
        Incoming message;
        while (nextMessage(message)) {
            if (isAnswerTo(message, request.type)) {
                // Messages behind the answer stay in rxBuffer. They are newer than those in
                // pendingIntake, and deliverIntake empties the queue first, so the order of
                // arrival is kept.
                answer = std::move(message);
                status = ExchangeStatus::Answered;
                break;
            }
            pendingIntake.push_back(std::move(message));
        }
        if (status == ExchangeStatus::Answered)
            break;
        const qint64 left = deadline.remainingTime();
        // The wait also ends with false when the connection drops or fails, so NoAnswer does not
        // prove that the full time has passed.
        if (left <= 0 || !meroDriverSocket->waitForReadyRead(static_cast<int>(left)))
            break;
    }
    waitAnswer = false;
    return status;
}

// The match is by type alone, so two requests of the same type under way at once could not be told
// apart; socketMutex, held for the whole exchange, rules that out. An error message answers any
// request. Malformed messages answer none and go to the intake, where they are logged.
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
    // Setting the interval of a running timer restarts it, so the next poll is counted from the
    // latest arrival.
    pollTimer.setInterval(intervals.afterTrafficMs);
    // The slot was called from within an exchange, whose own loop reads these bytes next.
    if (waitAnswer) {
        LOG_DEBUG(Log::kConnector) << " waitAnswer";
        return;
    }
    readSocketIntoBuffer();
    // Under a hold the bytes are only collected; the last hold to end delivers them.
    if (intakeHolds == 0)
        deliverIntake();
}

// Feeds bytes into the same framing and delivery as the socket does, under the same conditions:
// during a hold or an exchange they are kept for later.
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
    // The list holds what the driver reported over the lost connection, so it is not offered as
    // current any more. The next successful poll fills it again.
    clearDevices();
}

// The timer stops first, since a poll during the shutdown would open the connection again.
// disconnectFromHost only starts the closing and lets pending writes go out, which is what the
// wait of at most 100 ms is for; the wait is skipped when the socket is already unconnected.
void MeroDriverConnector::exit()
{
    pollTimer.stop();
    meroDriverSocket->disconnectFromHost();
    if (meroDriverSocket->state() != QAbstractSocket::UnconnectedState)
        meroDriverSocket->waitForDisconnected(100);
    meroDriverSocket->close();
    LOG_INFO(Log::kCore) << "exit";
}

void MeroDriverConnector::readSocketIntoBuffer()
{
    if (meroDriverSocket->bytesAvailable() > 0)
        appendReceived(meroDriverSocket->readAll());
}

void MeroDriverConnector::appendReceived(QByteArray chunk)
{
    // The rest of an oversized line is thrown away up to and including its line feed. For the
    // chunk "tail\n{}" end is 4, five bytes are removed, and "{}" is kept as the start of the next
    // message. A chunk without a line feed belongs to the oversized line as a whole.
    if (rxDiscarding) {
        const int end = chunk.indexOf('\n');
        if (end < 0)
            return;
        chunk.remove(0, end + 1);
        rxDiscarding = false;
    }
    rxBuffer.append(chunk);
}

// Takes the next message from the receive buffer: a line ended by a line feed, or a complete
// JSON object that its sender did not terminate. A partial message stays for the next read.
bool MeroDriverConnector::nextMessage(Incoming &message)
{
    for (;;) {
        // rxStart is where the first message not yet taken begins, and rxScanned how far the
        // search for a line feed has come. A long line that arrives in many pieces is thus
        // searched once, not from its start again with each piece.
        const int end = rxBuffer.indexOf('\n', std::max(rxStart, rxScanned));
        if (end < 0)
            break;
        const int length = end - rxStart;
        QByteArray line;
        // An oversized line leaves the variable line empty, so the blank test below skips it and
        // the loop goes on with the next one.
        if (length > kMaxLineBytes) {
            LOG_ERROR(Log::kConnector)
                << " Dropped an incoming line longer than 16 MiB, bytes:" << length;
        } else if (rxStart == 0 && end == rxBuffer.size() - 1) {
            // The usual case: the buffer holds exactly one line, which is taken without a copy.
            line = std::move(rxBuffer);
            line.chop(1);
        } else {
            line = rxBuffer.mid(rxStart, length);
        }
        rxStart = end + 1;
        rxScanned = rxStart;
        // Holds after the move above too, because the buffer is then empty while rxStart points
        // behind the old line. Clearing puts both indexes back to 0.
        if (rxStart >= rxBuffer.size()) {
            rxBuffer.clear();
            rxStart = rxScanned = 0;
        }
        if (line.isEmpty() || isBlank(line))
            continue;
        message = parseIncoming(std::move(line));
        return true;
    }

    // No line feed is left in the buffer; the next call goes on searching behind what is here now.
    rxScanned = rxBuffer.size();
    const int rest = rxBuffer.size() - rxStart;
    if (rest <= 0)
        return false;
    if (rest > kMaxLineBytes) {
        LOG_ERROR(Log::kConnector)
            << " Dropped an incoming line longer than 16 MiB, bytes:" << rest;
        rxBuffer.clear();
        rxStart = rxScanned = 0;
        // The beginning is dropped now, and appendReceived drops the rest of this line as it
        // arrives. Without the flag that rest would be read as a message of its own.
        rxDiscarding = true;
        return false;
    }
    // Taken lines are cut off once, here, and not one by one in the loop, so a chunk of many lines
    // is moved only once. With rxStart 40 and 100 bytes in the buffer, 60 bytes remain, rxScanned
    // becomes 60 and rxStart 0.
    if (rxStart > 0) {
        rxBuffer.remove(0, rxStart);
        rxScanned -= rxStart;
        rxStart = 0;
    }
    // Spares a long partial message a full parse with each piece. A closing brace is only a hint,
    // since it may end an inner object: {"data":{"a":1} ends with one, fails to parse below and
    // stays in the buffer.
    if (lastNonBlank(rxBuffer) != '}')
        return false;
    Incoming candidate = parseIncoming(rxBuffer);
    if (candidate.error.error != QJsonParseError::NoError || !candidate.document.isObject())
        return false;
    message = std::move(candidate);
    // If the sender's line feed arrives later after all, it makes an empty line, which the loop
    // above skips.
    rxBuffer.clear();
    rxScanned = 0;
    return true;
}

// Forgets the bytes of a message that is not complete. Messages already complete in pendingIntake
// are left alone and are still delivered.
void MeroDriverConnector::resetFraming()
{
    rxBuffer.clear();
    rxStart = rxScanned = 0;
    rxDiscarding = false;
}

// Sets the complete messages aside without handling them, because exchange calls this with
// socketMutex held and no receiver may run then.
void MeroDriverConnector::queueBufferedMessages()
{
    readSocketIntoBuffer();
    Incoming message;
    while (nextMessage(message))
        pendingIntake.push_back(std::move(message));
}

void MeroDriverConnector::deliverIntake()
{
    for (;;) {
        Incoming message;
        // The queue comes first, since its messages arrived before those still in the buffer. Each
        // message is removed before it is processed: a receiver may call back into the connector,
        // and the delivery at the end of that call must not find the same message again.
        if (!pendingIntake.empty()) {
            message = std::move(pendingIntake.front());
            pendingIntake.pop_front();
        } else {
            readSocketIntoBuffer();
            if (!nextMessage(message))
                return;
        }
        LOG_DEBUG(Log::kConnector)
            << " meroDriverSocket readyRead: " << quotedLoggableText(message);
        processMessage(message);
    }
}

// A text that does not parse still gives a message, with the reason in its error field, so those
// who use the result check that field before the document.
MeroDriverConnector::Incoming MeroDriverConnector::parseIncoming(QByteArray bytes)
{
    // The text of a message ends at its first zero byte, if any.
    const int length = static_cast<int>(qstrnlen(bytes.constData(), bytes.size()));
    if (length < bytes.size())
        bytes.truncate(length);
    Incoming message;
    message.document = QJsonDocument::fromJson(bytes, &message.error);
    message.bytes = std::move(bytes);
    return message;
}

// The text of an incoming message as the logs may show it. Encryption and decryption traffic
// is shown by kind and size only; a line that does not parse could be anything, so only its
// size is shown.
QString MeroDriverConnector::loggableText(const Incoming &message)
{
    if (message.error.error != QJsonParseError::NoError)
        return QStringLiteral("(%1 bytes that are not JSON)").arg(message.bytes.size());
    if (message.document.isObject() && isSecretType(message.document.object()))
        return secretSummary(message.document.object());
    return QString::fromUtf8(message.bytes);
}

// A message is usually logged twice (where it arrives and where it is handled); it is quoted
// for the log once.
const QuotedText &MeroDriverConnector::quotedLoggableText(const Incoming &message)
{
    // An empty text means that the message has not been quoted yet. The quote is stored in the
    // message itself, so it moves along with it from the queue to its handler.
    if (message.quoted.text().isEmpty())
        message.quoted = QuotedText(loggableText(message));
    return message.quoted;
}

void MeroDriverConnector::clearDevices()
{
    QMutexLocker locker(&devicesMutex);
    devices.clear();
}

// The returned list is not used; the point of the call is that it refreshes the cached devices.
// After a failure the next tick of the timer tries again.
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

// Asks the driver for its registers, replaces the cached list and returns a copy. An empty result
// means either a failure or a driver without registers. When there is no connection or no answer
// the cache is emptied as well, so that getDevicesSafe does not go on reporting registers nobody
// can reach.
QVector<EcrInfo> MeroDriverConnector::readDeviceList()
{
    LOG_INFO(Log::kConnector) << "read device list";
    const IntakeHold hold(this);

    if (!ensureSocketConnection()) {
        LOG_ERROR(Log::kConnector) << "Failed to establish socket connection";
        clearDevices();
        return {};
    }

    const DriverMessage request(GetKktInfoList, QJsonObject());
    QMutexLocker locker(&socketMutex);

    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState) {
        LOG_ERROR(Log::kConnector)
            << "Socket is not connected. State:" << static_cast<int>(meroDriverSocket->state());
        clearDevices();
        return {};
    }
    LOG_DEBUG(Log::kConnector) << "Socket is connected, proceeding with request";

    Incoming answer;
    switch (exchange(request, kLongAnswerTimeoutMs, answer)) {
    case ExchangeStatus::WriteFailed:
        LOG_ERROR(Log::kConnector) << "Write failed:" << meroDriverSocket->errorString();
        clearDevices();
        return {};
    case ExchangeStatus::NoAnswer:
        LOG_ERROR(Log::kConnector)
            << "Timeout waiting for answer:" << meroDriverSocket->errorString();
        clearDevices();
        return {};
    case ExchangeStatus::Answered:
        break;
    }
    LOG_DEBUG(Log::kConnector) << "Received data from ECR:" << quotedLoggableText(answer);
    // A refused or malformed answer gives an empty result but leaves the cached list as it was,
    // apart from the error code for which applyAnswer clears it.
    if (!applyAnswer(answer))
        return {};
    return getDevicesSafe();
}

// Returns a copy, so the caller can go on reading it after the lock is released, whatever the next
// poll does to the list.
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

// Fills info only when the driver has answered and the answer was accepted; otherwise info keeps
// what the caller put into it, and the failure shows in the log alone.
void MeroDriverConnector::getKktInfo(EcrInfo &info)
{
    const std::string serial = getCurrentSerialSafe();
    LOG_INFO(Log::kConnector) << " printer: " << QString::fromStdString(serial);
    const IntakeHold hold(this);

    // Sends the current subscriptions along with each query. This locks and releases socketMutex
    // by itself, so it stands before the lock below.
    sendSubscribe();

    const bool available =
        meroDriverSocket->state() == QAbstractSocket::ConnectedState || ensureSocketConnection();

    QMutexLocker locker(&socketMutex);
    const DriverMessage request(GetKktInfo,
                                {{QStringLiteral("plant_number"), QString::fromStdString(serial)}});

    Incoming answer;
    // Without a connection nothing is written, and the case is treated like a failed write.
    const ExchangeStatus status =
        available ? exchange(request, kShortAnswerTimeoutMs, answer) : ExchangeStatus::WriteFailed;
    if (status == ExchangeStatus::WriteFailed) {
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
        return;
    }

    bool ok = false;
    if (status == ExchangeStatus::Answered) {
        // applyAnswer hands its results over in members: lastKktInfo here, encryptResult and
        // decryptResult in the two methods near the end. They are copied out while socketMutex is
        // still held, so that another exchange cannot replace them in between.
        ok = applyAnswer(answer);
        if (ok)
            info = lastKktInfo;
    } else {
        LOG_WARNING(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();
    }
    if (ok)
        LOG_INFO(Log::kConnector) << " success";
    else
        LOG_ERROR(Log::kConnector) << " filed";
}

// Makes the register with this serial the current one. If it is current already, true is returned
// without asking the driver. The method does not open the connection: on a closed socket the write
// fails and the result is false. The new serial is taken from the driver's answer, in applyAnswer.
bool MeroDriverConnector::connectToEcr(const std::string serial)
{
    const QString serialText = QString::fromStdString(serial);
    LOG_DEBUG(Log::kServer) << serialText;
    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    if (getCurrentSerialSafe() == serial) {
        LOG_DEBUG(Log::kServer) << serialText << " уже подключен";
        return true;
    }

    const DriverMessage request(ConnectPrinter, {{QStringLiteral("ecr_serial"), serialText}});
    Incoming answer;
    const ExchangeStatus status = exchange(request, kShortAnswerTimeoutMs, answer);
    if (status == ExchangeStatus::WriteFailed) {
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
        return false;
    }

    // The probe only asks whether the driver answers at all; its answer is not applied.
    if (serial == "createSocket")
        return status == ExchangeStatus::Answered;

    bool ok = false;
    if (status == ExchangeStatus::Answered)
        ok = applyAnswer(answer);
    else
        LOG_ERROR(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();

    LOG_WARNING(Log::kConnector) << (ok ? "succes" : "failed");
    return ok;
}

// Treats a text as if it were the answer to a request, with the same effects on the cached state.
bool MeroDriverConnector::parseMerodriverAnswer(const QString &text)
{
    return applyAnswer(parseIncoming(text.toUtf8()));
}

// Checks an answer and stores its content according to its type. False stands for a text that is
// not a valid message, an error message, a type not handled here or content that fails the check
// of its type. The variable failure is filled only in the first of these cases; the others log an
// empty text at the end.
bool MeroDriverConnector::applyAnswer(const Incoming &answer)
{
    LOG_DEBUG(Log::kConnector) << ""
                               << " /dataJson: " << quotedLoggableText(answer);

    bool result = true;
    QString failure;
    const QJsonDocument &document = answer.document;
    if (answer.error.error != QJsonParseError::NoError) {
        failure = QStringLiteral("JSON error: ") + answer.error.errorString();
        result = false;
    } else if (document.isNull() || document.isEmpty()) {
        failure = QStringLiteral(" JSON isEmpty or null.");
        result = false;
    } else if (!document.isObject() || !DriverMessage::isValid(document.object())) {
        failure = QStringLiteral("JSON no valid format.");
        result = false;
    } else {
        const DriverMessage message = DriverMessage::fromJson(document.object());
        const QJsonObject &data = message.data;
        switch (message.type) {
        case ConnectPrinter: {
            result = data.contains(QStringLiteral("errorCode")) &&
                     data.contains(QStringLiteral("errorMessage")) &&
                     data.contains(QStringLiteral("ecr_serial"));
            QMutexLocker locker(&serialMutex);
            currentSerial = stdText(data, QStringLiteral("ecr_serial"));
            break;
        }
        case EncryptData:
        case DecryptData: {
            // When buffer is not a text, the result of the previous operation stays in its member;
            // the callers copy it only after true.
            const QJsonValue buffer = data.value(QStringLiteral("buffer"));
            result = buffer.isString();
            if (result)
                (message.type == EncryptData ? encryptResult : decryptResult) = buffer.toString();
            break;
        }
        case GetKktInfo: {
            LOG_ERROR(Log::kConnector) << "GetKktInfo: ";
            if (!data.contains(QStringLiteral("kkt_info"))) {
                LOG_ERROR(Log::kConnector) << "Invalid answer.data.kkt_info (not contains)";
                break;
            }
            lastKktInfo = parseEcrInfoFromJson(data.value(QStringLiteral("kkt_info")).toObject());
            QMutexLocker locker(&devicesMutex);
            const std::string &serial = lastKktInfo.ecr_serial();
            // The serial identifies a register. A known one is replaced in place and keeps its
            // position in the list, a new one is appended.
            auto it = std::find_if(devices.begin(), devices.end(), [&](const EcrInfo &device) {
                return device.ecr_serial() == serial;
            });
            if (it != devices.end()) {
                LOG_INFO(Log::kConnector)
                    << " update device by ZN: " << QString::fromStdString(serial);
                *it = lastKktInfo;
            } else {
                LOG_ERROR(Log::kConnector) << " add device" << QString::fromStdString(serial);
                devices.append(lastKktInfo);
            }
            break;
        }
        case GetKktInfoList: {
            const QJsonValue infoArray = data.value(QStringLiteral("infoArray"));
            QVector<EcrInfo> list;
            if (infoArray.isArray())
                list = parseEcrInfoListFromJson(infoArray.toArray());
            else
                LOG_ERROR(Log::kConnector) << "Invalid answer.data.infoArray (not array)";
            QMutexLocker locker(&devicesMutex);
            // The list is replaced as a whole, so registers the driver no longer names disappear.
            // It was parsed before the lock was taken, which keeps the lock short. An infoArray
            // that is not an array empties the cached list.
            devices = std::move(list);
            break;
        }
        case ErrorType:
            LOG_ERROR(Log::kConnector) << " answer fail " << data;
            result = false;
            // This one code also empties the device list. A code that is not an integer reads as
            // -1 and leaves the list alone.
            if (data.contains(QStringLiteral("errorCode")) &&
                data.value(QStringLiteral("errorCode")).toInt(-1) == 13)
                clearDevices();
            break;
        default:
            LOG_ERROR(Log::kConnector) << " default fail ";
            result = false;
            break;
        }
    }

    if (result)
        LOG_DEBUG(Log::kConnector) << "success";
    else
        LOG_DEBUG(Log::kConnector) << failure;
    return result;
}

QVector<EcrInfo> MeroDriverConnector::parseEcrInfoListFromJson(const QJsonArray &array)
{
    QVector<EcrInfo> list;
    list.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject()) {
            LOG_ERROR(Log::kConnector) << "Invalid element in array (not an object)";
            continue;
        }
        EcrInfo info = parseEcrInfoFromJson(element.toObject());
        // The serial is the key by which applyAnswer and setCurrentShiftState find a register, so
        // an entry without one could not be updated later. A plant_number sent as a JSON number
        // also reads as empty and is skipped.
        if (info.ecr_serial().empty()) {
            LOG_WARNING(Log::kConnector) << "Skipping device: empty plant_number";
            continue;
        }
        list.append(std::move(info));
    }
    return list;
}

// Builds a register's record from whatever fields are there. It does not fail: a field that is
// missing or of the wrong kind falls back to its default, so the caller has to check the serial if
// it needs one.
EcrInfo MeroDriverConnector::parseEcrInfoFromJson(const QJsonObject &object)
{
    LOG_DEBUG(Log::kConnector) << object;
    EcrInfo info;

    info.set_ecr_serial(stdText(object, QStringLiteral("plant_number")));
    info.set_ecr_reg_number(stdText(object, QStringLiteral("reg_number")));
    info.set_ecr_inn(stdText(object, QStringLiteral("inn")));
    info.set_fn_serial(stdText(object, QStringLiteral("fs_number")));

    const QJsonObject fsParams = object.value(QStringLiteral("fs_software_params")).toObject();
    info.set_fn_version(
        QString::number(fsParams.value(QStringLiteral("fs_ver")).toInt(1)).toStdString());

    // "09.03.2026" becomes "2026-03-09 00:00:00". For a missing or impossible date the field is
    // left unset. UTC keeps the local time zone out of the conversion.
    const QDate validity =
        dateFromDayMonthYear(textOf(object, QStringLiteral("date_of_fs_finished")));
    if (validity.isValid())
        info.set_fn_validity_date(QDateTime(validity, QTime(0, 0), Qt::UTC)
                                      .toString(QLatin1String(kDateTimePattern))
                                      .toStdString());

    // The two fallbacks differ on purpose of the sum: without a number, the document number is 0
    // and the count is -1 + 1 = 0. A last number of 41 gives a count of 42, and 2147483647 gives
    // 2147483648, which still fits the unsigned field.
    const QJsonValue lastDoc = object.value(QStringLiteral("fs_last_doc_num"));
    info.set_fn_fiscal_document_number(static_cast<quint32>(lastDoc.toInt(0)));
    // The count is one more than the last number; widened so that the largest number cannot
    // overflow.
    info.set_fn_fiscal_document_count(static_cast<quint32>(qint64(lastDoc.toInt(-1)) + 1));
    info.set_fn_free_memory(
        static_cast<quint32>(object.value(QStringLiteral("free_memory")).toInt(0)));

    // The fallback is for a missing name or one that is not a text; an empty name stays empty.
    info.set_model_name(object.value(QStringLiteral("model_name"))
                            .toString(QStringLiteral("unknown"))
                            .toStdString());
    info.set_ecr_fw_version(stdText(object, QStringLiteral("printer_firmware_version")));
    info.set_dkkt_version(stdText(object, QStringLiteral("dkkt_version")));
    info.set_developer(stdText(object, QStringLiteral("developer")));
    info.set_manufacturer(stdText(object, QStringLiteral("manufacturer")));
    // The computer's local time, read through the log clock, which avoids a time-zone database
    // lookup per call.
    info.set_ecr_date_time(LogClock::now().toString(QLatin1String(kDateTimePattern)).toStdString());

    const QJsonObject printerState = object.value(QStringLiteral("printer_state")).toObject();
    const QJsonObject currentState = printerState.value(QStringLiteral("current_state")).toObject();
    // The order matters: a shift open for more than 24 hours may carry both flags and has to come
    // out as EXPIRED, not OPENED. If printer_state is missing, both flags read as false and the
    // shift counts as CLOSED.
    if (currentState.value(QStringLiteral("shift_more24h")).toBool())
        info.set_shift_state(dkkt_tspiot::EXPIRED);
    else if (currentState.value(QStringLiteral("shift_opened")).toBool())
        info.set_shift_state(dkkt_tspiot::OPENED);
    else
        info.set_shift_state(dkkt_tspiot::CLOSED);

    const QJsonObject errorState = printerState.value(QStringLiteral("error_state")).toObject();
    const qint64 errorValue = toInt64(errorState.value(QStringLiteral("value")));
    // The error part is created only for a value other than 0, so a record without it reports no
    // error.
    if (errorValue != 0) {
        QStringList conditions;
        // The message is made of the names of the conditions that are true; value is the number
        // itself and is left out.
        for (auto it = errorState.constBegin(); it != errorState.constEnd(); ++it) {
            if (it.key() != QLatin1String("value") && it.value().isBool() && it.value().toBool())
                conditions.append(it.key());
        }
        // A fixed order makes the same set of conditions give the same text.
        std::sort(conditions.begin(), conditions.end());
        dkkt_tspiot::Error *error = info.mutable_error();
        // Keeps the low 32 bits: 4294967298, which is 2^32 + 2, gives 2, and -1 gives 4294967295.
        error->set_code(static_cast<quint32>(static_cast<quint64>(errorValue) & 0xffffffffu));
        error->set_message(conditions.join(QLatin1Char(' ')).toStdString());
        error->set_module(QStringLiteral("ККТ/ФН").toStdString());
    }

    LOG_DEBUG(Log::kConnector) << " end parse.";
    return info;
}

// Changes one subscription and tells the driver only if the value is really different. The flag
// keeps its new value even when sending fails, and getKktInfo sends the whole set again on its
// next call.
void MeroDriverConnector::setSubscribe(MessageType key, const bool val)
{
    // Points into subscriptions itself, so writing through it changes the stored set. It is null
    // for a type that cannot be subscribed to.
    bool *flag = subscriptions.flagFor(key);
    if (!flag) {
        LOG_ERROR(Log::kConnector) << "subscribe WRONG: " << static_cast<int>(key);
        return;
    }
    const bool previous = *flag;
    *flag = val;
    if (previous != val)
        sendSubscribe();
    else
        LOG_DEBUG(Log::kConnector) << "subscribe not change: " << static_cast<int>(key);
}

// Sends the complete set of flags, not just the one that changed, so the driver's state does not
// depend on earlier messages having arrived. It neither connects nor waits for an answer.
void MeroDriverConnector::sendSubscribe()
{
    LOG_ERROR(Log::kConnector) << " sendSubscribe";
    QMutexLocker locker(&socketMutex);
    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState) {
        LOG_ERROR(Log::kConnector) << " sendSubscribe failed";
        return;
    }
    const DriverMessage request(SetSubscribe, subscriptions.toJson());
    if (!soketWrite(QJsonDocument(request.toJson())))
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
    else
        meroDriverSocket->flush();
}

// The counterpart of parseMerodriverAnswer for events: the text is handled as a message that came
// unasked.
void MeroDriverConnector::parseMerodriverMessage(const QString &text)
{
    processMessage(parseIncoming(text.toUtf8()));
}

// Handles what arrives outside an exchange, mostly by passing it on through eventReceived. The
// answer to a request that has already timed out can end up here as well; a late device list, for
// one, falls to the default branch and is logged, not applied.
void MeroDriverConnector::processMessage(const Incoming &message)
{
    LOG_DEBUG(Log::kConnector) << quotedLoggableText(message);

    if (message.error.error != QJsonParseError::NoError) {
        LOG_ERROR(Log::kConnector) << " JSON parse error:" << message.error.errorString();
        return;
    }
    if (!message.document.isObject()) {
        LOG_ERROR(Log::kConnector) << " Invalid JSON object.";
        return;
    }
    const QJsonObject object = message.document.object();
    if (!DriverMessage::isValid(object)) {
        LOG_ERROR(Log::kConnector)
            << " Invalid message format:"
            << (isSecretType(object) ? secretSummary(object)
                                     : QString::fromUtf8(message.document.toJson()));
        return;
    }

    const DriverMessage driverMessage = DriverMessage::fromJson(object);
    const QJsonObject &data = driverMessage.data;
    switch (driverMessage.type) {
    case OpenShift: {
        LOG_DEBUG(Log::kConnector) << " Shift opened event received.";
        QMutexLocker locker(&devicesMutex);
        // The cached state changes before the event goes out, so that receivers do not act on the
        // old one.
        setCurrentShiftState(dkkt_tspiot::OPENED);
        emit eventReceived(OpenShift, QJsonObject());
        // This event has no message of its own; the connector raises it after each opened shift,
        // behind OpenShift.
        emit eventReceived(PermissionRequests, QJsonObject());
        LOG_DEBUG(Log::kConnector) << " Shift opened event received. end";
        break;
    }
    case CloseShift: {
        LOG_DEBUG(Log::kConnector) << " Shift closed event received.";
        QMutexLocker locker(&devicesMutex);
        setCurrentShiftState(dkkt_tspiot::CLOSED);
        emit eventReceived(CloseShift, QJsonObject());
        break;
    }
    case CheckCodeMarkInFn:
        LOG_DEBUG(Log::kConnector) << " CheckCodeMarkInFn received.";
        emit eventReceived(CheckCodeMarkInFn, data);
        break;
    case CheckCodeMarkInOism:
        LOG_DEBUG(Log::kConnector) << " CheckCodeMarkInOism received.";
        emit eventReceived(CheckCodeMarkInOism, data);
        break;
    case CloseReceiptWithKm:
        LOG_DEBUG(Log::kConnector) << " CloseReceiptWithKm received.";
        emit eventReceived(CloseReceiptWithKm, data);
        break;
    case CashierChange:
        LOG_DEBUG(Log::kConnector) << " Cashier change received.";
        emit eventReceived(CashierChange, data);
        break;
    case SetSubscribe:
        LOG_DEBUG(Log::kConnector) << " Set subscription received.";
        emit eventReceived(SetSubscribe, data);
        break;
    case IsmNoticeData:
        // The notices stream has no other source.
        LOG_DEBUG(Log::kConnector) << " IsmNoticeData received.";
        emit eventReceived(IsmNoticeData, data);
        break;
    // Only errors outside an exchange come this way. During one, an error counts as the answer and
    // is reported through the result of the operation.
    case ErrorType:
        LOG_WARNING(Log::kConnector)
            << " Error received: code=" << data.value(QStringLiteral("errorCode")).toInt(0)
            << ", message=" << textOf(data, QStringLiteral("errorMessage"));
        emit eventReceived(ErrorType, data);
        break;
    default:
        LOG_ERROR(Log::kConnector)
            << " Unknown or unhandled message type:" << static_cast<int>(driverMessage.type);
        break;
    }
}

// Callers hold devicesMutex.
void MeroDriverConnector::setCurrentShiftState(dkkt_tspiot::ShiftState state)
{
    // The shift state goes to the register whose serial is current. If the list does not contain
    // it, nothing changes here, and the state comes with the next device list.
    for (EcrInfo &device : devices) {
        std::string serial;
        {
            // serialMutex is taken inside devicesMutex. Code that needs both has to keep this
            // order, or two threads could block each other.
            QMutexLocker locker(&serialMutex);
            serial = currentSerial;
        }
        if (device.ecr_serial() == serial) {
            device.set_shift_state(state);
            return;
        }
    }
}

void MeroDriverConnector::setImcPermission(const ImcPermission permission)
{
    LOG_DEBUG(Log::kConnector) << "setImcPermission "
                               << (permission.success() ? " true" : " false");
    // Every decision is forwarded: a refusal matters to the driver as much as a grant.
    lastPermission = permission;

    // The decision is stored by now, so it is kept even if the driver cannot be told. No
    // connection is opened for it and no answer awaited.
    QMutexLocker locker(&socketMutex);
    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState) {
        LOG_ERROR(Log::kConnector) << " sendSubscribe failed";
        return;
    }
    const DriverMessage request(
        SetPermission, {{QStringLiteral("isPermission"), permission.success()},
                        {QStringLiteral("reason"), QString::fromStdString(permission.reason())}});
    if (!soketWrite(QJsonDocument(request.toJson())))
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
}

// Has the driver encrypt the text and writes the result to out, which stays untouched on failure.
// An empty text is refused before anything is sent. Without a connection the result is false;
// reconnecting is left to the poll and to the other callers of ensureSocketConnection.
bool MeroDriverConnector::encryptData(const EncryptedData request, QString &out)
{
    const QString plain = QString::fromStdString(request.data());
    if (plain.isEmpty()) {
        LOG_ERROR(Log::kConnector) << " encryptData failed: empty input";
        return false;
    }

    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    bool ok = false;
    if (meroDriverSocket->state() == QAbstractSocket::ConnectedState) {
        // The type inside the data is the protocol type of the request, not to be confused with
        // the message type that DriverMessage carries itself.
        const DriverMessage message(
            EncryptData, {{QStringLiteral("data"), plain},
                          {QStringLiteral("type"), static_cast<int>(request.protocol_type())}});
        Incoming answer;
        switch (exchange(message, kLongAnswerTimeoutMs, answer)) {
        case ExchangeStatus::WriteFailed:
            LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
            return false;
        case ExchangeStatus::NoAnswer:
            LOG_WARNING(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();
            break;
        case ExchangeStatus::Answered:
            ok = applyAnswer(answer);
            if (ok)
                out = encryptResult;
            break;
        }
    }
    LOG_DEBUG(Log::kConnector) << " encryptData " << (ok ? "success" : "failed");
    return ok;
}

// Works like encryptData, except that an empty text is sent too, and that a failed write and a
// missing answer are reported in the same way.
bool MeroDriverConnector::decryptData(const EncryptedData request, QString &out)
{
    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    bool ok = false;
    if (meroDriverSocket->state() == QAbstractSocket::ConnectedState) {
        const DriverMessage message(
            DecryptData, {{QStringLiteral("data"), QString::fromStdString(request.data())}});
        Incoming answer;
        if (exchange(message, kLongAnswerTimeoutMs, answer) == ExchangeStatus::Answered) {
            ok = applyAnswer(answer);
            if (ok) {
                // The extra data is joined to the result only for this protocol type and only when
                // it is not empty. In the other cases the driver's text is returned unchanged.
                if (request.protocol_type() == dkkt_tspiot::TRUSTED && request.has_extra_data() &&
                    !request.extra_data().empty())
                    out = concatenateBase64(decryptResult,
                                            QString::fromStdString(request.extra_data()));
                else
                    out = decryptResult;
            }
        } else {
            LOG_ERROR(Log::kConnector)
                << " error write/read answer:" << meroDriverSocket->errorString();
        }
    }
    LOG_ERROR(Log::kConnector) << " decryptData " << (ok ? "success" : "failed");
    return ok;
}

// Joins the contents of two Base64 texts, not the texts themselves, since padding in the middle
// would make the result invalid. "QQ==" and "Qg==" hold the bytes A and B and give "QUI=", the
// encoding of AB.
QString concatenateBase64(const QString &first, const QString &second)
{
    // fromBase64 skips characters outside the alphabet by default, so the checks below notice only
    // a text from which no byte at all could be read. Such a part is logged and counts as empty,
    // and the result then holds just the other part.
    const QByteArray firstBytes = QByteArray::fromBase64(first.toUtf8());
    const QByteArray secondBytes = QByteArray::fromBase64(second.toUtf8());
    // These texts come out of decryption: the log names their size, not their content.
    if (firstBytes.isEmpty() && !first.isEmpty())
        LOG_ERROR(Log::kConnector)
            << "Invalid Base64 string:" << QStringLiteral("(%1 characters)").arg(first.size());
    if (secondBytes.isEmpty() && !second.isEmpty())
        LOG_ERROR(Log::kConnector)
            << "Invalid Base64 string:" << QStringLiteral("(%1 characters)").arg(second.size());
    return QString::fromLatin1((firstBytes + secondBytes).toBase64());
}
