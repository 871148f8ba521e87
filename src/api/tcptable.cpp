/*
 * Turns the text of Linux's TCP table into rows and finds in them the client's end of a
 * connection. parseProcNetTcp splits the text into lines and fields and has parseEndpoint decode
 * both address columns, word by word through parseWord. findCallingEnd then searches the rows it
 * is handed. No state is kept, so an answer is only as fresh as the text that was parsed.
 */
#include "tcptable.h"

#include <QList>

#include <cstring>

namespace {

// One 32-bit word of an address as the kernel prints it: the word's bytes in memory order, read
// as a native integer and printed in hex. Copying the integer back gives the bytes as they were.
bool parseWord(const QByteArray &hex, quint8 *bytes)
{
    bool ok = false;
    const quint32 word = hex.toUInt(&ok, 16);
    if (!ok)
        return false;
    // On a little-endian machine "0100007F" reads as 0x0100007F, whose bytes in memory are 7F 00
    // 00 01, so 127.0.0.1.
    std::memcpy(bytes, &word, sizeof word);
    return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and the port (IPv6).
bool parseEndpoint(const QByteArray &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.indexOf(':');
    if (colon < 0)
        return false;
    const QByteArray hex = text.left(colon);
    bool ok = false;
    const uint value = text.mid(colon + 1).toUInt(&ok, 16);
    // The port is printed as an ordinary hex number, with no byte swapping: "1F90" is 8080.
    if (!ok || value > 0xFFFF)
        return false;
    *port = quint16(value);
    if (hex.size() == 8) {
        quint8 bytes[4];
        if (!parseWord(hex, bytes))
            return false;
        // Shifts give the host-order number that QHostAddress takes, whatever the machine's byte
        // order: 0x7F000001 for 127.0.0.1.
        const quint32 ipv4 = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) |
                             (quint32(bytes[2]) << 8) | quint32(bytes[3]);
        address->setAddress(ipv4);
        return true;
    }
    if (hex.size() == 32) {
        Q_IPV6ADDR ipv6;
        for (int word = 0; word < 4; ++word) {
            if (!parseWord(hex.mid(word * 8, 8), &ipv6.c[word * 4]))
                return false;
        }
        address->setAddress(ipv6);
        return true;
    }
    return false;
}

bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace

QVector<TcpConnectionRow> parseProcNetTcp(const QByteArray &text)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    constexpr int kLocal = 1, kRemote = 2, kState = 3, kUid = 7, kInode = 9;
    constexpr char kListenState[] = "0A";
    QVector<TcpConnectionRow> rows;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Drops the heading, whose first field "sl" has no colon, and the empty piece after a
        // final line feed. The size check also keeps the indexes below in range.
        if (fields.size() <= kInode || !fields.first().endsWith(':'))
            continue;
        TcpConnectionRow row;
        bool uidOk = false;
        bool inodeOk = false;
        row.owner = fields[kUid].toUInt(&uidOk);
        row.inode = fields[kInode].toULongLong(&inodeOk);
        if (!uidOk || !inodeOk || !parseEndpoint(fields[kLocal], &row.local, &row.localPort) ||
            !parseEndpoint(fields[kRemote], &row.remote, &row.remotePort))
            continue;
        row.listening = fields[kState] == kListenState;
        rows.append(row);
    }
    return rows;
}

const TcpConnectionRow *findCallingEnd(const QVector<TcpConnectionRow> &rows,
                                       const QHostAddress &peer, quint16 peerPort,
                                       quint16 serverPort)
{
    for (const TcpConnectionRow &row : rows) {
        if (row.listening || row.localPort != peerPort || !sameAddress(row.local, peer))
            continue;
        if (serverPort != 0 && row.remotePort != serverPort)
            continue;
        // Points into the caller's vector, so it holds only until that vector is changed or
        // destroyed.
        return &row;
    }
    return nullptr;
}
