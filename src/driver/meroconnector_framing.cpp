// The connector's framing of the incoming byte stream into messages, and what the logs may show
// of each message.
#include "meroconnector.h"

#include "drivertext.h"
#include "logcategories.h"
#include "logger.h"
#include "logpass.h"
#include "stagestamps.h"

#include <QTcpSocket>

using DriverText::isSecretType;
using DriverText::secretSummary;

namespace {

// Messages handled between two commits of the intake's log records: enough to write a burst's
// records in a few large writes, few enough that its first events reach the terminals while
// the rest is still being handled.
constexpr int kMessagesPerLogCommit = 64;

} // namespace

void MeroDriverConnector::readSocketIntoBuffer()
{
    if (meroDriverSocket->bytesAvailable() > 0)
        framer.append(meroDriverSocket->readAll());
}

bool MeroDriverConnector::nextMessage(Incoming &message)
{
    QByteArray bytes;
    if (!framer.next(bytes))
        return false;
    message = parseIncoming(std::move(bytes));
    return true;
}

void MeroDriverConnector::resetFraming()
{
    framer.reset();
}

void MeroDriverConnector::queueBufferedMessages()
{
    readSocketIntoBuffer();
    Incoming message;
    while (nextMessage(message)) {
        if (!takeLateAnswer(message))
            pendingIntake.push_back(std::move(message));
    }
}

void MeroDriverConnector::deliverIntake(bool readSocket)
{
    // The records of the messages handled go to their files in groups, each before the
    // group's events are written to the terminals' streams.
    if (pendingIntake.empty() && !readSocket)
        return;
    LogPass pass;
    int handled = 0;
    for (;;) {
        if (handled == kMessagesPerLogCommit) {
            LogPass::commit();
            handled = 0;
        }
        Incoming message;
        if (!pendingIntake.empty()) {
            message = std::move(pendingIntake.front());
            pendingIntake.pop_front();
        } else {
            if (!readSocket)
                return;
            readSocketIntoBuffer();
            if (!nextMessage(message))
                return;
            // A refusal that proves to have been an event waits in pendingIntake.
            if (takeLateAnswer(message))
                continue;
        }
        ++handled;
        StageStamps::mark(StageStamps::EventParsed);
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
    if (message.error.error == QJsonParseError::IllegalUTF8String) {
        // A name or a text in a legacy 8-bit code page: the message is read as UTF-8 text with
        // the invalid sequences replaced, rather than lost.
        LOG_WARNING(Log::kConnector)
            << " Message is not valid UTF-8; invalid bytes replaced, bytes:" << bytes.size();
        bytes = QString::fromUtf8(bytes).toUtf8();
        message.document = QJsonDocument::fromJson(bytes, &message.error);
    }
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
    if (message.document.isObject() && (message.secret || isSecretType(message.document.object())))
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
