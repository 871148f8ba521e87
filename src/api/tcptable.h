#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QVector>

#include <cstdint>

// One connection of the system's TCP table, as seen from one end: its own address and the other
// end's, and who owns that end (a user id in Linux's /proc/net/tcp, a process id in Windows'
// table).
struct TcpConnectionRow
{
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress remote;
    quint16 remotePort = 0;
    std::uint32_t owner = 0;
    // The socket's inode (Linux), by which its process can be found; 0 where there is none.
    std::uint64_t inode = 0;
    bool listening = false;
};

// The rows of /proc/net/tcp or /proc/net/tcp6. Lines that do not read as a connection are
// skipped: the table is the kernel's, and a line we cannot read is not a caller.
QVector<TcpConnectionRow> parseProcNetTcp(const QByteArray &text);

// The calling end of the connection a server sees as coming from peer:peerPort: the row whose
// own address is the peer's and whose other end is the server's port (serverPort 0: any port).
// An IPv4 peer also matches its IPv4-mapped IPv6 form (a dual-stack client socket). Null when
// there is no such row.
const TcpConnectionRow *findCallingEnd(const QVector<TcpConnectionRow> &rows,
                                       const QHostAddress &peer, quint16 peerPort,
                                       quint16 serverPort);
