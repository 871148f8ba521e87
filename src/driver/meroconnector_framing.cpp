// The connector's framing of the incoming byte stream into messages, and what the logs may show
// of each message.
#include "meroconnector.h"

#include "drivertext.h"
#include "logcategories.h"
#include "logger.h"

#include <QTcpSocket>

#include <algorithm>

using DriverText::isSecretType;
using DriverText::secretSummary;

namespace {

// A line this long is no message of ours; it is dropped so that one runaway sender cannot make
// the receive buffer grow without bound.
constexpr int kMaxLineBytes = 16 * 1024 * 1024;

bool isBlank(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

char lastNonBlank(const QByteArray &bytes)
{
    for (int i = bytes.size() - 1; i >= 0; --i) {
        const char c = bytes.at(i);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return c;
    }
    return 0;
}

} // namespace

void MeroDriverConnector::readSocketIntoBuffer()
{
    if (meroDriverSocket->bytesAvailable() > 0)
        appendReceived(meroDriverSocket->readAll());
}

void MeroDriverConnector::appendReceived(QByteArray chunk)
{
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
        const int end = rxBuffer.indexOf('\n', std::max(rxStart, rxScanned));
        if (end < 0)
            break;
        const int length = end - rxStart;
        QByteArray line;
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
        if (rxStart >= rxBuffer.size()) {
            rxBuffer.clear();
            rxStart = rxScanned = 0;
        }
        if (line.isEmpty() || isBlank(line))
            continue;
        message = parseIncoming(std::move(line));
        return true;
    }

    rxScanned = rxBuffer.size();
    const int rest = rxBuffer.size() - rxStart;
    if (rest <= 0)
        return false;
    if (rest > kMaxLineBytes) {
        LOG_ERROR(Log::kConnector)
            << " Dropped an incoming line longer than 16 MiB, bytes:" << rest;
        rxBuffer.clear();
        rxStart = rxScanned = 0;
        rxDiscarding = true;
        return false;
    }
    if (rxStart > 0) {
        rxBuffer.remove(0, rxStart);
        rxScanned -= rxStart;
        rxStart = 0;
    }
    if (lastNonBlank(rxBuffer) != '}')
        return false;
    Incoming candidate = parseIncoming(rxBuffer);
    if (candidate.error.error != QJsonParseError::NoError || !candidate.document.isObject())
        return false;
    message = std::move(candidate);
    rxBuffer.clear();
    rxScanned = 0;
    return true;
}

void MeroDriverConnector::resetFraming()
{
    rxBuffer.clear();
    rxStart = rxScanned = 0;
    rxDiscarding = false;
}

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
    if (message.quoted.text().isEmpty())
        message.quoted = QuotedText(loggableText(message));
    return message.quoted;
}
