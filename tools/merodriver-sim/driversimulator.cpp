/*
 * Plays a register driver on a localhost TCP port, serving one client at a time with messages that
 * end in line feeds. Bytes gather in a buffer, complete lines are parsed, and handleMessage picks
 * a reply, which answer() drops, holds, delays or passes on to writeAnswer. Refusals and the
 * connect error are consulted before a normal reply is built. Requests are stored under a mutex
 * for threads waiting in waitForReceived, and that happens before the reply's bytes are written.
 * Dropping a client clears its buffer and subscriptions, while the selected register stays until a
 * restart, a failed selection or a new register list.
 */
#include "driversimulator.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {

// A client that never sends a line feed must not grow our buffer without end.
constexpr int kMaxLineBytes = 16 * 1024 * 1024;
// Invalid lines are echoed to the log only up to this length.
constexpr int kLoggedLineBytes = 200;

// Compact JSON contains no line breaks, so a message stays on one log line.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString onOff(const QJsonObject &object, const char *key)
{
    // An absent flag is told apart from a false one, so the log shows an incomplete subscription.
    // A value that is not a boolean, such as 1, reads as "off".
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return QStringLiteral("missing");
    return value.toBool() ? QStringLiteral("on") : QStringLiteral("off");
}

// What a log line may say about a message: the plain text of cipher requests stays out.
QString describe(const DriverMessage &message)
{
    // Sizes stand in for the text here. A field the message lacks counts as 0 chars, because
    // toString() on a missing value gives an empty string.
    if (message.type == EncryptData || message.type == DecryptData) {
        return QStringLiteral("%1 (data: %2 chars, buffer: %3 chars)")
            .arg(messageTypeName(message.type))
            .arg(message.data.value(QStringLiteral("data")).toString().size())
            .arg(message.data.value(QStringLiteral("buffer")).toString().size());
    }
    // Both strings go into one arg() call, so a "%1" inside the JSON is not taken for a
    // placeholder, as it would be with chained calls.
    return QStringLiteral("%1 %2").arg(messageTypeName(message.type), compact(message.data));
}

DriverMessage error(int code, const QString &text)
{
    return DriverMessage(
        ErrorType,
        QJsonObject{{QStringLiteral("errorCode"), code}, {QStringLiteral("errorMessage"), text}},
        DriverSimulator::kSender);
}

} // namespace

const QString DriverSimulator::kSender = QStringLiteral("merodriver");

DriverSimulator::DriverSimulator(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_registers(defaultRegisters())
{
    // Queued signals carry their arguments as metatypes; without these registrations
    // messageReceived could not be delivered to a receiver on another thread.
    registerMessageTypeMetaType();
    qRegisterMetaType<DriverMessage>("DriverMessage");
    connect(m_server, &QTcpServer::newConnection, this, &DriverSimulator::onNewConnection);
}

DriverSimulator::~DriverSimulator()
{
    if (m_client) {
        // Disconnecting comes first because abort() emits disconnected, which would otherwise run
        // onClientGone on an object being destroyed.
        m_client->disconnect(this);
        m_client->abort();
    }
}

bool DriverSimulator::listen(quint16 port)
{
    // A pending restart timer would otherwise fire later and move the listener back to the
    // restart's port.
    if (m_relisten)
        m_relisten->stop();
    if (m_server->isListening())
        m_server->close();
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        emit logLine(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                         .arg(port)
                         .arg(m_server->errorString()));
        return false;
    }
    // The server is asked for its port because the argument may be 0; a restart then reuses the
    // number really assigned.
    m_port = m_server->serverPort();
    emit logLine(QStringLiteral("listening on 127.0.0.1:%1").arg(m_port));
    return true;
}

quint16 DriverSimulator::port() const
{
    // Gives 0 during a restart's down time, although m_port still remembers the number.
    return m_server->isListening() ? m_server->serverPort() : 0;
}

void DriverSimulator::setRegisters(const QJsonArray &registers)
{
    m_registers = registers;
    // The selection survives a new list if its serial is still there, at whatever position.
    // Otherwise it is cleared, so no serial without a register remains current.
    if (currentIndex() < 0)
        m_currentSerial.clear();
}

QJsonArray DriverSimulator::registers() const
{
    return m_registers;
}

QString DriverSimulator::currentSerial() const
{
    return m_currentSerial;
}

QJsonObject DriverSimulator::subscriptions() const
{
    return m_subscriptions;
}

void DriverSimulator::setCurrentShiftOpened(bool opened)
{
    int index = currentIndex();
    if (index < 0 && !m_registers.isEmpty())
        index = 0;
    if (index < 0)
        return;
    // Qt's JSON objects are values, so these are copies. The change has to be put back from the
    // inside out: current_state into printer_state, that into the register, and the register into
    // the array. Objects that were absent are created on the way.
    QJsonObject kkt = m_registers.at(index).toObject();
    QJsonObject printer = kkt.value(QStringLiteral("printer_state")).toObject();
    QJsonObject current = printer.value(QStringLiteral("current_state")).toObject();
    current.insert(QStringLiteral("shift_opened"), opened);
    // Cleared on opening and closing alike: a shift just opened is not over 24 hours old, and a
    // closed one has no age.
    current.insert(QStringLiteral("shift_more24h"), false);
    printer.insert(QStringLiteral("current_state"), current);
    kkt.insert(QStringLiteral("printer_state"), printer);
    m_registers.replace(index, kkt);
}

void DriverSimulator::setAnswersEnabled(bool enabled)
{
    m_answersEnabled = enabled;
}

void DriverSimulator::setAnswerDelay(int ms)
{
    // Negative delays become 0, which makes answer() write within the request's own handling,
    // without a timer.
    m_answerDelay = qMax(0, ms);
}

void DriverSimulator::setAnswersHeld(bool held)
{
    // Changes just the flag. Answers held so far stay in m_held until releaseHeldAnswers, so after
    // switching this off a new request can be answered ahead of them.
    m_answersHeld = held;
    emit logLine(held ? QStringLiteral("holding answers") : QStringLiteral("answering again"));
}

void DriverSimulator::releaseHeldAnswers()
{
    // The list is emptied before anything is written, since the hook run by writeAnswer may hold
    // or release answers itself. Writing goes past answer(), so releasing works while holding is
    // still on, and the delay is not applied.
    const QList<HeldAnswer> held = std::exchange(m_held, {});
    for (const HeldAnswer &answer : held) {
        // The null check matters: with the asker deleted and no client connected, both pointers
        // are null and would compare equal.
        if (answer.asker && answer.asker == m_client)
            writeAnswer(answer.request, answer.reply);
        else
            emit logLine(QStringLiteral("dropped the held answer to %1: its connection has gone")
                             .arg(messageTypeName(answer.request.type)));
    }
}

int DriverSimulator::heldAnswerCount() const
{
    return m_held.size();
}

void DriverSimulator::setRefused(MessageType type, bool refused, int code, const QString &message)
{
    if (refused) {
        // Refusing a type again replaces its earlier code and message.
        m_refused.insert(type, {code, message});
        emit logLine(QStringLiteral("refusing %1 with error %2 \"%3\"")
                         .arg(messageTypeName(type))
                         .arg(code)
                         .arg(message));
    } else if (m_refused.remove(type) > 0) {
        emit logLine(QStringLiteral("answering %1 again").arg(messageTypeName(type)));
    }
}

void DriverSimulator::setConnectError(int code, const QString &message)
{
    // A refusal set for ConnectPrinter through setRefused is looked up first in handleMessage and
    // wins over this error.
    m_connectErrorCode = code;
    m_connectErrorMessage = message;
    if (code != 0)
        emit logLine(
            QStringLiteral("answering ConnectPrinter with error %1 \"%2\"").arg(code).arg(message));
    else
        emit logLine(QStringLiteral("selecting registers again"));
}

void DriverSimulator::restart(int downMs)
{
    const quint16 port = m_port;
    emit logLine(QStringLiteral("restarting"));
    // Closing the server stops listening but leaves an accepted socket open, so the client has to
    // be dropped separately.
    dropClient();
    m_server->close();
    // A driver that starts again has no register selected.
    m_currentSerial.clear();
    if (downMs <= 0) {
        listen(port);
        return;
    }
    if (!m_relisten) {
        m_relisten = new QTimer(this);
        m_relisten->setSingleShot(true);
    }
    // Removes the previous restart's timeout connection. Without this, a second restart would
    // leave two handlers on the timer, and listen() would run twice.
    m_relisten->disconnect(this);
    connect(m_relisten, &QTimer::timeout, this, [this, port] { listen(port); });
    m_relisten->start(downMs);
}

void DriverSimulator::setBeforeAnswerHook(std::function<void(const DriverMessage &)> hook)
{
    m_hook = std::move(hook);
}

void DriverSimulator::sendEvent(MessageType type, const QJsonObject &data)
{
    // The stored subscriptions are not consulted: an event goes out even if the client has its
    // flag off.
    const DriverMessage event(type, data, kSender);
    if (write(event.toWire()))
        emit logLine(QStringLiteral("sent event %1").arg(describe(event)));
    else
        emit logLine(QStringLiteral("not sent: event %1").arg(describe(event)));
}

void DriverSimulator::sendRaw(const QByteArray &bytes)
{
    if (write(bytes))
        emit logLine(QStringLiteral("sent %1 raw bytes").arg(bytes.size()));
    else
        emit logLine(QStringLiteral("not sent: %1 raw bytes").arg(bytes.size()));
}

void DriverSimulator::disconnectClient()
{
    if (!m_client)
        return;
    emit logLine(QStringLiteral("disconnecting the client"));
    dropClient();
}

bool DriverSimulator::hasClient() const
{
    // The pointer alone is not enough, because a socket can be closing before its disconnected
    // signal has cleared m_client.
    return m_client && m_client->state() == QAbstractSocket::ConnectedState;
}

QList<DriverMessage> DriverSimulator::received() const
{
    // The returned copy is made while the lock is held, so the caller can read it freely while
    // more messages arrive.
    QMutexLocker lock(&m_receivedMutex);
    return m_received;
}

void DriverSimulator::clearReceived()
{
    QMutexLocker lock(&m_receivedMutex);
    m_received.clear();
}

bool DriverSimulator::waitForReceived(int count, int timeoutMs) const
{
    // One deadline covers the whole wait, so wakeups for earlier messages do not extend it. The
    // count is the total since the last clearReceived: with 2 messages stored, a count of 3 waits
    // for one more.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_receivedMutex);
    while (m_received.size() < count) {
        // On our own thread nothing would ever arrive while we wait.
        if (QThread::currentThread() == thread())
            return false;
        // The mutex is taken again after a timeout, and a message may have been stored in between,
        // so the size decides the result.
        if (!m_receivedChanged.wait(&m_receivedMutex, deadline))
            return m_received.size() >= count;
    }
    return true;
}

void DriverSimulator::onNewConnection()
{
    // One newConnection signal may stand for several waiting sockets. All are taken in turn and
    // the last one remains the client.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_client) {
            emit logLine(QStringLiteral("a new client replaces the old one"));
            dropClient();
        }
        m_client = socket;
        // Half a line left by an earlier client must not be joined to this one's first bytes.
        m_buffer.clear();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &DriverSimulator::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &DriverSimulator::onClientGone);
        emit logLine(QStringLiteral("client connected from %1:%2")
                         .arg(socket->peerAddress().toString())
                         .arg(socket->peerPort()));
        emit clientConnected();
    }
}

void DriverSimulator::onClientGone()
{
    emit logLine(QStringLiteral("client disconnected"));
    dropClient();
}

void DriverSimulator::dropClient()
{
    QTcpSocket *socket = m_client;
    if (!socket)
        return;
    // Cleared before the signal below, so its receivers find no client, and a nested call returns
    // at once.
    m_client.clear();
    m_buffer.clear();
    // A driver's subscriptions belong to the connection and end with it.
    m_subscriptions = QJsonObject();
    // As abort() emits disconnected, staying connected would bring in onClientGone and log a
    // departure we caused ourselves.
    socket->disconnect(this);
    socket->abort();
    // Deletion is deferred because we may be inside one of this socket's own signals, as when
    // called from onClientGone.
    socket->deleteLater();
    emit clientDisconnected();
}

void DriverSimulator::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    // Data from a socket that has been replaced is ignored, so it cannot mix with the current
    // client's buffer.
    if (!socket || socket != m_client)
        return;
    m_buffer.append(socket->readAll());
    int start = 0;
    // Lines are cut by position, and the buffer is shortened once at the end. With "a\nb\nc", the
    // ends found are 1 and 3, the lines are "a" and "b", start finishes at 4, and "c" stays for
    // the next read.
    for (int end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', start)) {
        const QByteArray line = m_buffer.mid(start, end - start);
        start = end + 1;
        handleLine(line);
        // A handler may have dropped the client, and the buffer with it.
        if (socket != m_client)
            return;
    }
    m_buffer.remove(0, start);
    // Complete lines are already gone, so the limit applies to the unfinished tail alone. The rest
    // of a dropped line is later read as a line of its own.
    if (m_buffer.size() > kMaxLineBytes) {
        emit logLine(QStringLiteral("dropped %1 bytes without a line feed").arg(m_buffer.size()));
        m_buffer.clear();
    }
}

void DriverSimulator::handleLine(const QByteArray &line)
{
    // Trimming also removes a carriage return, so lines ending in \r\n are accepted; blank lines
    // are skipped without a log entry.
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject() ||
        !DriverMessage::isValid(document.object())) {
        // Valid JSON of the wrong shape, such as an array, has no parse error to report and gets
        // the general reason.
        const QString reason = parseError.error != QJsonParseError::NoError
                                   ? parseError.errorString()
                                   : QStringLiteral("not a driver message");
        emit logLine(QStringLiteral("ignored an invalid line (%1): %2")
                         .arg(reason, QString::fromUtf8(trimmed.left(kLoggedLineBytes))));
        return;
    }
    handleMessage(DriverMessage::fromJson(document.object()));
}

void DriverSimulator::handleMessage(const DriverMessage &message)
{
    emit logLine(QStringLiteral("received %1").arg(describe(message)));
    // Points at the caller's object, so it is valid just for this call. Every path below ends in
    // handled(), which resets it through keepReceived.
    m_handling = &message;
    const QJsonObject &data = message.data;
    // Checked before the switch so that a refused request has no effect: a refused SetSubscribe,
    // for instance, leaves the stored subscriptions as they were.
    const auto refusal = m_refused.constFind(message.type);
    if (refusal != m_refused.constEnd()) {
        answer(message, error(refusal->code, refusal->message));
        handled(message);
        return;
    }
    switch (message.type) {
    case ConnectPrinter: {
        const QString serial = data.value(QStringLiteral("ecr_serial")).toString();
        if (m_connectErrorCode != 0) {
            // Refused in the answer's own type: nothing is selected.
            m_currentSerial.clear();
            answer(message, DriverMessage(
                                ConnectPrinter,
                                QJsonObject{{QStringLiteral("errorCode"), m_connectErrorCode},
                                            {QStringLiteral("errorMessage"), m_connectErrorMessage},
                                            {QStringLiteral("ecr_serial"), QString()}},
                                kSender));
            break;
        }
        bool known = false;
        for (const QJsonValue &value : qAsConst(m_registers))
            known = known || value.toObject().value(QStringLiteral("plant_number")) == serial;
        if (known) {
            m_currentSerial = serial;
            emit logLine(QStringLiteral("current register is now %1").arg(serial));
            answer(message, DriverMessage(ConnectPrinter,
                                          QJsonObject{{QStringLiteral("errorCode"), 0},
                                                      {QStringLiteral("errorMessage"), QString()},
                                                      {QStringLiteral("ecr_serial"), serial}},
                                          kSender));
        } else {
            // Unlike the connect error above, an unknown serial keeps the earlier selection.
            answer(message, error(2, QStringLiteral("Unknown register %1").arg(serial)));
        }
        break;
    }
    case GetKktInfo: {
        // With nothing selected the first register is described but not made current. Error 2 is
        // left for an empty list.
        int index = currentIndex();
        if (index < 0 && !m_registers.isEmpty())
            index = 0;
        if (index < 0) {
            answer(message, error(2, QStringLiteral("No register")));
            break;
        }
        answer(message,
               DriverMessage(GetKktInfo,
                             QJsonObject{{QStringLiteral("kkt_info"), m_registers.at(index)}},
                             kSender));
        break;
    }
    // Does not depend on the selection; an empty list is answered with an empty array, not an
    // error.
    case GetKktInfoList:
        answer(message,
               DriverMessage(GetKktInfoList,
                             QJsonObject{{QStringLiteral("infoArray"), m_registers}}, kSender));
        break;
    case EncryptData:
        answer(message,
               DriverMessage(EncryptData,
                             QJsonObject{{QStringLiteral("buffer"),
                                          encrypt(data.value(QStringLiteral("data")).toString())}},
                             kSender));
        break;
    case DecryptData: {
        bool ok = false;
        const QString plain = decrypt(data.value(QStringLiteral("data")).toString(), &ok);
        if (ok)
            answer(message, DriverMessage(DecryptData,
                                          QJsonObject{{QStringLiteral("buffer"), plain}}, kSender));
        else
            answer(message, error(3, QStringLiteral("Cannot decrypt the data")));
        break;
    }
    case SetSubscribe: {
        // The new set replaces the old one whole, so a flag left out is gone rather than kept. The
        // client gets no reply to this message.
        m_subscriptions = data;
        QStringList flags;
        for (MessageType type :
             {ErrorType, OpenShift, CloseShift, PermissionRequests, CheckCodeMarkInFn,
              CheckCodeMarkInOism, CloseReceiptWithKm, CashierChange, IsmNoticeData}) {
            const char *key = SubscriptionFlags::keyFor(type);
            flags << QStringLiteral("%1=%2").arg(QLatin1String(key), onOff(data, key));
        }
        emit logLine(QStringLiteral("subscriptions: %1").arg(flags.join(QLatin1Char(' '))));
        break;
    }
    // This and the cases below send nothing back, but the message is still stored and signalled by
    // handled().
    case SetPermission:
        emit logLine(QStringLiteral("permission decision: %1, reason: \"%2\"")
                         .arg(data.value(QStringLiteral("isPermission")).toBool()
                                  ? QStringLiteral("granted")
                                  : QStringLiteral("refused"),
                              data.value(QStringLiteral("reason")).toString()));
        break;
    case UnknownMessageType:
        emit logLine(QStringLiteral("greeting for register \"%1\"")
                         .arg(data.value(QStringLiteral("plant_number")).toString()));
        break;
    default:
        emit logLine(QStringLiteral("no answer to type %1").arg(static_cast<int>(message.type)));
        break;
    }
    handled(message);
}

void DriverSimulator::handled(const DriverMessage &message)
{
    // Does nothing if writeAnswer has already stored the request. It matters for messages without
    // a reply and for answers that are off, held or delayed.
    keepReceived();
    emit messageReceived(message);
}

void DriverSimulator::keepReceived()
{
    if (!m_handling)
        return;
    QMutexLocker lock(&m_receivedMutex);
    m_received.append(*m_handling);
    // Resetting the pointer is what keeps a request from being stored twice when both writeAnswer
    // and handled() come here.
    m_handling = nullptr;
    m_receivedChanged.wakeAll();
}

void DriverSimulator::answer(const DriverMessage &request, const DriverMessage &reply)
{
    // Off takes precedence over held, and held over delayed. The switches are read when the
    // request comes in, so a delayed answer already scheduled still goes out if answers are then
    // turned off.
    if (!m_answersEnabled) {
        emit logLine(QStringLiteral("answers are off: %1 stays unanswered")
                         .arg(messageTypeName(request.type)));
        return;
    }
    if (m_answersHeld) {
        m_held.append({m_client, request, reply});
        emit logLine(QStringLiteral("holding the answer to %1").arg(messageTypeName(request.type)));
        return;
    }
    if (m_answerDelay <= 0) {
        writeAnswer(request, reply);
        return;
    }
    // The answer belongs to the connection that asked; a client that left gets nothing.
    QPointer<QTcpSocket> asker = m_client;
    QTimer::singleShot(m_answerDelay, this, [this, asker, request, reply] {
        if (asker && asker == m_client)
            writeAnswer(request, reply);
    });
}

void DriverSimulator::writeAnswer(const DriverMessage &request, const DriverMessage &reply)
{
    // The hook comes before the write, so an event it sends reaches the client ahead of the
    // answer. If it drops the client, write() fails and the answer is logged as not sent.
    if (m_hook)
        m_hook(request);
    keepReceived();
    if (write(reply.toWire()))
        emit logLine(QStringLiteral("answered %1").arg(describe(reply)));
    else
        emit logLine(QStringLiteral("not sent: answer %1").arg(describe(reply)));
}

bool DriverSimulator::write(const QByteArray &bytes)
{
    if (!hasClient()) {
        emit logLine(QStringLiteral("no client connected"));
        return false;
    }
    const qint64 written = m_client->write(bytes);
    // Hands the bytes to the system now, as far as it will take them, instead of waiting for the
    // event loop.
    m_client->flush();
    // Also catches the -1 that write() returns on failure.
    if (written != bytes.size()) {
        emit logLine(QStringLiteral("write failed: %1").arg(m_client->errorString()));
        return false;
    }
    return true;
}

int DriverSimulator::currentIndex() const
{
    if (m_currentSerial.isEmpty())
        return -1;
    // Searched on each call instead of remembering an index, so a replaced or reordered list
    // cannot leave a stale position. If serials repeat, the first match is used.
    for (int i = 0; i < m_registers.size(); ++i) {
        if (m_registers.at(i).toObject().value(QStringLiteral("plant_number")) == m_currentSerial)
            return i;
    }
    return -1;
}
