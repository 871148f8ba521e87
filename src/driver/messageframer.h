#pragma once

#include <QByteArray>

// Cuts the driver's byte stream into whole messages.
//
// A message starts at a '{' and ends at the '}' that balances it or at a line feed, whichever
// comes first: the driver usually ends each message with a line feed, but not always, and a
// message that never balances must not hold up the ones behind it. A line-ended message is
// yielded even when it does not balance; it fails to parse later and is logged there, so a
// broken line costs only itself.
//
// Between messages, spaces, tabs, CRs and line feeds are skipped silently; anything else is
// skipped and counted, and the count is logged once when the next message begins.
//
// A message longer than kMaxMessageBytes (counting any blanks before its line feed) is dropped and
// logged with the number of bytes it had reached when it went over (its bytes up to and including
// the one that took it past the cap, so at least kMaxMessageBytes + 1): the rest of it is thrown
// away as it arrives, unseen by anyone, and a line that never ends still gets its log line. Only
// the scanning state is kept while its rest goes by, so one runaway sender cannot make the buffer
// grow without bound.
//
// What comes out, log lines included, does not depend on how the bytes are split across
// append() calls.
class MessageFramer
{
public:
    static constexpr int kMaxMessageBytes = 16 * 1024 * 1024;

    // Bytes as read from the socket.
    void append(const QByteArray &bytes);
    // The next whole message, if one is complete. It starts with '{'; a line-ended message has
    // no line feed and no CRs, spaces or tabs at its end.
    bool next(QByteArray &message);
    // A new connection: forgets everything pending, an unlogged count of skipped bytes too.
    void reset();
    // Bytes held for an incomplete message, and bytes appended but not looked at yet.
    int pendingBytes() const;

private:
    enum class State {
        Between,    // outside any message
        InMessage,  // the message starting at m_messageStart is not complete yet
        Discarding, // a message went over the cap; its rest is thrown away
    };

    int scanMessage(const char *data, int from, int to);
    void skipBetween(const char *data, int size);
    void beginMessage();
    void takeMessage(QByteArray &message, int start, int length);
    void dropScanned();
    void compact();

    QByteArray m_buffer;
    int m_scan = 0;         // the first byte of m_buffer not looked at yet
    int m_messageStart = 0; // where the pending message starts in m_buffer, while InMessage
    State m_state = State::Between;
    // How far into the pending (or discarded) message the scan has come.
    int m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
    qint64 m_skipped = 0;
};
