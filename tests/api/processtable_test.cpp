// The owner of a connection the Windows way, through its seam: the TCP table's owning process,
// then the user of that process's token. Built into the Linux tests and the Windows test program.
#include "processtable.h"

#include <gtest/gtest.h>

namespace {

// The Windows way through its seam: the table's owning process, then its token's user.
TEST(ProcessTable, TheOwnerIsTheTokenUserOfTheProcessTheTableNames)
{
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    auto row = [&](quint16 local, quint32 pid) {
        TcpConnectionRow r;
        r.local = loopback;
        r.localPort = local;
        r.remote = loopback;
        r.remotePort = 4042;
        r.owner = pid;
        return r;
    };
    ProcessTableSystem system;
    system.tcpTable = [&](QVector<TcpConnectionRow> *rows, QString *) {
        // Wine's table names no process (0); 777 is gone before its token is read.
        *rows = {row(50000, 1234), row(50001, 0), row(50002, 777)};
        return true;
    };
    system.tokenUser = [](std::uint32_t pid, QString *sid, QString *account, QString *error) {
        if (pid != 1234) {
            *error = QStringLiteral("system error 87");
            return false;
        }
        *sid = QStringLiteral("S-1-5-21-1-2-3-1001");
        *account = QStringLiteral("POS\\cashier");
        return true;
    };
    system.programPath = [](std::uint32_t pid) {
        return pid == 1234 ? QStringLiteral("C:\\Terminal\\terminal.exe") : QString();
    };
    const CallerLookup lookup = processTableLookup(system);

    CallerIdentity known = lookup.owner(loopback, 50000, 4042);
    EXPECT_TRUE(known.known);
    EXPECT_EQ(known.id, QStringLiteral("S-1-5-21-1-2-3-1001"));
    EXPECT_EQ(known.account, QStringLiteral("POS\\cashier"));
    EXPECT_EQ(known.pid, 1234);
    lookup.process(&known);
    EXPECT_EQ(known.program, QStringLiteral("C:\\Terminal\\terminal.exe"));

    struct Case
    {
        quint16 port;
        const char *reason;
    };
    for (const Case &c : {Case{50001, "names no owning process"},
                          Case{50002, "the user of process 777 cannot be read"},
                          Case{50003, "not in the TCP table"}}) {
        SCOPED_TRACE(c.port);
        const CallerIdentity unknown = lookup.owner(loopback, c.port, 4042);
        EXPECT_FALSE(unknown.known);
        EXPECT_TRUE(unknown.id.isEmpty());
        EXPECT_TRUE(unknown.reason.contains(QLatin1String(c.reason))) << qPrintable(unknown.reason);
    }

    system.tcpTable = [](QVector<TcpConnectionRow> *, QString *error) {
        *error = QStringLiteral("system error 50");
        return false;
    };
    const CallerIdentity noTable = processTableLookup(system).owner(loopback, 50000, 4042);
    EXPECT_FALSE(noTable.known);
    EXPECT_TRUE(noTable.reason.contains(QLatin1String("system error 50")));
}

} // namespace
