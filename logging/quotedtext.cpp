#include "quotedtext.h"

namespace {

// Printed as it is. Surrogates are never printable on their own; pairs are handled below.
inline bool isPlain(ushort c)
{
    if (c < 0x80)
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    return QChar::isPrint(uint(c));
}

inline QChar hexDigit(uint value)
{
    return QLatin1Char("0123456789ABCDEF"[value & 0xf]);
}

void appendHex(QString &out, uint value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigit(value >> shift);
}

} // namespace

QString QuotedText::quote(QStringView text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += QLatin1Char('"');

    const QChar *const begin = text.data();
    const QChar *const end = begin + text.size();
    const QChar *p = begin;
    while (p != end) {
        // Runs of plain characters are copied in one piece.
        const QChar *run = p;
        while (run != end && isPlain(run->unicode()))
            ++run;
        if (run != p) {
            out.append(p, int(run - p));
            p = run;
            continue;
        }

        const ushort c = p->unicode();
        switch (c) {
        case '"':
        case '\\':
            out += QLatin1Char('\\');
            out += *p;
            ++p;
            continue;
        case '\b':
            out += QLatin1String("\\b");
            ++p;
            continue;
        case '\f':
            out += QLatin1String("\\f");
            ++p;
            continue;
        case '\n':
            out += QLatin1String("\\n");
            ++p;
            continue;
        case '\r':
            out += QLatin1String("\\r");
            ++p;
            continue;
        case '\t':
            out += QLatin1String("\\t");
            ++p;
            continue;
        default:
            break;
        }

        if (QChar::isHighSurrogate(c) && p + 1 != end && QChar::isLowSurrogate(p[1].unicode())) {
            const uint ucs4 = QChar::surrogateToUcs4(c, p[1].unicode());
            if (QChar::isPrint(ucs4)) {
                out.append(p, 2);
            } else {
                out += QLatin1String("\\U");
                appendHex(out, ucs4, 8);
            }
            p += 2;
            continue;
        }

        // Control characters, lone surrogates and anything else that is not printable.
        out += QLatin1String("\\u");
        appendHex(out, c, 4);
        ++p;
    }

    out += QLatin1Char('"');
    return out;
}
