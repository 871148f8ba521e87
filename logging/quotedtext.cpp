/*
 * Puts text in double quotes with backslash escapes. appendQuoted first scans for a unit that is
 * not plain; if there is none it copies the text as it stands, otherwise quote rebuilds it unit by
 * unit in a buffer sized for the worst case. Both go by isPlain, so plain text comes out the same
 * by either path.
 */
#include "quotedtext.h"

namespace {

// Printed as it is. Surrogates are never printable on their own; pairs are handled below.
inline bool isPlain(ushort c)
{
    // ASCII is decided without a Unicode table lookup; quote and backslash are excluded because
    // they need escaping, 0x7f because it is a control character.
    if (c < 0x80)
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    return QChar::isPrint(uint(c));
}

inline ushort hexDigit(uint value)
{
    return ushort("0123456789ABCDEF"[value & 0xf]);
}

ushort *putHex(ushort *out, uint value, int digits)
{
    // Highest digit first: 0x1F with 4 digits uses shifts 12, 8, 4 and 0 and gives 001F.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = hexDigit(value >> shift);
    return out;
}

inline ushort *putEscape(ushort *out, ushort letter)
{
    *out++ = '\\';
    *out++ = letter;
    return out;
}

} // namespace

QString QuotedText::quote(QStringView text)
{
    // No unit takes more than six in the quoted form (\uXXXX; a pair's \UXXXXXXXX is five each).
    QString quoted(int(text.size()) * 6 + 2, Qt::Uninitialized);
    ushort *const start = reinterpret_cast<ushort *>(quoted.data());
    ushort *out = start;
    *out++ = '"';

    const ushort *p = reinterpret_cast<const ushort *>(text.data());
    const ushort *const end = p + text.size();
    while (p != end) {
        const ushort c = *p;
        if (isPlain(c)) {
            *out++ = c;
            ++p;
            continue;
        }

        switch (c) {
        case '"':
        case '\\':
            out = putEscape(out, c);
            ++p;
            continue;
        case '\b':
            out = putEscape(out, 'b');
            ++p;
            continue;
        case '\f':
            out = putEscape(out, 'f');
            ++p;
            continue;
        case '\n':
            out = putEscape(out, 'n');
            ++p;
            continue;
        case '\r':
            out = putEscape(out, 'r');
            ++p;
            continue;
        case '\t':
            out = putEscape(out, 't');
            ++p;
            continue;
        default:
            break;
        }

        if (QChar::isHighSurrogate(c) && p + 1 != end && QChar::isLowSurrogate(p[1])) {
            const uint ucs4 = QChar::surrogateToUcs4(c, p[1]);
            if (QChar::isPrint(ucs4)) {
                *out++ = c;
                *out++ = p[1];
            } else {
                // For example, the pair DB40 DC01 is U+E0001, a format character that is not
                // printable, and becomes \U000E0001.
                out = putHex(putEscape(out, 'U'), ucs4, 8);
            }
            p += 2;
            continue;
        }

        // Control characters, lone surrogates and anything else that is not printable.
        out = putHex(putEscape(out, 'u'), c, 4);
        ++p;
    }

    *out++ = '"';
    // Cuts off the unused, uninitialized tail; out stands just past the closing quote.
    quoted.truncate(int(out - start));
    return quoted;
}

void QuotedText::appendQuoted(QString &out, QStringView text)
{
    const ushort *const begin = reinterpret_cast<const ushort *>(text.data());
    const ushort *const end = begin + text.size();
    // Printable surrogate pairs also stop this scan, since it looks at single units; quote then
    // copies them unchanged. Empty text skips the loop and gives two quotes.
    for (const ushort *p = begin; p != end; ++p) {
        if (!isPlain(*p)) {
            out.append(quote(text));
            return;
        }
    }
    out.reserve(out.size() + int(text.size()) + 2);
    out.append(QLatin1Char('"'));
    out.append(text);
    out.append(QLatin1Char('"'));
}
