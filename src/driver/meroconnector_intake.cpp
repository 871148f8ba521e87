// The connector's subscription set and the intake of the driver's own messages.
#include "meroconnector.h"

#include "drivertext.h"
#include "logcategories.h"
#include "logger.h"

#include <QMutexLocker>
#include <QTcpSocket>

using DriverText::isSecretType;
using DriverText::secretSummary;
using DriverText::textOf;

// Records the wanted state in subscriptions first and contacts the driver only when the flag
// really changed, so setting true twice in a row sends one request. A type for which flagFor gives
// no flag is logged and changes nothing.
void MeroDriverConnector::setSubscribe(MessageType key, const bool val)
{
    bool *flag = subscriptions.flagFor(key);
    if (!flag) {
        LOG_ERROR(Log::kConnector) << "subscribe WRONG: " << static_cast<int>(key);
        return;
    }
    // The old value has to be read before the write through the pointer, as both checks below
    // compare against it. The new value is stored even when nothing is sent, so the next request
    // that goes out carries it.
    const bool previous = *flag;
    *flag = val;
    if (previous != val && *stopping) {
        // The streams close after the link: the driver drops the whole set with the connection.
        LOG_DEBUG(Log::kConnector)
            << "subscribe not sent, the link is stopping: " << static_cast<int>(key);
        return;
    }
    if (previous != val)
        sendSubscribe();
    else
        LOG_DEBUG(Log::kConnector) << "subscribe not change: " << static_cast<int>(key);
}

// Takes socketMutex itself and holds it from the state check through the write. Without a
// connection nothing is queued or retried here; the flags simply stay in subscriptions for a later
// call.
void MeroDriverConnector::sendSubscribe()
{
    LOG_ERROR(Log::kConnector) << " sendSubscribe";
    QMutexLocker locker(&socketMutex);
    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState) {
        LOG_ERROR(Log::kConnector) << " sendSubscribe failed";
        return;
    }
    writeSubscriptions();
}

// Sends the whole set rather than the one flag that changed. It takes no lock of its own;
// sendSubscribe calls it with socketMutex held.
void MeroDriverConnector::writeSubscriptions()
{
    const DriverMessage request(SetSubscribe, subscriptions.toJson());
    if (!soketWrite(QJsonDocument(request.toJson())))
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
    else
        meroDriverSocket->flush();
}

// Runs text through the same parsing and dispatch as socket messages, but skips the framer and the
// late-answer check. parseIncoming still cuts it at the first zero byte.
void MeroDriverConnector::parseMerodriverMessage(const QString &text)
{
    processMessage(parseIncoming(text.toUtf8()));
}

// Each check guards the next step: the bytes must parse, then be an object, then pass isValid,
// before fromJson and the dispatch by type. A message that fails is logged and dropped without an
// event.
void MeroDriverConnector::processMessage(const Incoming &message)
{
    LOG_DEBUG(Log::kConnector) << quotedLoggableText(message);

    if (message.error.error != QJsonParseError::NoError) {
        LOG_ERROR(Log::kConnector) << " JSON parse error:" << message.error.errorString();
        return;
    }
    // Valid JSON can still be an array: [1,2] parses without error and stops here.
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
    // Refers into driverMessage, so it must not be used beyond that object's lifetime.
    const QJsonObject &data = driverMessage.data;
    switch (driverMessage.type) {
    case OpenShift: {
        LOG_DEBUG(Log::kConnector) << " Shift opened event received.";
        {
            // The inner block releases the lock before the emits, and the state is already set
            // when receivers run.
            QMutexLocker locker(&devicesMutex);
            setCurrentShiftState(dkkt_tspiot::OPENED);
        }
        // Emitted without the lock: a receiver may read the register list.
        emit eventReceived(OpenShift, QJsonObject());
        // An opened shift raises two events, in this order and both with an empty object; the
        // message's own data is not passed on.
        emit eventReceived(PermissionRequests, QJsonObject());
        LOG_DEBUG(Log::kConnector) << " Shift opened event received. end";
        break;
    }
    case CloseShift: {
        LOG_DEBUG(Log::kConnector) << " Shift closed event received.";
        {
            QMutexLocker locker(&devicesMutex);
            setCurrentShiftState(dkkt_tspiot::CLOSED);
        }
        emit eventReceived(CloseShift, QJsonObject());
        break;
    }
    // From here on the cases change no connector state and hand data to the receivers as it came.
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
    case ErrorType:
        // A missing or non-numeric errorCode is logged as 0, while receivers still get the data
        // unaltered.
        LOG_WARNING(Log::kConnector)
            << " Error received: code=" << data.value(QStringLiteral("errorCode")).toInt(0)
            << ", message=" << textOf(data, QStringLiteral("errorMessage"));
        emit eventReceived(ErrorType, data);
        break;
    // A type without a case above ends here even if the message is valid: it is logged and no
    // event is emitted.
    default:
        LOG_ERROR(Log::kConnector)
            << " Unknown or unhandled message type:" << static_cast<int>(driverMessage.type);
        break;
    }
}

// Callers hold devicesMutex.
void MeroDriverConnector::setCurrentShiftState(dkkt_tspiot::ShiftState state)
{
    for (EcrInfo &device : devices) {
        std::string serial;
        {
            QMutexLocker locker(&serialMutex);
            serial = currentSerial;
        }
        if (device.ecr_serial() == serial) {
            device.set_shift_state(state);
            return;
        }
    }
}
