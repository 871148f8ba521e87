#include "messageframer.h"

#include "logcategories.h"
#include "logger.h"

#include <algorithm>

namespace {

inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What may stand before the line feed that ends a message without being part of it.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

int withoutTrailingBlanks(const char *message, int length)
{
    // The first byte is the '{', never a blank.
    while (length > 1 && isBlank(message[length - 1]))
        --length;
    return length;
}

void logDropped(qint64 length)
{
    LOG_ERROR(Log::kConnector) << " Dropped an incoming line longer than 16 MiB, bytes:" << length;
}

} // namespace

void MessageFramer::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // An empty buffer takes the bytes by sharing them, which the usual one-message read relies
    // on to reach next() without a copy.
    compact();
    m_buffer.append(bytes);
}

bool MessageFramer::next(QByteArray &message)
{
    while (m_scan < m_buffer.size()) {
        const char *data = m_buffer.constData();
        const int size = m_buffer.size();

        if (m_state == State::Between) {
            skipBetween(data, size);
            if (m_scan < size)
                beginMessage();
        } else if (m_state == State::InMessage) {
            const qint64 cap = qint64(m_messageStart) + kMaxMessageBytes;
            const int to = int(std::min<qint64>(size, cap));
            const int end = scanMessage(data, m_scan, to);
            if (end >= 0) {
                const int length = data[end] == '\n' ? withoutTrailingBlanks(data + m_messageStart,
                                                                             end - m_messageStart)
                                                     : end + 1 - m_messageStart;
                m_scan = end + 1;
                m_state = State::Between;
                takeMessage(message, m_messageStart, length);
                return true;
            }
            m_scan = to;
            if (to == size)
                continue;
            // The message is as long as it may be and has not ended; the byte past the cap
            // decides.
            const char c = data[to];
            if (c == '\n') {
                m_scan = to + 1;
                m_state = State::Between;
                takeMessage(message, m_messageStart,
                            withoutTrailingBlanks(data + m_messageStart, kMaxMessageBytes));
                return true;
            }
            logDropped(qint64(kMaxMessageBytes) + 1);
            // The byte past the cap is scanned again while discarding: it may end the message.
            m_state = State::Discarding;
            dropScanned();
        } else {
            const int end = scanMessage(data, m_scan, size);
            if (end < 0) {
                m_scan = size;
            } else {
                m_scan = end + 1;
                m_state = State::Between;
            }
        }
    }
    compact();
    return false;
}

void MessageFramer::reset()
{
    m_buffer = QByteArray();
    m_scan = 0;
    m_messageStart = 0;
    m_state = State::Between;
    m_depth = 0;
    m_inString = false;
    m_escape = false;
    m_skipped = 0;
}

int MessageFramer::pendingBytes() const
{
    const int first = m_state == State::InMessage ? m_messageStart : m_scan;
    return m_buffer.size() - first;
}

// Scans message bytes in [from, to) and returns where the message ends (its line feed or its
// balancing '}'), or -1 when it goes on past them. The state lives in locals so that the loop
// stays in registers.
int MessageFramer::scanMessage(const char *data, int from, int to)
{
    int depth = m_depth;
    bool inString = m_inString;
    bool escape = m_escape;
    int end = -1;
    for (int i = from; i < to; ++i) {
        const char c = data[i];
        // A line feed ends a message even inside a string, so that a line that never balances
        // cannot swallow the ones after it.
        if (c == '\n') {
            end = i;
            break;
        }
        if (inString) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            end = i;
            break;
        }
    }
    m_depth = depth;
    m_inString = inString;
    m_escape = escape;
    return end;
}

void MessageFramer::skipBetween(const char *data, int size)
{
    int i = m_scan;
    qint64 skipped = m_skipped;
    for (; i < size; ++i) {
        const char c = data[i];
        if (c == '{')
            break;
        skipped += !isSpace(c);
    }
    m_scan = i;
    m_skipped = skipped;
}

void MessageFramer::beginMessage()
{
    if (m_skipped > 0) {
        LOG_WARNING(Log::kConnector)
            << " Skipped bytes that are not a message, bytes:" << m_skipped;
        m_skipped = 0;
    }
    m_state = State::InMessage;
    m_messageStart = m_scan;
    m_depth = 0;
    m_inString = false;
    m_escape = false;
}

void MessageFramer::takeMessage(QByteArray &message, int start, int length)
{
    // Whatever follows up to the next message is skipped now: when that is the rest of the
    // buffer, the buffer itself becomes the message instead of a copy of part of it.
    skipBetween(m_buffer.constData(), m_buffer.size());
    if (m_scan < m_buffer.size()) {
        message = m_buffer.mid(start, length);
        return;
    }
    message.swap(m_buffer);
    m_buffer.clear();
    m_scan = 0;
    message.truncate(start + length);
    if (start > 0)
        message.remove(0, start);
}

// Lets go of what has been scanned, the allocation too: after a message went over the cap the
// buffer may be 16 MiB large.
void MessageFramer::dropScanned()
{
    m_buffer = m_scan < m_buffer.size() ? m_buffer.mid(m_scan) : QByteArray();
    m_scan = 0;
    m_messageStart = 0;
}

void MessageFramer::compact()
{
    const int first = m_state == State::InMessage ? m_messageStart : m_scan;
    if (first >= m_buffer.size()) {
        m_buffer = QByteArray();
        m_scan = 0;
        m_messageStart = 0;
        return;
    }
    if (first > 0 && first >= m_buffer.size() - first) {
        m_buffer.remove(0, first);
        m_scan -= first;
        if (m_state == State::InMessage)
            m_messageStart = 0;
    }
}
