// The wire contract with the terminal, checked field by field against the generated descriptors:
// any difference here breaks the terminal.
#include "dkkt_tspiot.grpc.pb.h"
#include "dkkt_tspiot.pb.h"

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

namespace {

// One expected field. Rows are matched with the descriptor by position, so a table must list
// fields in the order the .proto declares them as well as with the right numbers.
struct Field
{
    int number;
    const char *name;
    const char *type;  // scalar type name, or the full name of a message or enum
    const char *label; // "", "repeated", "oneof:<name>", "optional"
};

// Message and enum types are tested first because type_name() gives just "message" or "enum" for
// them, which would not tell one message from another. A scalar has neither pointer set and falls
// through to a name such as "uint32".
std::string typeOf(const FieldDescriptor *f)
{
    if (f->message_type())
        return f->message_type()->full_name();
    if (f->enum_type())
        return f->enum_type()->full_name();
    return f->type_name();
}

// The order and the choice of calls decide the answer. A proto3 optional field sits in a oneof
// made by protoc, which real_containing_oneof() leaves out. So "extra_data" passes the oneof test
// and ends as "optional", while "data" gives "oneof:Value".
std::string labelOf(const FieldDescriptor *f)
{
    if (f->is_repeated())
        return "repeated";
    if (f->real_containing_oneof())
        return "oneof:" + f->real_containing_oneof()->name();
    if (f->has_optional_keyword())
        return "optional";
    // A plain singular field, of scalar, enum or message type alike: EcrInfo.error and
    // EcrInfo.ecr_serial both end here.
    return "";
}

void expectMessage(const char *name, const std::vector<Field> &fields)
{
    SCOPED_TRACE(name);
    // The lookup takes the full name with its package and gives null when there is no such
    // message. The ASSERT that follows leaves this helper alone, so later expectMessage calls in
    // the same test still run.
    const Descriptor *d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr);
    // Must hold before the loop: fields[i] is not range checked, so a descriptor with more fields
    // than the table would read past its end. It also makes an added or removed field fail even
    // when the rest agree.
    ASSERT_EQ(d->field_count(), static_cast<int>(fields.size()));
    for (int i = 0; i < d->field_count(); ++i) {
        // field(i) counts in declaration order, not by field number, so moving a field within the
        // .proto fails here although its encoding stays the same.
        const FieldDescriptor *f = d->field(i);
        const Field &want = fields[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(f->number(), want.number);
        EXPECT_EQ(f->name(), want.name);
        EXPECT_EQ(typeOf(f), want.type);
        EXPECT_EQ(labelOf(f), want.label);
    }
}

} // namespace

TEST(Schema, FileHeader)
{
    // One message is enough to reach the descriptor of the whole .proto file it was generated
    // from.
    const auto *file = dkkt_tspiot::EcrInfo::descriptor()->file();
    EXPECT_EQ(file->name(), "dkkt_tspiot.proto");
    EXPECT_EQ(file->package(), "dkkt_tspiot");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Stops the test on a different count, since dependency(0) below needs an entry to exist.
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/empty.proto");
    // The totals cover what the named checks cannot see. expectMessage looks up ten known names,
    // so an eleventh message would go unnoticed without this count. The same goes for a new enum
    // or service.
    EXPECT_EQ(file->message_type_count(), 10);
    EXPECT_EQ(file->enum_type_count(), 2);
    EXPECT_EQ(file->service_count(), 1);
}

TEST(Schema, Messages)
{
    expectMessage("dkkt_tspiot.EcrInfo", {{1, "error", "dkkt_tspiot.Error", ""},
                                          {2, "ecr_serial", "string", ""},
                                          {3, "ecr_reg_number", "string", ""},
                                          {4, "ecr_inn", "string", ""},
                                          {5, "fn_serial", "string", ""},
                                          {6, "fn_version", "string", ""},
                                          {7, "fn_validity_date", "string", ""},
                                          {8, "fn_fiscal_document_number", "uint32", ""},
                                          {9, "fn_fiscal_document_count", "uint32", ""},
                                          {10, "fn_free_memory", "uint32", ""},
                                          {11, "model_name", "string", ""},
                                          {12, "ecr_fw_version", "string", ""},
                                          {13, "dkkt_version", "string", ""},
                                          {14, "developer", "string", ""},
                                          {15, "manufacturer", "string", ""},
                                          {16, "shift_state", "dkkt_tspiot.ShiftState", ""},
                                          {17, "ecr_date_time", "string", ""}});
    expectMessage("dkkt_tspiot.EcrList", {{1, "list", "dkkt_tspiot.EcrInfo", "repeated"}});
    expectMessage(
        "dkkt_tspiot.Error",
        {{1, "code", "uint32", ""}, {2, "message", "string", ""}, {3, "module", "string", ""}});
    expectMessage("dkkt_tspiot.CashierInfo",
                  {{1, "operator_name", "string", ""}, {2, "operator_vatin", "string", ""}});
    expectMessage("dkkt_tspiot.ImcPermission",
                  {{1, "success", "bool", ""}, {2, "reason", "string", ""}});
    expectMessage("dkkt_tspiot.ImcData", {{1, "json_data", "string", ""}});
    expectMessage("dkkt_tspiot.Imc", {{1, "cis", "string", ""}, {2, "ofd_status", "string", ""}});
    expectMessage("dkkt_tspiot.ReceiptImcData", {{1, "receipt_id", "uint32", ""},
                                                 {2, "imc", "dkkt_tspiot.Imc", "repeated"},
                                                 {3, "ofd_status", "string", ""}});
    expectMessage("dkkt_tspiot.IsmNoticeData", {{1, "issue_date", "string", ""},
                                                {2, "send_date", "string", ""},
                                                {3, "notice_id", "uint32", ""}});
    // "error" and "data" share the oneof "Value", so setting one clears the other and a message
    // carries at most one of them. "extra_data" is optional outside it, which lets a receiver tell
    // an empty text from an absent one.
    expectMessage("dkkt_tspiot.EncryptedData",
                  {{1, "error", "dkkt_tspiot.Error", "oneof:Value"},
                   {2, "data", "string", "oneof:Value"},
                   {3, "extra_data", "string", "optional"},
                   {4, "protocol_type", "dkkt_tspiot.ProtocolType", ""}});
    // labelOf hides the oneof that protoc wraps around an optional field, so it is checked here
    // through containing_oneof(). Its name is the field's name with an underscore in front.
    const FieldDescriptor *extra =
        dkkt_tspiot::EncryptedData::descriptor()->FindFieldByName("extra_data");
    ASSERT_NE(extra->containing_oneof(), nullptr);
    EXPECT_EQ(extra->containing_oneof()->name(), "_extra_data");
}

TEST(Schema, Enums)
{
    const auto *shift = dkkt_tspiot::ShiftState_descriptor();
    EXPECT_EQ(shift->full_name(), "dkkt_tspiot.ShiftState");
    // Three values, together with three lookups that give different numbers, leave no room for an
    // unlisted one. The value numbered 0 is also what a proto3 reader sees when the field was not
    // set.
    ASSERT_EQ(shift->value_count(), 3);
    EXPECT_EQ(shift->FindValueByName("CLOSED")->number(), 0);
    EXPECT_EQ(shift->FindValueByName("OPENED")->number(), 1);
    EXPECT_EQ(shift->FindValueByName("EXPIRED")->number(), 2);

    const auto *protocol = dkkt_tspiot::ProtocolType_descriptor();
    EXPECT_EQ(protocol->full_name(), "dkkt_tspiot.ProtocolType");
    ASSERT_EQ(protocol->value_count(), 2);
    EXPECT_EQ(protocol->FindValueByName("CONTROLLED")->number(), 0);
    EXPECT_EQ(protocol->FindValueByName("TRUSTED")->number(), 1);
}

TEST(Schema, ServiceMethodsInOrder)
{
    // There is no column for client streaming because the loop expects it to be off for the whole
    // service.
    struct Method
    {
        const char *name;
        const char *input;
        const char *output;
        bool serverStream;
    };
    // The rows follow the declaration order of the service, as the loop pairs row i with
    // method(i). Nine rows have serverStream set, which are the subscriptions; the other six are
    // single calls.
    const Method methods[] = {
        {"GetConnectedEcrList", "google.protobuf.Empty", "dkkt_tspiot.EcrList", false},
        {"Connect", "dkkt_tspiot.EcrInfo", "dkkt_tspiot.Error", false},
        {"GetEcrInfo", "google.protobuf.Empty", "dkkt_tspiot.EcrInfo", false},
        {"SubscribeToEcrErrors", "google.protobuf.Empty", "dkkt_tspiot.Error", true},
        {"SubscribeToShiftOpeningEvents", "google.protobuf.Empty", "google.protobuf.Empty", true},
        {"SubscribeToShiftClosingEvents", "google.protobuf.Empty", "google.protobuf.Empty", true},
        {"SetImcPermission", "dkkt_tspiot.ImcPermission", "google.protobuf.Empty", false},
        {"SubscribeToImcPermissionRequests", "google.protobuf.Empty", "google.protobuf.Empty",
         true},
        {"SubscribeToImcLocalMethodsEvents", "google.protobuf.Empty", "dkkt_tspiot.ImcData", true},
        {"SubscribeToImcOnlineMethodsEvents", "google.protobuf.Empty", "dkkt_tspiot.ImcData", true},
        {"SubscribeToReceiptData", "google.protobuf.Empty", "dkkt_tspiot.ReceiptImcData", true},
        {"SubscribeToCashierRegistrationEvents", "google.protobuf.Empty", "dkkt_tspiot.CashierInfo",
         true},
        {"SubscribeToIsmNoticeEvents", "google.protobuf.Empty", "dkkt_tspiot.IsmNoticeData", true},
        {"EncryptData", "dkkt_tspiot.EncryptedData", "dkkt_tspiot.EncryptedData", false},
        {"DecryptData", "dkkt_tspiot.EncryptedData", "dkkt_tspiot.EncryptedData", false},
    };
    const auto *service =
        DescriptorPool::generated_pool()->FindServiceByName("dkkt_tspiot.TSPIOTService");
    ASSERT_NE(service, nullptr);
    // This number has to equal the rows in methods, because the loop runs to method_count() and
    // indexes the array with it. A new method needs both a row and a new count.
    ASSERT_EQ(service->method_count(), 15);
    for (int i = 0; i < service->method_count(); ++i) {
        const auto *m = service->method(i);
        SCOPED_TRACE(methods[i].name);
        EXPECT_EQ(m->name(), methods[i].name);
        EXPECT_EQ(m->input_type()->full_name(), methods[i].input);
        EXPECT_EQ(m->output_type()->full_name(), methods[i].output);
        EXPECT_FALSE(m->client_streaming());
        EXPECT_EQ(m->server_streaming(), methods[i].serverStream);
    }
}
