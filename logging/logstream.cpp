/*
 * Appends C strings and integers directly to the record's text, with integers formatted in a local
 * buffer and followed by one space.
 */
#include "logstream.h"

#include <cstring>

void LogStream::appendUtf8(const char *s)
{
    if (!s)
        return;
    const std::size_t length = std::strlen(s);
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            // Nothing has been appended yet, so the whole string is converted, including the ASCII
            // part already scanned.
            text->append(QString::fromUtf8(s, int(length)));
            return;
        }
    }
    text->append(QLatin1String(s, int(length)));
}

LogStream &LogStream::number(qlonglong n)
{
    if (n >= 0)
        return number(qulonglong(n));
    // The magnitude, which for the smallest value does not fit the signed type.
    text->append(QLatin1Char('-'));
    // Unsigned arithmetic wraps: -5 converts to 2^64 - 5, and 0 minus that gives 5.
    return number(0 - qulonglong(n));
}

LogStream &LogStream::number(qulonglong n)
{
    // The largest 64-bit value has 20 digits, so 24 are enough; they are filled from the end
    // backwards.
    char digits[24];
    char *out = digits + sizeof digits;
    // The body runs once even for 0, which prints as "0".
    do {
        *--out = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    text->append(QLatin1String(out, int(digits + sizeof digits - out)));
    return space();
}
