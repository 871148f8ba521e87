/*
 * Turns protobuf replies, events and gRPC statuses into the text that the commands print. The
 * readable forms pass service strings through one cleaning step or through the protobuf text
 * printer's escaping, which keeps line breaks out of them. The table and the detail view share the
 * padding helpers, while the JSON event line wraps the output of the plain JSON conversion.
 * Nothing here keeps state between calls, so several threads may format at once.
 */
#include "replyformat.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tspiotcli {

namespace {

using google::protobuf::FieldDescriptor;

// Control characters would break a table row or a line of their own.
std::string oneLine(std::string text)
{
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
    // UTF-8 letters would be replaced too. Each control byte becomes one space, so a CR LF pair
    // leaves two.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return text;
}

// Columns are measured in characters, and the registers' texts are often Cyrillic.
size_t displayWidth(const std::string &text)
{
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). Two Cyrillic letters take
    // four bytes, two of them continuations, and so count as 2.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

std::string padded(const std::string &text, size_t width)
{
    // The min keeps the unsigned subtraction from wrapping when the text is already wider than
    // width; it is then returned whole, not cut.
    return text + std::string(width - std::min(width, displayWidth(text)), ' ');
}

std::string shiftName(int state)
{
    // The generated function gives an empty name for a number outside the enum, and the number
    // itself is shown instead.
    const std::string &name = dkkt_tspiot::ShiftState_Name(state);
    return name.empty() ? std::to_string(state) : name;
}

} // namespace

std::string ReplyFormat::registerTable(const dkkt_tspiot::EcrList &list)
{
    if (list.list_size() == 0)
        return "(no cash registers)\n";

    // The headings are an ordinary first row, so they take part in the width calculation. Under
    // SERIAL, a four-character serial gets two spaces of padding plus the two between columns.
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"SERIAL", "REG NUMBER", "MODEL", "SHIFT", "ERROR"});
    for (const dkkt_tspiot::EcrInfo &info : list.list()) {
        rows.push_back({oneLine(info.ecr_serial()), oneLine(info.ecr_reg_number()),
                        oneLine(info.model_name()), shiftName(info.shift_state()),
                        info.has_error() ? error(info.error()) : std::string("-")});
    }
    std::array<size_t, 5> widths{};
    for (const auto &row : rows) {
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], displayWidth(row[column]));
    }
    std::string table;
    for (const auto &row : rows) {
        // The last column is left unpadded, so a long error text does not fill the other rows with
        // trailing spaces.
        for (size_t column = 0; column + 1 < row.size(); ++column)
            table += padded(row[column], widths[column]) + "  ";
        table += row.back() + "\n";
    }
    return table;
}

std::string ReplyFormat::registerDetails(const dkkt_tspiot::EcrInfo &info)
{
    // Walks the fields by reflection, so a new string or uint32 field in the schema appears
    // without a change here.
    const auto *descriptor = info.GetDescriptor();
    const auto *reflection = info.GetReflection();
    size_t width = 0;
    for (int i = 0; i < descriptor->field_count(); ++i)
        width = std::max(width, descriptor->field(i)->name().size());

    std::string text;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor *field = descriptor->field(i);
        std::string value;
        // A field of a type with no case below is left out of the output.
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
            value = oneLine(reflection->GetString(info, field));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            value = std::to_string(reflection->GetUInt32(info, field));
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // Enum numbers are looked up in ShiftState whatever the field's own type is, so
            // another enum in this message would need its own lookup.
            value = shiftName(reflection->GetEnumValue(info, field));
            break;
        default:
            continue; // the error, below
        }
        // The extra 2 covers the colon and one space. If the longest name has 14 characters,
        // values start after 16, and an empty value leaves no trailing spaces.
        text += value.empty() ? field->name() + ":\n"
                              : padded(field->name() + ":", width + 2) + value + "\n";
    }
    if (info.has_error())
        text += padded("error:", width + 2) + error(info.error()) + "\n";
    return text;
}

std::string ReplyFormat::error(const dkkt_tspiot::Error &error)
{
    std::string text = "code " + std::to_string(error.code());
    if (!error.module().empty())
        text += " (" + oneLine(error.module()) + ")";
    if (!error.message().empty())
        text += ": " + oneLine(error.message());
    return text;
}

std::string ReplyFormat::eventLine(const std::string &kind, const google::protobuf::Message &event)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    // Keeps Cyrillic text readable instead of printing it as octal escapes.
    printer.SetUseUtf8StringEscaping(true);
    std::string fields;
    printer.PrintToString(event, &fields);
    // The single-line printer leaves a space after the last field. An event with no set fields
    // ends up empty, and the line is then the kind alone.
    while (!fields.empty() && fields.back() == ' ')
        fields.pop_back();
    return fields.empty() ? kind : kind + " " + fields;
}

bool ReplyFormat::json(const google::protobuf::Message &message, std::string *out)
{
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    options.preserve_proto_field_names = true;
    // Drops what out held before, so nothing from an earlier call can remain in the result.
    out->clear();
    return google::protobuf::util::MessageToJsonString(message, out, options).ok();
}

bool ReplyFormat::jsonEventLine(const std::string &kind, const google::protobuf::Message &event,
                                std::string *out)
{
    // On failure out is left as it was. The kind goes between the quotes unescaped, so it must
    // hold no quotes or backslashes; the names in EventKinds have none.
    std::string body;
    if (!json(event, &body))
        return false;
    *out = "{\"kind\":\"" + kind + "\",\"event\":" + body + "}";
    return true;
}

std::string ReplyFormat::statusCode(grpc::StatusCode code)
{
    // The index is the numeric gRPC code, so the order must not change: 5 gives NOT_FOUND (5).
    static const char *const names[] = {"OK",
                                        "CANCELLED",
                                        "UNKNOWN",
                                        "INVALID_ARGUMENT",
                                        "DEADLINE_EXCEEDED",
                                        "NOT_FOUND",
                                        "ALREADY_EXISTS",
                                        "PERMISSION_DENIED",
                                        "RESOURCE_EXHAUSTED",
                                        "FAILED_PRECONDITION",
                                        "ABORTED",
                                        "OUT_OF_RANGE",
                                        "UNIMPLEMENTED",
                                        "INTERNAL",
                                        "UNAVAILABLE",
                                        "DATA_LOSS",
                                        "UNAUTHENTICATED"};
    const int number = static_cast<int>(code);
    // The names cover 0 to 16; a code of 17 would come out as "status 17".
    if (number < 0 || number >= static_cast<int>(std::size(names)))
        return "status " + std::to_string(number);
    return std::string(names[number]) + " (" + std::to_string(number) + ")";
}

std::string ReplyFormat::status(const grpc::Status &status)
{
    std::string text = statusCode(status.error_code());
    if (!status.error_message().empty())
        text += ": " + oneLine(status.error_message());
    return text;
}

} // namespace tspiotcli
