/*
 * Converts driver messages to and from their JSON envelope, and subscription flags to JSON. An
 * outgoing message goes through toJson and then toWire. For an incoming object, isValid tests the
 * envelope and fromJson reads it without reporting failure, putting defaults where a value is
 * unusable, so a caller that must reject bad input has to ask isValid. The SubscriptionFlags
 * methods work from one table, kFlagKeys, which ties a message type to its data key and its
 * member.
 */
#include "drivermessage.h"

#include <QJsonDocument>
#include <QJsonValue>

QString messageTypeName(MessageType type)
{
    // With no default label, compilers that check enum switches can point out an enumerator
    // without a case. Numbers outside the enum, which fromJson can produce, match nothing and
    // reach the final return.
    switch (type) {
    case ErrorType:
        return QStringLiteral("ErrorType");
    case ConnectPrinter:
        return QStringLiteral("ConnectPrinter");
    case OpenShift:
        return QStringLiteral("OpenShift");
    case CloseShift:
        return QStringLiteral("CloseShift");
    case CheckCodeMarkInFn:
        return QStringLiteral("CheckCodeMarkInFn");
    case CheckCodeMarkInOism:
        return QStringLiteral("CheckCodeMarkInOism");
    case CloseReceiptWithKm:
        return QStringLiteral("CloseReceiptWithKm");
    case CashierChange:
        return QStringLiteral("CashierChange");
    case SetSubscribe:
        return QStringLiteral("SetSubscribe");
    case SetPermission:
        return QStringLiteral("SetPermission");
    case EncryptData:
        return QStringLiteral("EncryptData");
    case DecryptData:
        return QStringLiteral("DecryptData");
    case IsmNoticeData:
        return QStringLiteral("IsmNoticeData");
    case PermissionRequests:
        return QStringLiteral("PermissionRequests");
    case GetKktInfo:
        return QStringLiteral("GetKktInfo");
    case GetKktInfoList:
        return QStringLiteral("GetKktInfoList");
    case UnknownMessageType:
        break;
    }
    return QStringLiteral("UnknownMessageType");
}

void registerMessageTypeMetaType()
{
    qRegisterMetaType<MessageType>("MessageType");
}

QJsonObject DriverMessage::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("sender"), sender);
    object.insert(QStringLiteral("type"), static_cast<int>(type));
    object.insert(QStringLiteral("data"), data);
    return object;
}

QByteArray DriverMessage::toWire() const
{
    // QJsonObject keeps its members ordered by key, so the output is "data", "sender", "type".
    QByteArray bytes = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    // Compact output escapes line feeds inside strings, so this is the only raw one and marks the
    // end of the message.
    bytes.append('\n');
    return bytes;
}

DriverMessage DriverMessage::fromJson(const QJsonObject &object)
{
    DriverMessage message;
    const QJsonValue type = object.value(QStringLiteral("type"));
    // Only whole numbers in the 32-bit range are types; anything else reads as -1.
    const double number = type.toDouble(-1);
    // The range is tested before the cast, because converting a double that does not fit an int32
    // is undefined. So 7 is kept, 3.5 differs from its truncated 3 and becomes -1, and 99 stays 99
    // although no enumerator has that value.
    const bool integral = type.isDouble() && number >= -2147483648.0 && number <= 2147483647.0 &&
                          number == static_cast<double>(static_cast<std::int32_t>(number));
    message.type = static_cast<MessageType>(integral ? static_cast<std::int32_t>(number) : -1);
    // Going through QVariant lets a numeric sender come out as text, 5 as "5";
    // QJsonValue::toString would give an empty string.
    message.sender = object.value(QStringLiteral("sender")).toVariant().toString();
    message.data = object.value(QStringLiteral("data")).toObject();
    return message;
}

bool DriverMessage::isValid(const QJsonObject &object)
{
    // Tests presence only: a null or wrongly typed value passes and is left to fromJson.
    return object.contains(QStringLiteral("sender")) && object.contains(QStringLiteral("type")) &&
           object.contains(QStringLiteral("data"));
}

namespace {

struct FlagKey
{
    MessageType type;
    const char *key;
    // A pointer to member names the field without an object, so one static table serves all
    // instances.
    bool SubscriptionFlags::*flag;
};

// In the order the data object is built.
const FlagKey kFlagKeys[] = {
    {ErrorType, "errors", &SubscriptionFlags::errors},
    {OpenShift, "shiftOpen", &SubscriptionFlags::shiftOpen},
    {CloseShift, "shiftClose", &SubscriptionFlags::shiftClose},
    {PermissionRequests, "toImcLocalMethodsEvents", &SubscriptionFlags::toImcLocalMethodsEvents},
    {CheckCodeMarkInFn, "localCheckCodeMarkToFn", &SubscriptionFlags::localCheckCodeMarkToFn},
    {CheckCodeMarkInOism, "checkCodeMarkToIsm", &SubscriptionFlags::checkCodeMarkToIsm},
    {CloseReceiptWithKm, "closeReceiptWithKm", &SubscriptionFlags::closeReceiptWithKm},
    {CashierChange, "cashierChange", &SubscriptionFlags::cashierChange},
    {IsmNoticeData, "ismNoticeEvents", &SubscriptionFlags::ismNoticeEvents},
};

const FlagKey *findFlag(MessageType type)
{
    for (const FlagKey &entry : kFlagKeys) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

} // namespace

bool *SubscriptionFlags::flagFor(MessageType type)
{
    const FlagKey *entry = findFlag(type);
    // The result points into this object: writing through it changes the flag, and it must not
    // outlive the object. A type without an entry, such as ConnectPrinter, gives null.
    return entry ? &(this->*(entry->flag)) : nullptr;
}

const bool *SubscriptionFlags::flagFor(MessageType type) const
{
    const FlagKey *entry = findFlag(type);
    return entry ? &(this->*(entry->flag)) : nullptr;
}

const char *SubscriptionFlags::keyFor(MessageType type)
{
    const FlagKey *entry = findFlag(type);
    return entry ? entry->key : nullptr;
}

QJsonObject SubscriptionFlags::toJson() const
{
    QJsonObject object;
    for (const FlagKey &entry : kFlagKeys)
        object.insert(QLatin1String(entry.key), this->*(entry.flag));
    return object;
}

bool SubscriptionFlags::operator==(const SubscriptionFlags &other) const
{
    // Compares what the table lists; a flag added to the struct but not to kFlagKeys would be
    // missed here and in toJson.
    for (const FlagKey &entry : kFlagKeys) {
        if (this->*(entry.flag) != other.*(entry.flag))
            return false;
    }
    return true;
}
