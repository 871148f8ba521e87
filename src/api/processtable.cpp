/*
 * Answers who owns a TCP connection in two steps: the table row of the calling end gives the
 * process id, then that process's token gives the user. Known is set only after both succeed; an
 * earlier return leaves a reason instead. The program is looked up separately, from the process id
 * the owner step stored.
 */
#include "processtable.h"

#include <memory>
#include <utility>

namespace {

CallerIdentity ownerFromTable(const ProcessTableSystem &system, const QHostAddress &peer,
                              quint16 peerPort, quint16 serverPort)
{
    CallerIdentity identity;
    QVector<TcpConnectionRow> rows;
    QString error;
    if (!system.tcpTable || !system.tcpTable(&rows, &error)) {
        identity.reason = QStringLiteral("the TCP table cannot be read: %1").arg(error);
        return identity;
    }
    const TcpConnectionRow *row = findCallingEnd(rows, peer, peerPort, serverPort);
    if (!row) {
        identity.reason = QStringLiteral("the connection is not in the TCP table");
        return identity;
    }
    // Process id 0 is the system's idle process, which owns no connection: the table did not
    // name the owner.
    if (row->owner == 0) {
        identity.reason = QStringLiteral("the TCP table names no owning process");
        return identity;
    }
    // Stored before the token is read, so that the program can still be looked up when the user
    // cannot.
    identity.pid = row->owner;
    if (!system.tokenUser ||
        !system.tokenUser(row->owner, &identity.id, &identity.account, &error)) {
        identity.id.clear();
        identity.reason =
            QStringLiteral("the user of process %1 cannot be read: %2").arg(row->owner).arg(error);
        return identity;
    }
    identity.known = true;
    return identity;
}

} // namespace

CallerLookup processTableLookup(ProcessTableSystem system)
{
    // Both functions share this one copy, which lives as long as either of them does.
    auto shared = std::make_shared<const ProcessTableSystem>(std::move(system));
    CallerLookup lookup;
    lookup.owner = [shared](const QHostAddress &peer, quint16 peerPort, quint16 serverPort) {
        return ownerFromTable(*shared, peer, peerPort, serverPort);
    };
    lookup.process = [shared](CallerIdentity *identity) {
        if (identity->pid > 0 && shared->programPath)
            identity->program = shared->programPath(std::uint32_t(identity->pid));
    };
    return lookup;
}
