#pragma once

#include "dkkt_tspiot.pb.h"

#include <grpcpp/support/status.h>

#include <string>

namespace tspiotcli {

// How replies and events look: readable text for people, protobuf JSON for scripts. Every
// readable line is one line, whatever the service's texts hold.
class ReplyFormat
{
public:
    // One row per register: serial, registration number, model, shift state, error.
    static std::string registerTable(const dkkt_tspiot::EcrList &list);
    // One "field: value" line per field of the register, its error last.
    static std::string registerDetails(const dkkt_tspiot::EcrInfo &info);
    // "code 1 (DKKT): message".
    static std::string error(const dkkt_tspiot::Error &error);
    // The kind, then the event's fields in single-line text format.
    static std::string eventLine(const std::string &kind, const google::protobuf::Message &event);

    // Compact JSON with the schema's field names and every scalar field, set or not.
    static bool json(const google::protobuf::Message &message, std::string *out);
    // {"kind":"...","event":{...}}
    static bool jsonEventLine(const std::string &kind, const google::protobuf::Message &event,
                              std::string *out);

    // "INTERNAL (13)".
    static std::string statusCode(grpc::StatusCode code);
    // "INTERNAL (13): message", without the message when there is none.
    static std::string status(const grpc::Status &status);
};

} // namespace tspiotcli
