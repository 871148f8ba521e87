#pragma once

#include "dkkt_tspiot.pb.h"

#include <string>

namespace servertest {

// An encryption or decryption request as the terminal sends it.
inline dkkt_tspiot::EncryptedData cipherRequest(const std::string &text,
                                                dkkt_tspiot::ProtocolType protocol,
                                                const char *extra = nullptr)
{
    dkkt_tspiot::EncryptedData request;
    request.set_data(text);
    request.set_protocol_type(protocol);
    if (extra)
        request.set_extra_data(extra);
    return request;
}

} // namespace servertest
