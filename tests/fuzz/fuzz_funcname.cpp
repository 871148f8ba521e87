// Cleans arbitrary text as a function signature: no crash, no sanitizer report, and the same
// name whether or not it comes from the per-pointer cache.
#include "abstractstringappender.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    // The signature is a C string: a copy ends at the first NUL.
    const std::string signature(reinterpret_cast<const char *>(bytes), size);
    const QString name = AbstractStringAppender::stripFunctionName(signature.c_str());

    // Cleaning only removes text, apart from the "::lambda" it may append.
    if (size_t(name.size()) > std::char_traits<char>::length(signature.c_str()) + 8)
        __builtin_trap();

    // The same text at another address is cleaned afresh; the pointer's cached name must agree.
    const std::string copy = signature + std::string(1, '\0');
    if (AbstractStringAppender::stripFunctionName(copy.c_str()) != name ||
        AbstractStringAppender::stripFunctionName(signature.c_str()) != name)
        __builtin_trap();
    return 0;
}
