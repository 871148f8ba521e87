#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstdint>

// Kinds of messages and events on the driver connection; only the integer travels on the wire.
enum MessageType : std::int32_t {
    ErrorType = -1,
    ConnectPrinter = 0,
    OpenShift = 1,
    CloseShift = 2,
    CheckCodeMarkInFn = 3,
    CheckCodeMarkInOism = 4,
    CloseReceiptWithKm = 5,
    CashierChange = 6,
    SetSubscribe = 7,
    SetPermission = 8,
    EncryptData = 9,
    DecryptData = 10,
    IsmNoticeData = 11,
    PermissionRequests = 12,
    GetKktInfo = 13,
    GetKktInfoList = 14,
    UnknownMessageType = 15,
};
Q_DECLARE_METATYPE(MessageType)

// The name of a message kind for log lines; "UnknownMessageType" outside -1..14.
QString messageTypeName(MessageType type);

// Registers MessageType with the meta-type system under "MessageType" so that it can travel
// through queued calls. Safe to call more than once.
void registerMessageTypeMetaType();

// Every message we send carries this sender.
inline constexpr const char kDriverSender[] = "dkkt";

// One message of the driver protocol: the envelope {"data": {...}, "sender": "...", "type": N}.
struct DriverMessage
{
    MessageType type = UnknownMessageType;
    QString sender = QString::fromLatin1(kDriverSender);
    QJsonObject data;

    DriverMessage() = default;
    DriverMessage(MessageType t, QJsonObject d, QString s = QString::fromLatin1(kDriverSender))
        : type(t)
        , sender(std::move(s))
        , data(std::move(d))
    {}

    QJsonObject toJson() const;
    // Compact JSON with keys ordered, followed by one line feed: the bytes of one message.
    QByteArray toWire() const;

    // Reads the envelope of an incoming object: a "type" that is not a number reads as -1
    // (ErrorType), a "data" that is not an object reads as empty.
    static DriverMessage fromJson(const QJsonObject &object);
    // An incoming object is a message when it has all three envelope keys.
    static bool isValid(const QJsonObject &object);
};

// The driver's subscription set. All nine flags are always sent together.
struct SubscriptionFlags
{
    bool errors = false;
    bool shiftOpen = false;
    bool shiftClose = false;
    bool toImcLocalMethodsEvents = false;
    bool localCheckCodeMarkToFn = false;
    bool checkCodeMarkToIsm = false;
    bool closeReceiptWithKm = false;
    bool cashierChange = false;
    bool ismNoticeEvents = false;

    // The flag that stands for an event kind, or nullptr when the kind has no subscription key.
    bool *flagFor(MessageType type);
    const bool *flagFor(MessageType type) const;
    // The data key that stands for an event kind, or nullptr.
    static const char *keyFor(MessageType type);

    QJsonObject toJson() const;

    bool operator==(const SubscriptionFlags &other) const;
    bool operator!=(const SubscriptionFlags &other) const { return !(*this == other); }
};
