#include "functionname.h"

#include "perthread.h"

#include <QRegularExpression>

#include <cstring>

namespace logformat {

namespace {

// Call sites pass the same few signature literals over and over, so the cleaned names are
// kept per thread, keyed by the pointer; the text is compared as well because a caller may
// reuse one buffer for different signatures.
struct CleanedName
{
    const char *function = nullptr;
    QByteArray signature;
    QString name;
};

constexpr int cleanedNameSlots = 64;
constexpr int maxCachedSignatureLength = 2048;

int cleanedNameSlot(const char *function)
{
    const quintptr key = reinterpret_cast<quintptr>(function);
    return int((key >> 3) ^ (key >> 11)) & (cleanedNameSlots - 1);
}

// What the name cleaning keeps per thread.
struct ThreadNames
{
    CleanedName cache[cleanedNameSlots];
    const QRegularExpression lambdaPattern{QStringLiteral("::<lambda\\(.*?\\)>")};
};

ThreadNames &threadNames()
{
    return perThread<ThreadNames>();
}

} // namespace

QString strippedFunctionName(const char *function)
{
    if (!function)
        return QString();

    CleanedName &entry = threadNames().cache[cleanedNameSlot(function)];
    if (entry.function == function && std::strcmp(entry.signature.constData(), function) == 0)
        return entry.name;

    const QString name = QString::fromLatin1(cleanFunctionSignature(function));
    const size_t length = std::strlen(function);
    if (length <= size_t(maxCachedSignatureLength)) {
        entry.function = function;
        entry.signature = QByteArray(function, int(length));
        entry.name = name;
    }
    return name;
}

QByteArray cleanFunctionSignature(const char *function)
{
    QByteArray info(function);
    if (info.isEmpty())
        return info;

    // A trailing "[with T = ...]" note names template arguments; it goes first.
    if (info.endsWith(']')) {
        for (int pos = info.size() - 2; pos > 0; --pos) {
            if (info.at(pos) == '[')
                info.truncate(pos);
        }
    }

    bool hasLambda = false;
    // The literal check keeps the regular expression off the common path; without that text
    // the expression cannot match.
    if (info.contains("::<lambda(")) {
        const QRegularExpressionMatch match =
            threadNames().lambdaPattern.match(QString::fromLatin1(info));
        if (match.hasMatch()) {
            info.remove(match.capturedStart(), match.capturedLength());
            hasLambda = true;
        }
    }

    info.replace("operator ", "operator");

    // Removes the argument list, and the argument lists of a returned function pointer.
    for (;;) {
        const int close = info.lastIndexOf(')');
        if (close == -1)
            return info;
        int depth = 1;
        int pos = close - 1;
        for (; pos > 0; --pos) {
            const char c = info.at(pos);
            if (c == ')') {
                ++depth;
            } else if (c == '(') {
                if (--depth == 0)
                    break;
            }
        }
        if (depth != 0)
            return info;
        info.truncate(pos);

        if (info.endsWith(')')) {
            const int callOperator = info.indexOf("operator()");
            if (callOperator == -1 || callOperator + 10 != info.size()) {
                const int open = info.indexOf('(');
                if (open > 0)
                    info.remove(0, open);
                info.chop(1);
                continue;
            }
        }
        break;
    }

    if (hasLambda)
        info.append("::lambda");

    int pos = info.size() - 1 - (hasLambda ? 8 : 0);
    const auto endsAt = [&](const char *name, int end) {
        const int start = info.indexOf(name);
        return start != -1 && start + int(std::strlen(name)) - 1 == end;
    };
    switch (info.at(pos)) {
    case ')':
        if (endsAt("operator()", pos))
            pos -= 2;
        break;
    case '<':
        if (endsAt("operator<", pos))
            pos -= 1;
        break;
    case '>':
        if (endsAt("operator>", pos))
            pos -= 1;
        break;
    case '=':
        if (endsAt("operator<=", pos) || endsAt("operator>=", pos))
            pos -= 2;
        break;
    default:
        break;
    }

    // Walks back over the qualified name to the space before it; return type and calling
    // convention lie beyond that space.
    int parenDepth = 0;
    int templateDepth = 0;
    for (; pos > -1; --pos) {
        if (parenDepth < 0 || templateDepth < 0)
            return info;
        const char c = info.at(pos);
        if (c == ')')
            ++parenDepth;
        else if (c == '(')
            --parenDepth;
        else if (c == '>')
            ++templateDepth;
        else if (c == '<')
            --templateDepth;
        else if (c == ' ' && parenDepth == 0 && templateDepth == 0)
            break;
    }
    info = info.mid(pos + 1);

    while (info.startsWith('*') || info.startsWith('&'))
        info.remove(0, 1);

    // Template argument lists, and compiler-generated names in angle brackets, go last.
    while (info.contains('>') && info.contains('<')) {
        const int end = info.lastIndexOf('>');
        int depth = 1;
        int start = end - 1;
        for (; start > 0; --start) {
            const char c = info.at(start);
            if (c == '>') {
                ++depth;
            } else if (c == '<') {
                if (--depth == 0)
                    break;
            }
        }
        if (depth != 0)
            start = 1;
        if (start > end)
            break;
        info.remove(start, end - start + 1);
    }

    return info;
}

} // namespace logformat
