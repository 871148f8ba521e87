// The connector's requests to the driver: the register list and details, the current register,
// permission decisions, encryption and decryption.
#include "meroconnector.h"

#include "drivertext.h"
#include "intakehold.h"
#include "logcategories.h"
#include "logger.h"
#include "stagestamps.h"

#include <QJsonValue>
#include <QMutexLocker>
#include <QTcpSocket>

#include <algorithm>

using DriverText::secretSummary;
using DriverText::stdText;

namespace {

// The error code of a ConnectPrinter answer: a number, or a number written as text; absent or
// null is no error.
int connectErrorCode(const QJsonObject &data)
{
    const QJsonValue code = data.value(QStringLiteral("errorCode"));
    // A code written as text is trimmed first: " 13 " gives 13, blank text gives 0, and text that
    // is no whole number, such as "abc", gives -1, so an unreadable code still counts as an error.
    if (code.isString()) {
        bool ok = false;
        const int number = code.toString().trimmed().toInt(&ok);
        return ok ? number : (code.toString().trimmed().isEmpty() ? 0 : -1);
    }
    // toInt() falls back to 0 for a number that is not whole, which would read as success. A code
    // of 0.5 is therefore turned into -1, while 5 stays 5 and 0 stays 0.
    if (code.isDouble())
        return code.toDouble() == 0 ? 0 : (code.toInt() != 0 ? code.toInt() : -1);
    // A value of another kind, such as true or an object, cannot be read as a code and counts as
    // an error.
    return code.isNull() || code.isUndefined() ? 0 : -1;
}

} // namespace

// Fetches the list in one exchange; applyAnswer stores it in devices and the return value is a
// copy of that. When connecting, writing or waiting fails, the stored list is emptied too, so
// getDevicesSafe does not go on offering registers the driver no longer confirms.
QVector<EcrInfo> MeroDriverConnector::readDeviceList()
{
    LOG_INFO(Log::kConnector) << "read device list";
    // Declared before the mutex locker, so it is destroyed after it: messages queued during the
    // exchange are delivered once socketMutex is free. Swapping the two would run the intake under
    // the lock. When pollLoop is the caller, its own hold is the outer one and the delivery waits
    // for that.
    const IntakeHold hold(this);

    if (!ensureSocketConnection()) {
        LOG_ERROR(Log::kConnector) << "Failed to establish socket connection";
        clearDevices();
        return {};
    }

    const DriverMessage request(GetKktInfoList, QJsonObject());
    // Taken only now because ensureSocketConnection locks the same mutex itself, and a QMutex
    // locked twice by one thread deadlocks.
    QMutexLocker locker(&socketMutex);

    // The lock was free for a moment after the connection was made, so the state is checked again
    // under it.
    if (meroDriverSocket->state() != QAbstractSocket::ConnectedState) {
        LOG_ERROR(Log::kConnector)
            << "Socket is not connected. State:" << static_cast<int>(meroDriverSocket->state());
        clearDevices();
        return {};
    }
    LOG_DEBUG(Log::kConnector) << "Socket is connected, proceeding with request";

    Incoming answer;
    switch (exchange(request, timeouts.longAnswerMs, answer)) {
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
    const bool applied = applyAnswer(answer);
    StageStamps::mark(StageStamps::AnswerApplied);
    // Here this means an error message came as the answer. The caller gets an empty list, but the
    // stored one stays unless applyAnswer cleared it for the error's code.
    if (!applied)
        return {};
    return getDevicesSafe();
}

// Asks the driver about the current register and hands out lastKktInfo, which applyAnswer fills.
// info is written on the success path alone, after the last check that can fail.
bool MeroDriverConnector::getKktInfo(EcrInfo &info, QString *failure)
{
    LOG_INFO(Log::kConnector) << " printer: " << QString::fromStdString(getCurrentSerialSafe());
    const IntakeHold hold(this);

    sendSubscribe();

    QMutexLocker locker(&socketMutex);
    // Shared exit of the failing paths: logs the reason, passes it on if the caller gave a place
    // for it, and returns false so that a path can end with "return fail(...)".
    const auto fail = [&](const QString &why) {
        LOG_ERROR(Log::kConnector) << " filed:" << why;
        if (failure)
            *failure = why;
        return false;
    };
    // connectLocked rather than ensureSocketConnection, because socketMutex is already held here.
    if (!connectLocked())
        return fail(QStringLiteral("The driver is not reachable"));
    // Read after connecting: a new connection may have had to give up the selection.
    const std::string serial = getCurrentSerialSafe();
    const DriverMessage request(GetKktInfo,
                                {{QStringLiteral("plant_number"), QString::fromStdString(serial)}});

    Incoming answer;
    switch (exchange(request, timeouts.shortAnswerMs, answer)) {
    case ExchangeStatus::WriteFailed:
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
        return fail(QStringLiteral("The request could not be written to the driver"));
    case ExchangeStatus::NoAnswer:
        LOG_WARNING(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();
        return fail(QStringLiteral("The driver did not answer"));
    case ExchangeStatus::Answered:
        break;
    }
    // Handled apart from other failures so that the driver's own words reach the caller.
    // applyAnswer returns false for an error; it is called for what it does besides, logging the
    // error and emptying the register list when the code asks for that.
    if (isError(answer)) {
        applyAnswer(answer);
        const QJsonObject data = answer.document.object().value(QStringLiteral("data")).toObject();
        // A code of 7 with the message "Busy" gives "The driver refused: 7 Busy". Without either
        // field the text is "The driver refused: 0", the trailing space trimmed off.
        return fail(QStringLiteral("The driver refused: %1 %2")
                        .arg(data.value(QStringLiteral("errorCode")).toInt(0))
                        .arg(data.value(QStringLiteral("errorMessage")).toString())
                        .trimmed());
    }
    // Errors have been dealt with above, so false now means an answer of the right type without
    // kkt_info.
    if (!applyAnswer(answer))
        return fail(QStringLiteral("The driver's answer holds no register details"));
    info = lastKktInfo;
    LOG_INFO(Log::kConnector) << " success";
    return true;
}

// Selects a register in one exchange and judges the result by what applyAnswer left in
// currentSerial, not by the arrival of an answer alone.
bool MeroDriverConnector::connectToEcr(const std::string &serial, QString *failure)
{
    const QString serialText = QString::fromStdString(serial);
    LOG_DEBUG(Log::kServer) << serialText;
    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    // The selection is the connection's: with the link down there is none to claim.
    if (!connectLocked()) {
        LOG_ERROR(Log::kConnector) << " The driver is not reachable";
        return false;
    }
    // Compared only after connectLocked: a new connection selects the old register again or clears
    // currentSerial, so a match here holds for the connection in use.
    if (getCurrentSerialSafe() == serial) {
        LOG_DEBUG(Log::kServer) << serialText << " уже подключен";
        return true;
    }

    const DriverMessage request(ConnectPrinter, {{QStringLiteral("ecr_serial"), serialText}});
    Incoming answer;
    const ExchangeStatus status = exchange(request, timeouts.shortAnswerMs, answer);
    if (status == ExchangeStatus::WriteFailed) {
        LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
        return false;
    }

    // The probe only asks whether the driver answers at all; its answer is not applied.
    if (serial == "createSocket")
        return status == ExchangeStatus::Answered;

    bool ok = false;
    if (status == ExchangeStatus::Answered) {
        // The selection follows the driver's answer, whatever it says; the connect succeeded
        // only when the answer carries no error and names the register asked for.
        ok = applyAnswer(answer) && getCurrentSerialSafe() == serial;
        // exchange accepts only valid message objects as answers, so the document can be converted
        // here without checking it again.
        const DriverMessage message =
            ok ? DriverMessage() : DriverMessage::fromJson(answer.document.object());
        // Only a refusal in the request's own type explains itself here. An answer of type
        // ErrorType skips this block and leaves failure untouched.
        if (message.type == ConnectPrinter) {
            const QString why = DriverText::textOf(message.data, QStringLiteral("errorMessage"));
            const QString now = QString::fromStdString(getCurrentSerialSafe());
            LOG_ERROR(Log::kConnector)
                << " Connect refused in the answer: code=" << connectErrorCode(message.data)
                << ", message=" << why << ", register now:" << now;
            // With no message from the driver, the reason names the register it reported instead:
            // asked for "A" and answered with "B", the caller reads: the driver selected "B".
            if (failure)
                *failure =
                    why.isEmpty() ? QStringLiteral("the driver selected \"%1\"").arg(now) : why;
        }
    } else {
        LOG_ERROR(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();
    }

    LOG_WARNING(Log::kConnector) << (ok ? "succes" : "failed");
    return ok;
}

// Treats the text as if an exchange had returned it, with the same changes to the selection, the
// register list and the stored results, but without using the socket.
bool MeroDriverConnector::parseMerodriverAnswer(const QString &text)
{
    return applyAnswer(parseIncoming(text.toUtf8()));
}

// Chooses the action by the answer's own type, not the request's, and leaves results in members
// for the caller to pick up: currentSerial, devices, lastKktInfo, encryptResult or decryptResult.
// It locks serialMutex or devicesMutex itself, so callers must hold neither. False does not mean
// that nothing changed, as a refused ConnectPrinter shows.
bool MeroDriverConnector::applyAnswer(const Incoming &answer)
{
    LOG_DEBUG(Log::kConnector) << ""
                               << " /dataJson: " << quotedLoggableText(answer);

    bool result = true;
    QString failure;
    const QJsonDocument &document = answer.document;
    // Tested before the null check because a failed parse also leaves a null document, and the
    // parser's reason would be lost.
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
            // The answer carries an error code so that the driver can refuse in its own type.
            result = data.contains(QStringLiteral("errorCode")) &&
                     data.contains(QStringLiteral("errorMessage")) &&
                     data.contains(QStringLiteral("ecr_serial")) && connectErrorCode(data) == 0;
            QMutexLocker locker(&serialMutex);
            // Stored even when result is false: an answer with error code 5 and serial "B" fails,
            // yet "B" becomes the current register. Callers therefore compare the serial as well
            // as the result.
            currentSerial = stdText(data, QStringLiteral("ecr_serial"));
            break;
        }
        case EncryptData:
        case DecryptData: {
            const QJsonValue buffer = data.value(QStringLiteral("buffer"));
            // Without a text buffer the result of an earlier request stays in the member, so
            // callers may copy it only after true. An empty text counts as a success.
            result = buffer.isString();
            if (result)
                (message.type == EncryptData ? encryptResult : decryptResult) = buffer.toString();
            break;
        }
        case GetKktInfo: {
            LOG_ERROR(Log::kConnector) << "GetKktInfo: ";
            if (!data.contains(QStringLiteral("kkt_info"))) {
                LOG_ERROR(Log::kConnector) << "Invalid answer.data.kkt_info (not contains)";
                // Nothing to apply; the details of before are not this answer's.
                failure = QStringLiteral("no kkt_info");
                result = false;
                break;
            }
            lastKktInfo = parseEcrInfoFromJson(data.value(QStringLiteral("kkt_info")).toObject());
            QMutexLocker locker(&devicesMutex);
            // The serial decides between replacing and adding. With A and B stored, details of B
            // replace the entry in place, and details of C are appended, so a register can enter
            // the list without a new list request.
            const std::string &serial = lastKktInfo.ecr_serial();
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
            // Built before the lock is taken, so readers of devices wait only for the move. If
            // infoArray is not an array, the list stays empty, replaces the stored one, and the
            // answer still counts as applied.
            QVector<EcrInfo> list;
            if (infoArray.isArray())
                list = parseEcrInfoListFromJson(infoArray.toArray());
            else
                LOG_ERROR(Log::kConnector) << "Invalid answer.data.infoArray (not array)";
            QMutexLocker locker(&devicesMutex);
            devices = std::move(list);
            break;
        }
        case ErrorType:
            // The error answer to a cipher request may echo the request's text.
            if (answer.secret)
                LOG_ERROR(Log::kConnector) << " answer fail " << secretSummary(document.object());
            else
                LOG_ERROR(Log::kConnector) << " answer fail " << data;
            // An error is never a success, whatever its code. Code 13 also empties the register
            // list; a missing code falls back to -1 and leaves it alone.
            result = false;
            if (data.contains(QStringLiteral("errorCode")) &&
                data.value(QStringLiteral("errorCode")).toInt(-1) == 13)
                clearDevices();
            break;
        // The requests sent through exchange have their cases above; other types, SetPermission
        // among them, can get here through parseMerodriverAnswer.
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

// Writes and returns without waiting for an answer, so true means that the socket took the bytes,
// not that the driver acted on them.
bool MeroDriverConnector::setImcPermission(const ImcPermission &permission)
{
    LOG_DEBUG(Log::kConnector) << "setImcPermission "
                               << (permission.success() ? " true" : " false");
    // Every decision is forwarded: a refusal matters to the driver as much as a grant. Only the
    // decision itself is kept; its reason can be as large as a request.
    lastPermission.set_success(permission.success());

    // Needed although no answer is awaited: connectLocked may select the register again, and that
    // exchange can queue messages for the intake.
    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);
    if (!connectLocked()) {
        LOG_ERROR(Log::kConnector) << " setImcPermission failed: the driver is not reachable";
        return false;
    }
    const DriverMessage request(
        SetPermission, {{QStringLiteral("isPermission"), permission.success()},
                        {QStringLiteral("reason"), QString::fromStdString(permission.reason())}});
    if (!soketWrite(QJsonDocument(request.toJson()))) {
        LOG_ERROR(Log::kConnector)
            << " setImcPermission failed: write failed:" << meroDriverSocket->errorString();
        return false;
    }
    return true;
}

bool MeroDriverConnector::encryptData(const EncryptedData &request, QString &out)
{
    const QString plain = QString::fromStdString(request.data());
    // Refused before any lock or connection, so an empty text costs no exchange.
    if (plain.isEmpty()) {
        LOG_ERROR(Log::kConnector) << " encryptData failed: empty input";
        return false;
    }

    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    bool ok = false;
    // A failed connection adds no error line here; ok stays false and the closing log line reports
    // it.
    if (connectLocked()) {
        const DriverMessage message(
            EncryptData, {{QStringLiteral("data"), plain},
                          {QStringLiteral("type"), static_cast<int>(request.protocol_type())}});
        Incoming answer;
        switch (exchange(message, timeouts.longAnswerMs, answer)) {
        case ExchangeStatus::WriteFailed:
            LOG_ERROR(Log::kConnector) << " Write failed:" << meroDriverSocket->errorString();
            return false;
        case ExchangeStatus::NoAnswer:
            LOG_WARNING(Log::kConnector) << " timeout answer:" << meroDriverSocket->errorString();
            break;
        case ExchangeStatus::Answered:
            // An error answer makes this false, and out then keeps what the caller had in it.
            ok = applyAnswer(answer);
            if (ok)
                out = encryptResult;
            break;
        }
    }
    LOG_DEBUG(Log::kConnector) << " encryptData " << (ok ? "success" : "failed");
    return ok;
}

// Works as encryptData does, but lets empty input through to the driver and does not send the
// protocol type, which only decides below how the result is put together.
bool MeroDriverConnector::decryptData(const EncryptedData &request, QString &out)
{
    const IntakeHold hold(this);
    QMutexLocker locker(&socketMutex);

    bool ok = false;
    if (connectLocked()) {
        const DriverMessage message(
            DecryptData, {{QStringLiteral("data"), QString::fromStdString(request.data())}});
        Incoming answer;
        if (exchange(message, timeouts.longAnswerMs, answer) == ExchangeStatus::Answered) {
            ok = applyAnswer(answer);
            if (ok) {
                // Extra data is joined on for the TRUSTED type alone, and only when there is some;
                // otherwise the driver's buffer is returned as it came.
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

// The texts are decoded first because padding may end the first one and must not stand in the
// middle. "QUI=" (AB) and "Qw==" (C) give "QUJD" (ABC).
QString concatenateBase64(const QString &first, const QString &second)
{
    // fromBase64 skips characters outside the alphabet by default, so the checks below notice only
    // a text that decodes to nothing. Such a text is logged and adds no bytes; the other one is
    // still returned.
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
