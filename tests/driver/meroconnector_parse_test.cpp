// The connector's conversions and parsers, without a driver: the connector is built with an
// address it cannot use, so its first poll fails at once and nothing touches the network.
#include "driversimulator.h"
#include "meroconnector.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace {

// Reports JSON that does not parse, so a typo in a table row fails visibly instead of passing as
// an empty object.
QJsonObject object(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// Builds the wanted message from protobuf text format; a misspelt field name there is a test
// failure too.
EcrInfo expected(const char *text)
{
    EcrInfo info;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &info)) << text;
    return info;
}

std::unique_ptr<MeroDriverConnector> offlineConnector()
{
    return std::make_unique<MeroDriverConnector>(nullptr, QStringLiteral("offline"));
}

// Goes through the real wire form, so the parser gets the text with its final line feed, as
// written by toWire.
QString answer(MessageType type, const QJsonObject &data)
{
    return QString::fromUtf8(DriverMessage(type, data, QStringLiteral("merodriver")).toWire());
}

// Keeps order and duplicates, so comparing the result also checks the position of each register.
std::vector<std::string> serials(const QVector<EcrInfo> &list)
{
    std::vector<std::string> result;
    for (const EcrInfo &info : list)
        result.push_back(info.ecr_serial());
    return result;
}

} // namespace

TEST(ConnectorMapping, EachRuleOfTheRegisterDescription)
{
    // Each row stands alone: a field not named in ecrInfo must be unset in the result. That is why
    // the two fallbacks, the version and the model name, are repeated in nearly every row, and why
    // a value that is refused shows as nothing more than those fallbacks.
    struct Case
    {
        const char *name;
        const char *kktInfo;
        const char *ecrInfo; // text format, without ecr_date_time
    };
    // The document count is the last number plus one: 41 gives 42, and 2147483647 gives 2147483648
    // because the sum is not made in signed 32 bits. An error value keeps its low 32 bits:
    // 4294967298 is 2 to the power of 32 plus 2 and gives 2, while -1 gives 4294967295. A value of
    // 1e300 has no such bits to keep and yields no error at all. Dates need two digits for day and
    // month, so "1.2.2026" is refused.
    const Case cases[] = {
        {"full description",
         R"({"plant_number":"0001","reg_number":"R1","inn":"7701","fs_number":"FN1",
             "fs_software_params":{"fs_ver":2},"date_of_fs_finished":"31.12.2026",
             "fs_last_doc_num":41,"free_memory":2048,"model_name":"M","printer_firmware_version":"3.4",
             "dkkt_version":"1.8","developer":"D","manufacturer":"F",
             "printer_state":{"current_state":{"shift_opened":true,"shift_more24h":false},
                              "error_state":{"value":0}}})",
         R"(ecr_serial: "0001" ecr_reg_number: "R1" ecr_inn: "7701" fn_serial: "FN1"
            fn_version: "2" fn_validity_date: "2026-12-31 00:00:00" fn_fiscal_document_number: 41
            fn_fiscal_document_count: 42 fn_free_memory: 2048 model_name: "M" ecr_fw_version: "3.4"
            dkkt_version: "1.8" developer: "D" manufacturer: "F" shift_state: OPENED)"},
        {"empty object: fallbacks", "{}", R"(fn_version: "1" model_name: "unknown")"},
        {"texts of the wrong type read as empty",
         R"({"plant_number":12,"inn":true,"model_name":5,"developer":null})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"validity in another pattern", R"({"date_of_fs_finished":"2026-12-31"})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"validity that is no date", R"({"date_of_fs_finished":"31.02.2026"})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"validity of a leap day", R"({"date_of_fs_finished":"29.02.2028"})",
         R"(fn_version: "1" fn_validity_date: "2028-02-29 00:00:00" model_name: "unknown")"},
        {"validity without leading zeros", R"({"date_of_fs_finished":"1.2.2026"})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"validity with trailing text", R"({"date_of_fs_finished":"31.12.2026 10:00"})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"document number as text", R"({"fs_last_doc_num":"41"})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"document number with a fraction", R"({"fs_last_doc_num":41.5})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"largest document number does not overflow the count", R"({"fs_last_doc_num":2147483647})",
         R"(fn_version: "1" model_name: "unknown" fn_fiscal_document_number: 2147483647
            fn_fiscal_document_count: 2147483648)"},
        {"fs_software_params without fs_ver", R"({"fs_software_params":{}})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"fs_software_params not an object", R"({"fs_software_params":7})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"shift over 24 h wins over opened",
         R"({"printer_state":{"current_state":{"shift_opened":true,"shift_more24h":true}}})",
         R"(fn_version: "1" model_name: "unknown" shift_state: EXPIRED)"},
        {"shift over 24 h alone", R"({"printer_state":{"current_state":{"shift_more24h":true}}})",
         R"(fn_version: "1" model_name: "unknown" shift_state: EXPIRED)"},
        {"shift flag as text counts as false",
         R"({"printer_state":{"current_state":{"shift_opened":"true"}}})",
         R"(fn_version: "1" model_name: "unknown" shift_state: CLOSED)"},
        {"register error: true conditions in key order",
         R"({"printer_state":{"error_state":{"value":3,"c":true,"a":false,"b":true,"d":1}}})",
         R"(fn_version: "1" model_name: "unknown"
            error { code: 3 message: "b c" module: "ККТ/ФН" })"},
        {"register error value 0 leaves error unset",
         R"({"printer_state":{"error_state":{"value":0,"c":true}}})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"register error without value leaves error unset",
         R"({"printer_state":{"error_state":{"c":true}}})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"register error value as numeric text",
         R"({"printer_state":{"error_state":{"value":"5"}}})",
         R"(fn_version: "1" model_name: "unknown" error { code: 5 module: "ККТ/ФН" })"},
        {"register error value as other text",
         R"({"printer_state":{"error_state":{"value":"abc","c":true}}})",
         R"(fn_version: "1" model_name: "unknown")"},
        {"register error value as boolean", R"({"printer_state":{"error_state":{"value":true}}})",
         R"(fn_version: "1" model_name: "unknown" error { code: 1 module: "ККТ/ФН" })"},
        {"register error code keeps the low 32 bits",
         R"({"printer_state":{"error_state":{"value":4294967298}}})",
         R"(fn_version: "1" model_name: "unknown" error { code: 2 module: "ККТ/ФН" })"},
        {"negative register error value", R"({"printer_state":{"error_state":{"value":-1}}})",
         R"(fn_version: "1" model_name: "unknown" error { code: 4294967295 module: "ККТ/ФН" })"},
        {"huge register error value gives no error",
         R"({"printer_state":{"error_state":{"value":1e300}}})",
         R"(fn_version: "1" model_name: "unknown")"},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser stamps its result with the current time, which no table can hold, so the time
        // is taken before and after the call and the stamp must lie between.
        const QString before =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        EcrInfo info = MeroDriverConnector::parseEcrInfoFromJson(object(c.kktInfo));
        const QString after =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));

        const QString stamp = QString::fromStdString(info.ecr_date_time());
        // Year first and fixed widths make the order of these texts the order of the times, so
        // comparing strings is enough. Both ends count, since all three may fall in the same
        // second.
        EXPECT_TRUE(before <= stamp && stamp <= after) << info.ecr_date_time();
        // Checked above, so it is taken out before the comparison of the whole message.
        info.clear_ecr_date_time();

        const EcrInfo want = expected(c.ecrInfo);
        // Compares all fields, so one that is filled in unexpectedly fails the row as surely as a
        // missing one.
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(info, want))
            << "got:\n"
            << info.DebugString() << "want:\n"
            << want.DebugString();
    }
}

TEST(ConnectorMapping, ListSkipsElementsWithoutSerialAndNonObjects)
{
    const QJsonArray array = QJsonDocument::fromJson(R"([{"plant_number":"A"},
                                                         {"plant_number":""},
                                                         5,
                                                         {"reg_number":"no serial"},
                                                         {"plant_number":"B"}])")
                                 .array();
    // Three of the five elements drop out: the empty serial, the plain number and the object
    // without the key. The remaining ones keep their order, and none of the bad elements spoils
    // the list.
    EXPECT_EQ(serials(MeroDriverConnector::parseEcrInfoListFromJson(array)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(MeroDriverConnector::parseEcrInfoListFromJson(QJsonArray()).isEmpty());
}

TEST(ConnectorMapping, ConcatenateBase64JoinsTheDecodedBytes)
{
    // The first text carries 2 bytes and the second 1, as their padding shows. The 3 bytes
    // together fill one group of four characters, so the result has no padding; merely appending
    // the texts would leave padding in the middle.
    EXPECT_EQ(concatenateBase64(QStringLiteral("YWI="), QStringLiteral("Yw==")),
              QStringLiteral("YWJj"));
    // An empty side leaves the other one unchanged.
    EXPECT_EQ(concatenateBase64(QString(), QStringLiteral("Yw==")), QStringLiteral("Yw=="));
    EXPECT_EQ(concatenateBase64(QStringLiteral("YWI="), QString()), QStringLiteral("YWI="));
    // Decoding is lenient: foreign characters are skipped, and a text of nothing but foreign
    // characters contributes no bytes.
    EXPECT_EQ(concatenateBase64(QStringLiteral("Y W\nI="), QStringLiteral("Yw==")),
              QStringLiteral("YWJj"));
    EXPECT_EQ(concatenateBase64(QStringLiteral("!!!"), QStringLiteral("Yw==")),
              QStringLiteral("Yw=="));
}

// Gives each test a fresh connector that has no driver, and feeds answers straight into its
// parser.
class ConnectorAnswer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerMessageTypeMetaType();
        connector = offlineConnector();
    }

    void loadDefaultList()
    {
        // Fills the list through the same parser that is under test. An assertion in here leaves
        // only this helper, so after a failure the calling test still runs on.
        ASSERT_TRUE(connector->parseMerodriverAnswer(
            answer(GetKktInfoList, {{"infoArray", DriverSimulator::defaultRegisters()}})));
        ASSERT_EQ(connector->getDevicesSafe().size(), 2);
    }

    std::unique_ptr<MeroDriverConnector> connector;
};

TEST_F(ConnectorAnswer, OfflineConnectorKnowsNothing)
{
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
    EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
    // Down from the start: the next attempt comes soon.
    EXPECT_EQ(connector->pollInterval(), 1000);
    // A failed poll does not stop the polling.
    EXPECT_TRUE(connector->isPolling());
}

TEST_F(ConnectorAnswer, ListAnswerReplacesTheDevices)
{
    loadDefaultList();
    EXPECT_EQ(serials(connector->getDevicesSafe()),
              (std::vector<std::string>{"0000000000000001", "0000000000000002"}));

    // A list that is not an array empties the devices and still counts as an answer.
    EXPECT_TRUE(connector->parseMerodriverAnswer(answer(GetKktInfoList, {{"infoArray", {}}})));
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
}

TEST_F(ConnectorAnswer, ErrorCode13EmptiesTheDevicesOtherCodesDoNot)
{
    loadDefaultList();
    // Every error answer counts as a failure, whatever its code. Only the number 13 also clears
    // the list: 12 is another code, and "13" as text is not taken for the number.
    EXPECT_FALSE(connector->parseMerodriverAnswer(answer(ErrorType, {{"errorCode", 12}})));
    EXPECT_EQ(connector->getDevicesSafe().size(), 2);
    EXPECT_FALSE(connector->parseMerodriverAnswer(answer(ErrorType, {{"errorCode", "13"}})));
    EXPECT_EQ(connector->getDevicesSafe().size(), 2);
    EXPECT_FALSE(connector->parseMerodriverAnswer(answer(ErrorType, {{"errorCode", 13}})));
    EXPECT_TRUE(connector->getDevicesSafe().isEmpty());
}

TEST_F(ConnectorAnswer, ConnectPrinterAnswerSetsTheSerialEvenWhenIncomplete)
{
    // Without an error code and message the answer is incomplete and so a failure, yet its serial
    // is stored. Other tests use this short form to make a register current, and expect false from
    // it.
    EXPECT_FALSE(connector->parseMerodriverAnswer(answer(ConnectPrinter, {{"ecr_serial", "X1"}})));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "X1");

    EXPECT_TRUE(connector->parseMerodriverAnswer(
        answer(ConnectPrinter, {{"errorCode", 0}, {"errorMessage", ""}, {"ecr_serial", "X2"}})));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "X2");

    // An error code refuses the selection; the serial is taken all the same, and one that is no
    // text is empty.
    EXPECT_FALSE(connector->parseMerodriverAnswer(
        answer(ConnectPrinter, {{"errorCode", 5}, {"errorMessage", "bad"}, {"ecr_serial", 7}})));
    EXPECT_EQ(connector->getCurrentSerialSafe(), "");
    // Only a code that amounts to zero accepts the selection. The fraction 0.5 is not cut down to
    // 0, and the text "x" is not read as 0.
    for (const QJsonValue code :
         {QJsonValue(3), QJsonValue("3"), QJsonValue("x"), QJsonValue(0.5)}) {
        EXPECT_FALSE(connector->parseMerodriverAnswer(
            answer(ConnectPrinter,
                   {{"errorCode", code}, {"errorMessage", "busy"}, {"ecr_serial", "X3"}})));
        EXPECT_EQ(connector->getCurrentSerialSafe(), "X3");
    }
    // Zero as a number or as text, an empty text and null all mean that there was no error.
    for (const QJsonValue code : {QJsonValue(0), QJsonValue("0"), QJsonValue(""), QJsonValue()})
        EXPECT_TRUE(connector->parseMerodriverAnswer(answer(
            ConnectPrinter, {{"errorCode", code}, {"errorMessage", ""}, {"ecr_serial", "X4"}})));
}

TEST_F(ConnectorAnswer, DetailsAnswerAddsThenUpdatesItsRegister)
{
    loadDefaultList();
    // No register in the list has this serial, so it is added at the end. The same details are
    // also kept apart as the last ones received.
    EXPECT_TRUE(connector->parseMerodriverAnswer(
        answer(GetKktInfo, {{"kkt_info", QJsonObject{{"plant_number", "NEW"}, {"inn", "1"}}}})));
    EXPECT_EQ(connector->lastKktInfoCopy().ecr_inn(), "1");
    EXPECT_EQ(serials(connector->getDevicesSafe()),
              (std::vector<std::string>{"0000000000000001", "0000000000000002", "NEW"}));

    EXPECT_TRUE(connector->parseMerodriverAnswer(
        answer(GetKktInfo, {{"kkt_info", QJsonObject{{"plant_number", "NEW"}, {"inn", "2"}}}})));
    // The second answer with the same serial replaces the entry in place: the list stays at three
    // and index 2 carries the new value.
    const QVector<EcrInfo> devices = connector->getDevicesSafe();
    // Fatal, because the next line reads index 2.
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices.at(2).ecr_inn(), "2");

    // Without a serial number the register is still added, with an empty one.
    EXPECT_TRUE(
        connector->parseMerodriverAnswer(answer(GetKktInfo, {{"kkt_info", QJsonObject()}})));
    // The empty serial matches none of the three entries, so this answer adds a fourth.
    EXPECT_EQ(connector->getDevicesSafe().size(), 4);
    EXPECT_EQ(connector->getDevicesSafe().at(3).ecr_serial(), "");

    // No "kkt_info" at all: a failure (the details of before are not this answer's), nothing
    // changes.
    EXPECT_FALSE(connector->parseMerodriverAnswer(answer(GetKktInfo, {})));
    EXPECT_EQ(connector->getDevicesSafe().size(), 4);
}

TEST_F(ConnectorAnswer, FailingAnswers)
{
    // Each text fails for a reason of its own. The last one holds two complete objects: this
    // parser takes exactly one document, and splitting is left to intakeBytes.
    const char *texts[] = {
        "not json",
        "",
        "[]",
        "{}",
        R"({"type":13,"data":{}})",                             // no sender
        R"({"sender":"x","type":"13","data":{"kkt_info":{}}})", // a type that is text is -1
        R"({"sender":"x","type":9,"data":{"buffer":5}})",       // a buffer that is no text
        R"({"sender":"x","type":10,"data":{}})",
        R"({"sender":"x","type":6,"data":{}})", // no answer type
        R"({"sender":"x","type":0,"data":{}}{"sender":"x","type":0,"data":{}})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(connector->parseMerodriverAnswer(QString::fromUtf8(text)));
    }
}

// Records the events the connector emits. The tests feed it either one message as text or raw
// bytes, and then look at what came out.
class ConnectorIntake : public ConnectorAnswer
{
protected:
    void SetUp() override
    {
        // The base creates the connector, and registers the message kind that the spy needs to
        // store it as a variant.
        ConnectorAnswer::SetUp();
        spy = std::make_unique<QSignalSpy>(connector.get(), &MeroDriverConnector::eventReceived);
    }

    // Hands over what was recorded and empties the spy, so each call sees just the events since
    // the one before. Call it once per step and keep the result: a second call finds nothing.
    std::vector<std::pair<MessageType, QJsonObject>> events()
    {
        std::vector<std::pair<MessageType, QJsonObject>> result;
        for (const QList<QVariant> &arguments : qAsConst(*spy))
            result.emplace_back(arguments.at(0).value<MessageType>(),
                                arguments.at(1).toJsonObject());
        spy->clear();
        return result;
    }

    // The "name" of each event since the last look, in order.
    std::vector<QString> names()
    {
        std::vector<QString> result;
        for (const auto &event : events())
            result.push_back(event.second.value("name").toString());
        return result;
    }

    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(ConnectorIntake, PassesOnEventsWithTheirData)
{
    const QJsonObject data{{"a", 1}, {"nested", QJsonObject{{"b", "c"}}}};
    // These kinds leave with their data untouched. Shift events are absent because they pass on
    // empty data instead.
    for (MessageType type : {CheckCodeMarkInFn, CheckCodeMarkInOism, CloseReceiptWithKm,
                             CashierChange, SetSubscribe, IsmNoticeData, ErrorType}) {
        SCOPED_TRACE(messageTypeName(type).toStdString());
        // The wire form built here names "dkkt" as its sender, so the intake does not turn a
        // message away on account of that name.
        connector->parseMerodriverMessage(QString::fromUtf8(DriverMessage(type, data).toWire()));
        const auto got = events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.at(0).first, type);
        EXPECT_EQ(got.at(0).second, data);
    }

    // An error whose code is text still goes on, unchanged.
    connector->parseMerodriverMessage(R"({"sender":"x","type":-1,"data":{"errorCode":"5"}})");
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).second, QJsonObject({{"errorCode", "5"}}));
}

TEST_F(ConnectorIntake, DropsWhatIsNoEventToPassOn)
{
    // Answers to requests are no events when they arrive on their own, and kinds 15 and 99 are
    // unknown. Kind 12 is dropped as well when the driver sends it, because the connector raises
    // that event itself when a shift opens. The rest fail on their form: no sender, an array, no
    // JSON, or two objects in one text.
    const char *texts[] = {
        R"({"sender":"x","type":0,"data":{"ecr_serial":"X"}})",
        R"({"sender":"x","type":8,"data":{}})",
        R"({"sender":"x","type":9,"data":{}})",
        R"({"sender":"x","type":10,"data":{}})",
        R"({"sender":"x","type":12,"data":{}})",
        R"({"sender":"x","type":13,"data":{}})",
        R"({"sender":"x","type":14,"data":{}})",
        R"({"sender":"x","type":15,"data":{}})",
        R"({"sender":"x","type":99,"data":{}})",
        R"({"type":3,"data":{}})",
        R"([{"sender":"x","type":3,"data":{}}])",
        "garbage",
        R"({"sender":"x","type":3,"data":{}}{"sender":"x","type":4,"data":{}})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        connector->parseMerodriverMessage(QString::fromUtf8(text));
        EXPECT_TRUE(events().empty());
    }
    // A late ConnectPrinter answer does not make its register current.
    EXPECT_TRUE(connector->getCurrentSerialSafe().empty());
}

TEST_F(ConnectorIntake, ShiftEventsUpdateTheCurrentRegisterAndPassOnEmptyData)
{
    loadDefaultList();
    // Makes the second register current. False is expected, since this short answer lacks the
    // error code and message, but the serial is stored all the same.
    ASSERT_FALSE(connector->parseMerodriverAnswer(
        answer(ConnectPrinter, {{"ecr_serial", "0000000000000002"}})));

    connector->parseMerodriverMessage(R"({"sender":"x","type":2,"data":{"a":1}})");
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).first, CloseShift);
    EXPECT_TRUE(got.at(0).second.isEmpty());
    QVector<EcrInfo> devices = connector->getDevicesSafe();
    // The first register was open in the default list and must stay so: only the entry with the
    // current serial changes.
    EXPECT_EQ(devices.at(0).shift_state(), dkkt_tspiot::OPENED);
    EXPECT_EQ(devices.at(1).shift_state(), dkkt_tspiot::CLOSED);

    connector->parseMerodriverMessage(R"({"sender":"x","type":1,"data":{"a":1}})");
    got = events();
    // One message gives two events: opening a shift is followed by a permission request, in that
    // order.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(0).first, OpenShift);
    EXPECT_TRUE(got.at(0).second.isEmpty());
    EXPECT_EQ(got.at(1).first, PermissionRequests);
    EXPECT_TRUE(got.at(1).second.isEmpty());
    // Has to be fetched again, because the list read earlier is a copy that does not follow the
    // connector.
    devices = connector->getDevicesSafe();
    EXPECT_EQ(devices.at(1).shift_state(), dkkt_tspiot::OPENED);

    // With no register current, the events still go on and no entry changes.
    ASSERT_FALSE(connector->parseMerodriverAnswer(answer(ConnectPrinter, {{"ecr_serial", ""}})));
    connector->parseMerodriverMessage(R"({"sender":"x","type":2,"data":{}})");
    EXPECT_EQ(events().size(), 1u);
    // The second register keeps the open state from the step before, although a closing message
    // has just gone through.
    EXPECT_EQ(connector->getDevicesSafe().at(1).shift_state(), dkkt_tspiot::OPENED);
}

// A receiver connected directly runs inside the intake and may read the register list there.
TEST_F(ConnectorIntake, ADirectReceiverMayReadTheRegisterList)
{
    loadDefaultList();
    ASSERT_FALSE(connector->parseMerodriverAnswer(
        answer(ConnectPrinter, {{"ecr_serial", "0000000000000002"}})));
    std::vector<std::pair<MessageType, int>> seen;
    // Connected directly, so it runs on the intake thread in the middle of parseMerodriverMessage.
    // Were the list's lock still held while the event is emitted, getDevicesSafe would wait for it
    // there without end.
    QObject::connect(
        connector.get(), &MeroDriverConnector::eventReceived, connector.get(),
        [&](MessageType type, const QJsonObject &) {
            seen.emplace_back(type, connector->getDevicesSafe().size());
        },
        Qt::DirectConnection);

    // Opening, closing and an event that leaves the list alone are all covered, since they take
    // different ways through the intake.
    const struct
    {
        const char *message;
        std::vector<MessageType> events;
    } rows[] = {
        {R"({"sender":"x","type":1,"data":{}})", {OpenShift, PermissionRequests}},
        {R"({"sender":"x","type":2,"data":{}})", {CloseShift}},
        {R"({"sender":"x","type":6,"data":{"name":"A"}})", {CashierChange}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        // The list is filled on the intake thread and read here only after the join, so it needs
        // no lock.
        seen.clear();
        // Run aside, so that a receiver stuck on the list's lock fails the test instead of
        // hanging it.
        std::promise<void> done;
        std::thread intake([&] {
            connector->parseMerodriverMessage(QString::fromUtf8(row.message));
            done.set_value();
        });
        // Waits on the promise because a thread cannot be joined with a time limit.
        if (done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the receiver could not read the register list\n",
                         row.message);
            // Ends the process at once and without destructors. A stuck thread can be neither
            // joined nor destroyed while joinable, so an ordinary test failure would hang or
            // terminate on the way out.
            std::_Exit(1);
        }
        intake.join();
        // Fatal, so that the loop below cannot read past the expected events.
        ASSERT_EQ(seen.size(), row.events.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, row.events[i]);
            // Both registers of the default list, seen from inside the event.
            EXPECT_EQ(seen[i].second, 2);
        }
    }
}

TEST_F(ConnectorIntake, SubscriptionFlagsChangeOnlyForSubscribableKinds)
{
    connector->setSubscribe(OpenShift, true);
    // This kind has no flag, so the call must change nothing. The permission flag is set and
    // cleared again, which leaves the opening flag as the only one.
    connector->setSubscribe(EncryptData, true);
    connector->setSubscribe(PermissionRequests, true);
    connector->setSubscribe(PermissionRequests, false);
    const SubscriptionFlags flags = connector->subscriptionFlags();
    SubscriptionFlags want;
    want.shiftOpen = true;
    EXPECT_EQ(flags, want);
}

TEST_F(ConnectorIntake, FramingSplitsJoinsAndTakesUnterminatedObjects)
{
    const QByteArray a = DriverMessage(CashierChange, {{"name", "A"}}).toWire();
    const QByteArray b = DriverMessage(CashierChange, {{"name", "B"}}).toWire();
    // Two messages in one read come out as two events, in order.
    connector->intakeBytes(a + b);
    EXPECT_EQ(names(), (std::vector<QString>{"A", "B"}));

    // The message is 47 bytes long, so a third is 15. The pieces are bytes 0 to 14, 15 to 29 and
    // the remaining 17, which mid takes up to the end whatever the division leaves over.
    const int third = a.size() / 3;
    connector->intakeBytes(a.left(third));
    connector->intakeBytes(a.mid(third, third));
    EXPECT_TRUE(names().empty());
    // The last piece of the first message arrives together with the first 5 bytes of the second.
    // Those must stay in the buffer after the first has been taken out.
    connector->intakeBytes(a.mid(2 * third) + b.left(5));
    EXPECT_EQ(names(), (std::vector<QString>{"A"}));
    connector->intakeBytes(b.mid(5));
    EXPECT_EQ(names(), (std::vector<QString>{"B"}));

    // Blank lines carry nothing; carriage returns before the line feed are whitespace.
    connector->intakeBytes("\n\r\n  \n" + a.left(a.size() - 1) + "\r\n");
    EXPECT_EQ(names(), (std::vector<QString>{"A"}));

    // A complete object without its line feed is taken; a partial one waits for the rest.
    connector->intakeBytes(a.left(a.size() - 1));
    EXPECT_EQ(names(), (std::vector<QString>{"A"}));
    // Cuts off the digit of the type, the closing brace and the line feed, so the object is still
    // open and must wait.
    connector->intakeBytes(b.left(b.size() - 3));
    EXPECT_TRUE(names().empty());
    connector->intakeBytes(b.right(3));
    EXPECT_EQ(names(), (std::vector<QString>{"B"}));

    // A broken line costs only itself; the text of a line ends at its first zero byte.
    connector->intakeBytes("{\"broken\n" + a.left(a.size() - 1) + QByteArray("\0junk\n", 6) + b);
    // The length of 6 passed with the junk counts its leading zero byte and its line feed; without
    // it the array would end at the zero byte and be empty. The junk is cut away at that byte, so
    // the message before it on the same line survives.
    EXPECT_EQ(names(), (std::vector<QString>{"A", "B"}));
}

// A sender that leaves out line feeds, or puts stray bytes before a message, costs nothing
// that follows.
TEST_F(ConnectorIntake, ObjectsWithoutLineFeedsAndStrayBytesLoseNothing)
{
    QByteArray a = DriverMessage(CashierChange, {{"name", "A"}}).toWire();
    QByteArray b = DriverMessage(CashierChange, {{"name", "B"}}).toWire();
    // Without their line feeds, the end of each object is the only thing that marks where a
    // message stops.
    a.chop(1);
    b.chop(1);
    // Nothing but a closing brace meeting an opening one separates the two, and both are taken.
    connector->intakeBytes(a + b);
    EXPECT_EQ(names(), (std::vector<QString>{"A", "B"}));
    connector->intakeBytes("stray bytes" + a);
    EXPECT_EQ(names(), (std::vector<QString>{"A"}));
    // These brackets come in a read of their own and open no object. The message in the next read
    // must still be found behind them.
    connector->intakeBytes("]]");
    connector->intakeBytes(b + "\n" + a);
    EXPECT_EQ(names(), (std::vector<QString>{"B", "A"}));
}

// A cashier's name in a legacy 8-bit code page reaches the terminal with replacement
// characters where the bad bytes were; the rest of the message is intact.
TEST_F(ConnectorIntake, TextThatIsNotUtf8ReachesTheEventWithReplacements)
{
    // The name consists of four bytes that form no valid UTF-8. They sit inside a JSON string, so
    // the structure around them still parses.
    connector->intakeBytes("{\"data\":{\"inn\":\"7701\",\"name\":\"\xC8\xE2\xE0\xED\"},"
                           "\"sender\":\"x\",\"type\":6}\n");
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front().first, CashierChange);
    // One replacement character for each bad byte, so the length of the name is kept.
    EXPECT_EQ(got.front().second.value("name").toString(), QString(4, QChar(0xFFFD)));
    EXPECT_EQ(got.front().second.value("inn").toString(), QStringLiteral("7701"));
}

TEST_F(ConnectorIntake, OverlongLinesAreDroppedAndTheNextMessageIsTaken)
{
    const QByteArray a = DriverMessage(CashierChange, {{"name", "A"}}).toWire();
    // 4 MiB, a quarter of the 16 MiB limit on a message.
    const QByteArray chunk(4 * 1024 * 1024, 'x');

    // Without a line feed: dropped once past the limit, and so is the rest of that message.
    connector->intakeBytes("{\"name\":\"" + chunk);
    // The opening has 9 bytes, so with the first chunk and three passes the message stands at 16
    // MiB and 9 bytes, just over the limit. The fourth pass already belongs to a message that has
    // been given up.
    for (int i = 0; i < 4; ++i)
        connector->intakeBytes(chunk);
    // More of the dropped message, then its line feed. Skipping ends there, so the message right
    // behind it in the same read is taken.
    connector->intakeBytes(chunk + "\n" + a);
    ASSERT_EQ(events().size(), 1u);

    // With its line feed in the same read.
    connector->intakeBytes(QByteArray(16 * 1024 * 1024 + 1, '{') + "\n" + a);
    // 16 MiB and one byte of opening braces, dropped as a whole although the line is complete.
    ASSERT_EQ(events().size(), 1u);

    // Right at the limit a message is still a message; one byte more and it is dropped. The
    // blanks around a message are no part of it.
    const QByteArray head = "{\"data\":{\"name\":\"";
    const QByteArray tail = "\"},\"sender\":\"x\",\"type\":6}";
    // The filler makes up the difference: opening and closing take 17 and 25 bytes, so 16777216
    // less 42 leaves 16777174 characters, and the object is exactly 16 MiB long.
    const QByteArray exact =
        head + QByteArray(16 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
    const QByteArray padding(1024, ' ');
    // With the blanks the line is 1024 bytes over the limit, but the message itself is not, so it
    // passes.
    connector->intakeBytes(padding + exact + "\n");
    EXPECT_EQ(events().size(), 1u);
    // Puts one more character behind the opening, which makes 16777217 bytes. The short message
    // after it shows that reading goes on.
    connector->intakeBytes(padding + head + 'x' + exact.mid(head.size()) + "\n" + a);
    const auto after = events();
    // A single event, and its name proves that it is the short message and not the long one.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.front().second.value("name").toString(), QStringLiteral("A"));
}
