/*
 * Pins the JSON form of messages exchanged with the driver and the tables that tie message kinds
 * to names and subscription keys. Expected wire texts are compared byte for byte, so a change in
 * key order, spacing or line ending fails here. Reading is tested apart from validity: fromJson
 * makes something of any object, while isValid only asks whether the keys are there. A round trip
 * then joins both directions.
 */
#include "drivermessage.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Text that is not a JSON object becomes an empty object without any failure, so a typo in a table
// row does not report itself.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

} // namespace

TEST(DriverMessage, SerialisesCompactWithOrderedKeysAndOneLineFeed)
{
    // Even empty data is written out as an object, and the line feed is the only whitespace.
    EXPECT_EQ(DriverMessage(GetKktInfoList, {}).toWire(),
              QByteArray("{\"data\":{},\"sender\":\"dkkt\",\"type\":14}\n"));

    const DriverMessage greeting(UnknownMessageType, {{"plant_number", ""}});
    EXPECT_EQ(greeting.toWire(),
              QByteArray("{\"data\":{\"plant_number\":\"\"},\"sender\":\"dkkt\",\"type\":15}\n"));

    // Members inside "data" are ordered by key as well, whatever order they were added in.
    const DriverMessage encrypt(EncryptData, {{"type", 1}, {"data", "abc"}});
    // The outer "data" and "type" belong to the envelope, the inner ones to the payload; 9 is the
    // kind and 1 the payload's own value.
    EXPECT_EQ(
        encrypt.toWire(),
        QByteArray("{\"data\":{\"data\":\"abc\",\"type\":1},\"sender\":\"dkkt\",\"type\":9}\n"));
}

TEST(DriverMessage, ReadsTheEnvelopeLeniently)
{
    struct Case
    {
        const char *json;
        int type;
        const char *sender;
        const char *data;
    };
    // A type that is text, a fraction, null or too large for an int reads as -1, which is also the
    // value of ErrorType. Whole numbers outside the known kinds, such as 99 and -2, are kept as
    // they are. Data that is no object becomes an empty one, and a missing sender an empty text.
    const Case cases[] = {
        {R"({"sender":"drv","type":6,"data":{"name":"A"}})", 6, "drv", R"({"name":"A"})"},
        {R"({"sender":"drv","type":"13","data":{}})", -1, "drv", "{}"},
        {R"({"sender":"drv","type":2.5,"data":{}})", -1, "drv", "{}"},
        {R"({"sender":"drv","type":1e300,"data":{}})", -1, "drv", "{}"},
        {R"({"sender":"drv","type":null,"data":{}})", -1, "drv", "{}"},
        {R"({"sender":"drv","type":99,"data":[1,2]})", 99, "drv", "{}"},
        {R"({"sender":"drv","type":-2,"data":"text"})", -2, "drv", "{}"},
        {R"({"type":3,"data":{"a":1}})", 3, "", R"({"a":1})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const DriverMessage message = DriverMessage::fromJson(parse(c.json));
        EXPECT_EQ(static_cast<int>(message.type), c.type);
        EXPECT_EQ(message.sender, QString::fromUtf8(c.sender));
        EXPECT_EQ(message.data, parse(c.data));
    }
}

TEST(DriverMessage, ValidityIsPresenceOfTheThreeKeys)
{
    // Values of the wrong type, even null, pass; each of the next three lines leaves out one key
    // and fails.
    EXPECT_TRUE(DriverMessage::isValid(parse(R"({"sender":1,"type":"x","data":null})")));
    EXPECT_FALSE(DriverMessage::isValid(parse(R"({"type":6,"data":{}})")));
    EXPECT_FALSE(DriverMessage::isValid(parse(R"({"sender":"d","data":{}})")));
    EXPECT_FALSE(DriverMessage::isValid(parse(R"({"sender":"d","type":6})")));
    EXPECT_FALSE(DriverMessage::isValid(QJsonObject()));
}

TEST(DriverMessage, RoundTripsThroughItsOwnWireForm)
{
    const DriverMessage sent(SetPermission, {{"isPermission", false}, {"reason", "нет"}});
    const QByteArray wire = sent.toWire();
    ASSERT_TRUE(wire.endsWith('\n'));
    // Takes off the line feed, so that just the object is parsed.
    const QJsonObject object = QJsonDocument::fromJson(wire.chopped(1)).object();
    ASSERT_TRUE(DriverMessage::isValid(object));
    const DriverMessage read = DriverMessage::fromJson(object);
    EXPECT_EQ(read.type, SetPermission);
    EXPECT_EQ(read.sender, QStringLiteral("dkkt"));
    EXPECT_EQ(read.data, sent.data);
}

TEST(MessageTypeName, NamesEveryKindAndUnknownOutsideTheRange)
{
    // The kinds run from -1 to 15. The last one shares its name with the values beyond either end,
    // shown by 99 and -2.
    const std::pair<int, const char *> cases[] = {
        {-1, "ErrorType"},          {0, "ConnectPrinter"},      {1, "OpenShift"},
        {2, "CloseShift"},          {3, "CheckCodeMarkInFn"},   {4, "CheckCodeMarkInOism"},
        {5, "CloseReceiptWithKm"},  {6, "CashierChange"},       {7, "SetSubscribe"},
        {8, "SetPermission"},       {9, "EncryptData"},         {10, "DecryptData"},
        {11, "IsmNoticeData"},      {12, "PermissionRequests"}, {13, "GetKktInfo"},
        {14, "GetKktInfoList"},     {15, "UnknownMessageType"}, {99, "UnknownMessageType"},
        {-2, "UnknownMessageType"},
    };
    for (const auto &[value, name] : cases)
        EXPECT_EQ(messageTypeName(static_cast<MessageType>(value)), QString::fromLatin1(name))
            << value;
}

TEST(MessageTypeName, TravelsThroughQueuedCallsUnderItsName)
{
    // Registering twice must do no harm, since each test fixture does it again in its SetUp.
    registerMessageTypeMetaType();
    registerMessageTypeMetaType();
    EXPECT_EQ(QMetaType::type("MessageType"), qMetaTypeId<MessageType>());
}

TEST(SubscriptionFlags, AlwaysCarriesAllNineKeys)
{
    SubscriptionFlags flags;
    flags.cashierChange = true;
    // One flag is set and the other eight must still be written as false, not left out.
    EXPECT_EQ(
        QJsonDocument(flags.toJson()).toJson(QJsonDocument::Compact),
        QByteArray(R"({"cashierChange":true,"checkCodeMarkToIsm":false,)"
                   R"("closeReceiptWithKm":false,"errors":false,)"
                   R"("ismNoticeEvents":false,"localCheckCodeMarkToFn":false,)"
                   R"("shiftClose":false,"shiftOpen":false,"toImcLocalMethodsEvents":false})"));
}

TEST(SubscriptionFlags, MapsEachSubscribableKindToItsKey)
{
    const std::pair<MessageType, const char *> cases[] = {
        {ErrorType, "errors"},
        {OpenShift, "shiftOpen"},
        {CloseShift, "shiftClose"},
        {PermissionRequests, "toImcLocalMethodsEvents"},
        {CheckCodeMarkInFn, "localCheckCodeMarkToFn"},
        {CheckCodeMarkInOism, "checkCodeMarkToIsm"},
        {CloseReceiptWithKm, "closeReceiptWithKm"},
        {CashierChange, "cashierChange"},
        {IsmNoticeData, "ismNoticeEvents"},
    };
    for (const auto &[type, key] : cases) {
        SubscriptionFlags flags;
        // The pointer leads into this very object. Writing through it and finding the value under
        // the key from keyFor proves that both tables mean the same flag; an exchanged pair would
        // show up here.
        bool *flag = flags.flagFor(type);
        ASSERT_NE(flag, nullptr) << key;
        *flag = true;
        EXPECT_STREQ(SubscriptionFlags::keyFor(type), key);
        EXPECT_TRUE(flags.toJson().value(QLatin1String(key)).toBool()) << key;
        EXPECT_NE(flags, SubscriptionFlags());
    }
    // Kinds without a subscription give null from both lookups, so callers must check before they
    // write.
    for (MessageType type : {ConnectPrinter, SetSubscribe, SetPermission, EncryptData,
                             GetKktInfoList, UnknownMessageType}) {
        SubscriptionFlags flags;
        EXPECT_EQ(flags.flagFor(type), nullptr) << type;
        EXPECT_EQ(SubscriptionFlags::keyFor(type), nullptr) << type;
    }
}
