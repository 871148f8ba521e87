// The Windows functions behind the caller check, against this process's own loopback connection:
// the TCP table lists it, and this process's token names its user and program. Wine's table gives
// 0 as every row's process, which the lookup takes as an unknown owner.
#include "processtable.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <windows.h>

namespace {

TEST(WindowsCallerLookup, TheTableListsThisProcesssConnectionAndItsTokenNamesItsUser)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    ASSERT_TRUE(server.waitForNewConnection(5000));

    const ProcessTableSystem system = windowsProcessTable();
    QVector<TcpConnectionRow> rows;
    QString error;
    ASSERT_TRUE(system.tcpTable(&rows, &error)) << qPrintable(error);
    const TcpConnectionRow *row =
        findCallingEnd(rows, QHostAddress::LocalHost, client.localPort(), server.serverPort());
    ASSERT_NE(row, nullptr) << "the client's end is not in the table";
    const std::uint32_t self = ::GetCurrentProcessId();
    if (row->owner != 0)
        EXPECT_EQ(row->owner, self);

    QString sid;
    QString account;
    ASSERT_TRUE(system.tokenUser(self, &sid, &account, &error)) << qPrintable(error);
    EXPECT_TRUE(sid.startsWith(QLatin1String("S-1-"))) << qPrintable(sid);
    EXPECT_FALSE(account.isEmpty());
    EXPECT_EQ(QFileInfo(system.programPath(self)).fileName().toLower(),
              QFileInfo(QCoreApplication::applicationFilePath()).fileName().toLower());

    // Through the whole lookup: this process's own user, or, where the table names no process
    // (Wine), an unknown owner with the reason.
    const CallerIdentity identity = processTableLookup(system).owner(
        QHostAddress::LocalHost, client.localPort(), server.serverPort());
    if (row->owner != 0) {
        EXPECT_TRUE(identity.known) << qPrintable(identity.reason);
        EXPECT_EQ(identity.id, sid);
    } else {
        EXPECT_FALSE(identity.known);
        EXPECT_TRUE(identity.reason.contains(QLatin1String("names no owning process")));
    }
}

} // namespace
