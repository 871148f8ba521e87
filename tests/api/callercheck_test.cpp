// Who may call: the owner of a connection read from the system's TCP table, judged once per
// connection, and a refused caller kept away from the driver; through a real channel with the
// stand-in driver behind a real connector.
#include "apitexts.h"
#include "server_fixture.h"
#include "tcptable.h"

#include <QtEndian>

#include <atomic>
#include <unistd.h>

using namespace servertest;
using dkkt_tspiot::EncryptedData;
using google::protobuf::Empty;

namespace {

// /proc/net/tcp and tcp6 as the kernel prints them on a little-endian machine: the first client
// (uid 1000) at 127.0.0.1:40000 calling port 4042, the server's end of it (uid 0), a listener,
// and a dual-stack client (uid 1001) at ::ffff:127.0.0.1:40001.
const char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0FCA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:0FCA 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2222 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:0FCA 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 "
    "3333 1 0000000000000000 20 4 30 10 -1\n"
    "garbage that is no row\n";
// An IPv6 address is printed as four 32-bit words, each in the machine's byte order. The third
// word, FFFF0000, therefore holds the bytes 00 00 FF FF, and the fourth, 0100007F, holds 7F 00 00
// 01, which together give ::ffff:127.0.0.1. Ports are plain hex: 9C41 is 40001 and 0FCA is 4042.
const char kTcp6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:0FCA 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 4444 1 0000000000000000 20 4 30 10 "
    "-1\n";

// Both ends of a loopback connection are in the same table, so an address and port alone could
// name the server's own row. What tells them apart is direction: the caller's row has the peer's
// port as its local port and the server's as its remote one.
TEST(TcpTable, TheCallingEndIsTheRowOfThePeersAddressTowardsTheServer)
{
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        GTEST_SKIP() << "the sample tables are a little-endian machine's";
    // Five lines go in and three rows come out: the header and the garbage line are dropped
    // without spoiling the rows around them.
    const QVector<TcpConnectionRow> v4 = parseProcNetTcp(kTcp);
    ASSERT_EQ(v4.size(), 3);
    // State 0A in the st column is the kernel's code for a listening socket; the established rows
    // carry 01.
    EXPECT_TRUE(v4[0].listening);
    EXPECT_EQ(v4[1].local, QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(v4[1].localPort, 40000);
    EXPECT_EQ(v4[1].remotePort, 4042);
    const QVector<TcpConnectionRow> v6 = parseProcNetTcp(kTcp6);
    ASSERT_EQ(v6.size(), 1);

    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    struct Case
    {
        const char *name;
        // A reference to v4 or v6 above, so those tables have to outlive the cases.
        const QVector<TcpConnectionRow> &rows;
        quint16 peerPort;
        quint16 serverPort;
        int owner; // -1: no row
    };
    // Server port 0 means that any remote port matches, while a known port must be equal: peer
    // 40000 gives uid 1000 with 0 or 4042, and no row with 5000.
    const Case cases[] = {
        {"the client, not the server's end of it", v4, 40000, 4042, 1000},
        {"any server port before it is known", v4, 40000, 0, 1000},
        {"another server's port", v4, 40000, 5000, -1},
        {"the listener's port is no caller", v4, 4042, 0, 0},
        {"no such peer", v4, 40002, 4042, -1},
        {"a dual-stack client by its mapped address", v6, 40001, 4042, 1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TcpConnectionRow *row = findCallingEnd(c.rows, loopback, c.peerPort, c.serverPort);
        // Owner 0 is a real answer, the uid of root, and must not be taken for a missing row;
        // hence -1 for that.
        if (c.owner < 0) {
            EXPECT_EQ(row, nullptr);
        } else {
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(int(row->owner), c.owner);
        }
    }
}

TEST(CallerCheck, PeerAddressesAsGrpcNamesThem)
{
    struct Case
    {
        const char *peer;
        const char *address; // null: not a TCP peer
        quint16 port;
    };
    // Brackets may arrive as they are or percent-encoded as %5B and %5D, and both forms must
    // parse. Port 99999 does not fit in 16 bits and has to fail as a whole; cut down to quint16 it
    // would pass as 34463.
    const Case cases[] = {
        {"ipv4:127.0.0.1:54321", "127.0.0.1", 54321},
        {"ipv6:[::1]:40000", "::1", 40000},
        {"ipv6:%5B::ffff:127.0.0.1%5D:40001", "::ffff:127.0.0.1", 40001},
        {"unix:/run/x.sock", nullptr, 0},
        {"ipv4:127.0.0.1", nullptr, 0},
        {"ipv4:127.0.0.1:99999", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        QHostAddress address;
        quint16 port = 0;
        const bool parsed = CallerCheck::parsePeer(c.peer, &address, &port);
        // The address and port are compared only after a success, so nothing is required of the
        // two outputs when parsing fails.
        ASSERT_EQ(parsed, c.address != nullptr);
        if (parsed) {
            EXPECT_EQ(address, QHostAddress(QString::fromLatin1(c.address)));
            EXPECT_EQ(port, c.port);
        }
    }
}

// The lookup is replaced by one with fixed answers, so the tests choose who the caller is without
// needing a second account. The number of lookups and of refusal lines in the log then shows
// whether a verdict is kept for the connection or made again for each call.
class WhoMayCall : public ServiceTest
{
protected:
    // Serves with a check whose lookup answers uid for every connection and counts its calls.
    void startWithOwner(const QString &uid, const QString &allowed)
    {
        CallerLookup lookup;
        // uid is captured by value because the lookup runs on later calls, after startWithOwner
        // has returned and its arguments may be gone.
        lookup.owner = [this, uid](const QHostAddress &, quint16, quint16) {
            ++lookups;
            CallerIdentity identity;
            identity.known = true;
            identity.id = uid;
            identity.account = QStringLiteral("user") + uid;
            return identity;
        };
        // The process is found by a separate step that adds to the identity already filled in by
        // owner. These fixed values are what the refusal warning is checked for.
        lookup.process = [](CallerIdentity *identity) {
            identity->pid = 4321;
            identity->program = QStringLiteral("/usr/bin/intruder");
        };
        // The check is set before startWithDriver, which takes no argument for it. The first field
        // of the allowed entry is the one matched with the caller; "till" is just its label.
        callerCheck = std::make_shared<CallerCheck>(
            QVector<AllowedCaller>{{allowed, QStringLiteral("till")}}, lookup);
        startWithDriver();
    }

    // Null means the fixture's first connection. Each call gets a fresh ClientContext, since gRPC
    // does not allow one to be reused, and a deadline turns a call that is never answered into a
    // failed status instead of a hang.
    Answer<dkkt_tspiot::EcrList> list(Stub *on = nullptr)
    {
        Stub *const target = on ? on : stub.get();
        return pumped([&] {
            grpc::ClientContext context;
            context.set_deadline(callDeadline());
            Answer<dkkt_tspiot::EcrList> answer;
            answer.status = target->GetConnectedEcrList(&context, Empty(), &answer.reply);
            return answer;
        });
    }
    std::unique_ptr<Stub> secondConnection()
    {
        // A channel argument of its own keeps gRPC from sharing the first one's connection.
        grpc::ChannelArguments arguments;
        arguments.SetInt("meroesm.test.connection", 2);
        return dkkt_tspiot::TSPIOTService::NewStub(
            grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(serverPort),
                                      grpc::InsecureChannelCredentials(), arguments));
    }
    QStringList refusals() const
    {
        return logs.lines().filter(QStringLiteral("Caller refused, not among the allowed callers"));
    }

    // Atomic because the lookup may run on one of the gRPC server's threads while the test's
    // thread reads the count.
    std::atomic<int> lookups{0};
};

} // namespace

TEST_F(WhoMayCall, AnAllowedAccountIsServedWithOneLookupPerConnection)
{
    startWithOwner(QStringLiteral("1000"), QStringLiteral("1000"));
    for (int i = 0; i < 3; ++i) {
        const Answer<dkkt_tspiot::EcrList> answer = list();
        ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
        EXPECT_EQ(answer.reply.list_size(), 2);
    }
    // The stream falls under the verdict already reached for its connection: after three requests
    // and this stream the count is still 1.
    std::unique_ptr<EventReader> cashiers = open(CashierChange);
    EXPECT_EQ(lookups.load(), 1);

    const std::unique_ptr<Stub> other = secondConnection();
    EXPECT_TRUE(list(other.get()).status.ok());
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_TRUE(refusals().isEmpty()) << qPrintable(refusals().join(QLatin1Char('\n')));
}

// Every method refuses, nothing reaches the driver, and the connection is named once.
TEST_F(WhoMayCall, AnotherAccountIsRefusedEverywhereWithOneWarningPerConnection)
{
    startWithOwner(QStringLiteral("65534"), QStringLiteral("1000"));
    // Starting the driver connection has already produced messages; dropping them leaves the check
    // at the end with what arrived during the refused calls.
    sim.clearReceived();

    struct Call
    {
        const char *name;
        std::function<grpc::Status(Stub *, grpc::ClientContext *)> run;
    };
    // These are the six requests of the service. Should one of them get past the check, its
    // message would show up among those the driver received.
    const Call calls[] = {
        {"GetConnectedEcrList",
         [](Stub *s, grpc::ClientContext *c) {
             dkkt_tspiot::EcrList r;
             return s->GetConnectedEcrList(c, Empty(), &r);
         }},
        {"Connect",
         [](Stub *s, grpc::ClientContext *c) {
             dkkt_tspiot::EcrInfo request;
             request.set_ecr_serial("0000000000000001");
             dkkt_tspiot::Error r;
             return s->Connect(c, request, &r);
         }},
        {"GetEcrInfo",
         [](Stub *s, grpc::ClientContext *c) {
             dkkt_tspiot::EcrInfo r;
             return s->GetEcrInfo(c, Empty(), &r);
         }},
        {"SetImcPermission",
         [](Stub *s, grpc::ClientContext *c) {
             dkkt_tspiot::ImcPermission request;
             request.set_success(true);
             Empty r;
             return s->SetImcPermission(c, request, &r);
         }},
        {"EncryptData",
         [](Stub *s, grpc::ClientContext *c) {
             EncryptedData r;
             return s->EncryptData(c, cipherRequest("aGVsbG8=", dkkt_tspiot::CONTROLLED), &r);
         }},
        {"DecryptData",
         [](Stub *s, grpc::ClientContext *c) {
             EncryptedData r;
             return s->DecryptData(c, cipherRequest("aGVsbG8=", dkkt_tspiot::CONTROLLED), &r);
         }},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        const grpc::Status status = pumped([&] {
            grpc::ClientContext context;
            context.set_deadline(callDeadline());
            return call.run(stub.get(), &context);
        });
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), ApiTexts::kCallerRefused);
    }
    for (MessageType kind : {ErrorType, CashierChange, PermissionRequests}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::unique_ptr<EventReader> reader = openStream(stub.get(), kind);
        // finish gives the call's final status, so the count below is read after the refusal, when
        // no stream of that kind may be left registered.
        const grpc::Status status = reader->finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(service->openStreamCount(kind), 0);
    }

    // Six requests and three streams make nine refused calls, yet one lookup and one warning, as
    // all of them share a connection.
    EXPECT_EQ(lookups.load(), 1);
    const QStringList warned = refusals();
    ASSERT_EQ(warned.size(), 1) << qPrintable(warned.join(QLatin1Char('\n')));
    EXPECT_TRUE(warned[0].startsWith(QStringLiteral("Warning|")));
    // The account and uid come from the owner lookup, the pid and program from the process step.
    // The peer is matched without its port, which the system picks anew for each connection.
    for (const char *part : {"\"user65534 (65534)\"", "process 4321", "\"/usr/bin/intruder\"",
                             "peer \"ipv4:127.0.0.1:"})
        EXPECT_TRUE(warned[0].contains(QLatin1String(part))) << qPrintable(warned[0]) << part;

    // A second connection of the same account is named again.
    const std::unique_ptr<Stub> other = secondConnection();
    EXPECT_EQ(list(other.get()).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    // The total is 2, not 1: the warning is held back per connection, not per account.
    EXPECT_EQ(refusals().size(), 2);

    // Nothing the refused caller sent reached the driver. (The connector lists the registers on
    // its own at its start and by its poll, whenever its thread runs.)
    QStringList received;
    for (const DriverMessage &message : sim.received()) {
        if (message.type != GetKktInfoList)
            received.append(messageTypeName(message.type));
    }
    EXPECT_TRUE(received.isEmpty()) << qPrintable(received.join(QLatin1Char(' ')));
}

// The system's own table, for this very process: its uid is allowed, another one is not; the
// refusal names this process and its program.
TEST_F(WhoMayCall, TheSystemTableNamesThisProcessAsTheCaller)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Wine's table names no owning process";
#else
    const QString self = QString::number(::getuid());
    // This uid need not belong to an existing account; it just has to differ from the caller's.
    const QString other = QString::number(::getuid() + 1);
    for (const QString &allowed : {self, other}) {
        SCOPED_TRACE(qPrintable(allowed));
        // No lookup is passed, so the check uses the system's. Client and server live in this one
        // process, which makes its own uid and pid the expected ones. A new check each round keeps
        // the first verdict from carrying over.
        callerCheck = std::make_shared<CallerCheck>(QVector<AllowedCaller>{{allowed, allowed}});
        startWithDriver();
        const Answer<dkkt_tspiot::EcrList> answer = list();
        if (allowed == self) {
            EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
            EXPECT_TRUE(refusals().isEmpty()) << qPrintable(refusals().join(QLatin1Char('\n')));
        } else {
            EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
            ASSERT_EQ(refusals().size(), 1);
            const QString line = refusals()[0];
            // The account name differs between machines, so just the uid in brackets and the
            // closing quote are matched.
            EXPECT_TRUE(line.contains(QStringLiteral("(%1)\"").arg(self))) << qPrintable(line);
            // The space after the pid keeps a longer number from matching: 432 must not be found
            // in 4321.
            EXPECT_TRUE(line.contains(QStringLiteral("process %1 ").arg(::getpid())))
                << qPrintable(line);
            EXPECT_TRUE(line.contains(QCoreApplication::applicationFilePath())) << qPrintable(line);
        }
        // The next round starts a server with another check, and the log is emptied so that its
        // refusals are counted from zero.
        stopServer();
        logs.clear();
    }
#endif
}
