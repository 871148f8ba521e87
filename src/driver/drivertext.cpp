/*
 * Recognises encryption and decryption messages by their numeric type and describes them for the
 * log by kind, error code and text lengths, so that the texts themselves stay out of the line.
 */
#include "drivertext.h"

#include "drivermessage.h"

#include <QJsonValue>

namespace DriverText {

bool isSecretType(const QJsonObject &object)
{
    const QJsonValue type = object.value(QStringLiteral("type"));
    // Compared as doubles, so 9.5 is no match, and neither is the text "9".
    return type.isDouble() && (type.toDouble() == EncryptData || type.toDouble() == DecryptData);
}

QString secretSummary(const QJsonObject &object)
{
    const auto type = static_cast<MessageType>(object.value(QStringLiteral("type")).toInt());
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    // An error answer carries other fields; absent ones count as 0.
    if (type == ErrorType)
        return QStringLiteral("%1 message, errorCode: %2, errorMessage: %3 characters")
            .arg(messageTypeName(type))
            .arg(data.value(QStringLiteral("errorCode")).toInt(0))
            .arg(data.value(QStringLiteral("errorMessage")).toString().size());
    return QStringLiteral("%1 message, data: %2 characters, buffer: %3 characters")
        .arg(messageTypeName(type))
        .arg(data.value(QStringLiteral("data")).toString().size())
        .arg(data.value(QStringLiteral("buffer")).toString().size());
}

} // namespace DriverText
