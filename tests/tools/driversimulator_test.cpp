#include "commandshell.h"
#include "driversimulator.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Limit for a single wait, not for a whole test: a loop that reads in pieces starts it afresh with
// every piece.
constexpr int kWaitMs = 5000;

// The service's end of the link, reduced to what the tests need.
class Client
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForConnected(kWaitMs);
    }

    // No event loop runs in the test thread between calls, so flush() hands the bytes to the
    // system at once instead of leaving them in the socket's buffer.
    void write(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }

    void send(MessageType type, const QJsonObject &data = QJsonObject())
    {
        write(DriverMessage(type, data).toWire());
    }

    // The next line, line feed included; empty when none came in time.
    QByteArray nextLine()
    {
        // The buffer is searched before the socket is waited on: an earlier read may have brought
        // several lines, and waiting for more data would then time out although a line is there.
        int end = m_buffer.indexOf('\n');
        while (end < 0) {
            if (!m_socket.waitForReadyRead(kWaitMs))
                return QByteArray();
            m_buffer.append(m_socket.readAll());
            end = m_buffer.indexOf('\n');
        }
        // What follows the line feed stays in m_buffer for the next call. With "a\nb" buffered,
        // end is 1, "a\n" is returned and "b" is kept.
        const QByteArray line = m_buffer.left(end + 1);
        m_buffer.remove(0, end + 1);
        return line;
    }

    // For data that need not end in a line feed. On a timeout it returns what has come, possibly
    // fewer than count bytes, and removes just that much.
    QByteArray nextBytes(int count)
    {
        while (m_buffer.size() < count && m_socket.waitForReadyRead(kWaitMs))
            m_buffer.append(m_socket.readAll());
        const QByteArray bytes = m_buffer.left(count);
        m_buffer.remove(0, bytes.size());
        return bytes;
    }

    // After a timeout the empty line parses to an empty object, which goes through the same
    // validity check. A failed check is reported but doesn't end the test, so a message is
    // returned either way.
    DriverMessage nextMessage()
    {
        const QJsonObject object = QJsonDocument::fromJson(nextLine()).object();
        EXPECT_TRUE(DriverMessage::isValid(object));
        return DriverMessage::fromJson(object);
    }

    // Takes the next line as the answer without matching it to the request. Events or earlier
    // answers still unread have to be fetched first, or they are returned here instead.
    DriverMessage exchange(MessageType type, const QJsonObject &data = QJsonObject())
    {
        send(type, data);
        return nextMessage();
    }

    // The state is checked first because waitForDisconnected() returns false on a socket that is
    // already unconnected, which here counts as success.
    bool waitForDisconnected()
    {
        return m_socket.state() == QAbstractSocket::UnconnectedState ||
               m_socket.waitForDisconnected(kWaitMs);
    }

    void disconnectFromHost() { m_socket.disconnectFromHost(); }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// The data of a ConnectPrinter request, which selects a register by its serial.
QJsonObject serial(const QString &value)
{
    return QJsonObject{{QStringLiteral("ecr_serial"), value}};
}

// Gives every test its own simulator and one connected client, so received messages, subscriptions
// and the selected register don't carry over from test to test.
class DriverSimulatorTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the bodies can rely on a connected
    // client.
    void SetUp() override
    {
        ASSERT_NE(sim.port(), 0);
        ASSERT_TRUE(client.connectTo(sim.port()));
    }

    // Declared before client and therefore destroyed after it: the client's socket closes while
    // the simulator still exists.
    SimulatorThread sim;
    Client client;
};

TEST(DefaultRegisters, OneHealthyOneExpiredWithError)
{
    const QJsonArray registers = DriverSimulator::defaultRegisters();
    ASSERT_EQ(registers.size(), 2);
    const QJsonObject first = registers.at(0).toObject();
    const QJsonObject second = registers.at(1).toObject();
    EXPECT_EQ(first.value(QStringLiteral("plant_number")).toString(),
              QStringLiteral("0000000000000001"));
    EXPECT_EQ(second.value(QStringLiteral("plant_number")).toString(),
              QStringLiteral("0000000000000002"));

    for (const char *key :
         {"reg_number", "inn", "fs_number", "date_of_fs_finished", "model_name",
          "printer_firmware_version", "dkkt_version", "developer", "manufacturer"})
        EXPECT_FALSE(first.value(QLatin1String(key)).toString().isEmpty()) << key;
    EXPECT_TRUE(first.value(QStringLiteral("fs_software_params"))
                    .toObject()
                    .contains(QStringLiteral("fs_ver")));

    // A missing part gives an empty object rather than an error, so the checks below choose their
    // defaults with care.
    auto state = [](const QJsonObject &kkt, const char *part) {
        return kkt.value(QStringLiteral("printer_state"))
            .toObject()
            .value(QLatin1String(part))
            .toObject();
    };
    EXPECT_TRUE(state(first, "current_state").value(QStringLiteral("shift_opened")).toBool());
    EXPECT_FALSE(state(first, "current_state").value(QStringLiteral("shift_more24h")).toBool());
    // The default -1 makes a missing value fail, as 0 is the healthy state.
    EXPECT_EQ(state(first, "error_state").value(QStringLiteral("value")).toInt(-1), 0);
    EXPECT_TRUE(state(second, "current_state").value(QStringLiteral("shift_more24h")).toBool());
    // Here the default is 0, the value that must not appear, so a missing error value fails as
    // well.
    EXPECT_NE(state(second, "error_state").value(QStringLiteral("value")).toInt(0), 0);
}

// The steps build on each other: details come from the first register until a connect selects the
// second, and the refused connect at the end must leave that selection alone.
TEST_F(DriverSimulatorTest, AnswersInventoryAndConnectRequests)
{
    const QJsonArray registers = DriverSimulator::defaultRegisters();

    DriverMessage answer = client.exchange(GetKktInfoList);
    EXPECT_EQ(answer.type, GetKktInfoList);
    EXPECT_EQ(answer.sender, QStringLiteral("merodriver"));
    EXPECT_EQ(answer.data.value(QStringLiteral("infoArray")).toArray(), registers);

    // Before any connect, the details are those of the first register.
    answer = client.exchange(GetKktInfo, QJsonObject{{QStringLiteral("plant_number"), QString()}});
    EXPECT_EQ(answer.type, GetKktInfo);
    EXPECT_EQ(answer.data.value(QStringLiteral("kkt_info")), registers.at(0));

    answer = client.exchange(ConnectPrinter, serial(QStringLiteral("0000000000000002")));
    EXPECT_EQ(answer.type, ConnectPrinter);
    EXPECT_EQ(answer.data,
              (QJsonObject{{QStringLiteral("errorCode"), 0},
                           {QStringLiteral("errorMessage"), QString()},
                           {QStringLiteral("ecr_serial"), QStringLiteral("0000000000000002")}}));
    // The answer has been read by now, so the selection made before answering is visible here.
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000002"));

    answer = client.exchange(GetKktInfo);
    EXPECT_EQ(answer.data.value(QStringLiteral("kkt_info")), registers.at(1));

    // An unknown serial is refused and the current register stays.
    answer = client.exchange(ConnectPrinter, serial(QStringLiteral("777")));
    EXPECT_EQ(answer.type, ErrorType);
    EXPECT_EQ(answer.data.value(QStringLiteral("errorCode")).toInt(), 2);
    EXPECT_EQ(answer.data.value(QStringLiteral("errorMessage")).toString(),
              QStringLiteral("Unknown register 777"));
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000002"));
}

// A refused type gets a register error and changes nothing; a busy register refuses the
// selection in the answer's own type. The operator's commands switch both.
TEST_F(DriverSimulatorTest, RefusalsByTypeAndInTheSelectionsOwnAnswer)
{
    // Created in the test thread, but its commands act on a simulator that lives in another one;
    // run below bridges the two.
    CommandShell shell(sim.simulator());
    QStringList output;
    QObject::connect(&shell, &CommandShell::output, [&](const QString &text) { output << text; });
    // Executes the command in the simulator's thread and waits for it to finish. So the next
    // request already meets the new setting, and output, filled by a directly called lambda in
    // that thread, isn't read while it is being written. Called from the simulator's own thread,
    // the blocking connection would deadlock.
    const auto run = [&](const char *command) {
        QMetaObject::invokeMethod(
            sim.simulator(), [&] { shell.execute(QString::fromLatin1(command)); },
            Qt::BlockingQueuedConnection);
    };

    // The type is followed by the error code, and the rest of the line is the message, spaces
    // included: code 5, message "paper out".
    run("refuse GetKktInfo 5 paper out");
    DriverMessage answer = client.exchange(GetKktInfo);
    EXPECT_EQ(answer.type, ErrorType);
    EXPECT_EQ(answer.data,
              (QJsonObject{{QStringLiteral("errorCode"), 5},
                           {QStringLiteral("errorMessage"), QStringLiteral("paper out")}}));
    // The type can be given by number too: after this, GetKktInfo is answered again.
    run("accept 13");
    EXPECT_EQ(client.exchange(GetKktInfo).type, GetKktInfo);

    // Unlike refuse, this keeps the answer's type ConnectPrinter and reports the failure in its
    // data. The serial comes back empty and no register is selected afterwards.
    run("connect-error 3 register busy");
    answer = client.exchange(ConnectPrinter, serial(QStringLiteral("0000000000000002")));
    EXPECT_EQ(answer.type, ConnectPrinter);
    EXPECT_EQ(answer.data,
              (QJsonObject{{QStringLiteral("errorCode"), 3},
                           {QStringLiteral("errorMessage"), QStringLiteral("register busy")},
                           {QStringLiteral("ecr_serial"), QString()}}));
    EXPECT_TRUE(sim.currentSerial().isEmpty());
    // Code 0 needs no message and lets connects succeed again.
    run("connect-error 0");
    answer = client.exchange(ConnectPrinter, serial(QStringLiteral("0000000000000002")));
    EXPECT_EQ(answer.data.value(QStringLiteral("errorCode")).toInt(), 0);
    EXPECT_EQ(sim.currentSerial(), QStringLiteral("0000000000000002"));

    // Drops whatever the valid commands printed, so that the count of 1 below holds for the first
    // bad command; takeFirst() then empties the list for the next.
    output.clear();
    for (const char *bad : {"refuse", "refuse NoSuchType", "refuse GetKktInfo x", "accept",
                            "connect-error", "connect-error x"}) {
        run(bad);
        ASSERT_EQ(output.size(), 1) << bad;
        EXPECT_TRUE(output.takeFirst().startsWith(QStringLiteral("usage: "))) << bad;
    }
}

// Silence can't be observed directly, so a request with an answer is sent last: had a notification
// been answered, that answer would have come first.
TEST_F(DriverSimulatorTest, NotificationsAreRecordedNotAnswered)
{
    SubscriptionFlags flags;
    flags.cashierChange = true;
    client.send(SetSubscribe, flags.toJson());
    client.send(SetPermission, QJsonObject{{QStringLiteral("isPermission"), false},
                                           {QStringLiteral("reason"), QStringLiteral("no")}});
    // Even a message of unknown type is recorded and left unanswered, as long as it is well
    // formed.
    client.send(UnknownMessageType, QJsonObject{{QStringLiteral("plant_number"), QString()}});
    // The first thing to come back is the answer to the request after them.
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);

    EXPECT_EQ(sim.subscriptions(), flags.toJson());
    const QList<DriverMessage> received = sim.received();
    // Three notifications plus the GetKktInfoList request that followed them.
    ASSERT_EQ(received.size(), 4);
    EXPECT_EQ(received.at(1).type, SetPermission);
    EXPECT_EQ(received.at(1).data.value(QStringLiteral("reason")).toString(), QStringLiteral("no"));
    EXPECT_EQ(received.at(2).type, UnknownMessageType);
}

TEST(StandInCipher, RoundTripsWithoutShowingThePlainText)
{
    const QString texts[] = {
        QStringLiteral("x"),
        QStringLiteral("secret marking code 0104600439931256"),
        QStringLiteral("Текст по-русски"),
        QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
        QStringLiteral("YWJjZGVmZ2hpamtsbW5vcA=="),
    };
    for (const QString &plain : texts) {
        const QString cipher = DriverSimulator::encrypt(plain);
        EXPECT_EQ(cipher, DriverSimulator::encrypt(plain)) << "deterministic";
        // A text of one letter may turn up in its cipher by chance, so the check is left out for
        // "x".
        if (plain.size() > 1) {
            EXPECT_FALSE(cipher.contains(plain)) << cipher.toStdString();
        }
        // Starts as false, so decrypt() has to set it on success.
        bool ok = false;
        EXPECT_EQ(DriverSimulator::decrypt(cipher, &ok), plain);
        EXPECT_TRUE(ok);
    }
    const QString good = DriverSimulator::encrypt(QStringLiteral("payload"));
    // Inputs that encrypt() didn't return, among them a good cipher with its last four characters
    // replaced and one with a character added. The altered ones show that damage is noticed, not
    // just a wrong format.
    for (const QString &foreign :
         {QString(), QStringLiteral("payload"), QStringLiteral("cGF5bG9hZA=="),
          good.left(good.size() - 4) + QStringLiteral("AAA="), good + QStringLiteral("!")}) {
        // Starts as true, the opposite of the loop above, so that decrypt() has to clear it.
        bool ok = true;
        DriverSimulator::decrypt(foreign, &ok);
        EXPECT_FALSE(ok) << foreign.toStdString();
    }
}

// The encrypted text comes back in "buffer" but is sent for decryption in "data". Sending the
// plain text to be decrypted must give an error message with a nonzero code, not an empty result.
TEST_F(DriverSimulatorTest, EncryptAndDecryptOverTheLink)
{
    const QString plain = QStringLiteral("{\"cis\":\"0104600439931256215Qbag!\"}");
    DriverMessage answer = client.exchange(
        EncryptData, QJsonObject{{QStringLiteral("data"), plain}, {QStringLiteral("type"), 1}});
    ASSERT_EQ(answer.type, EncryptData);
    const QString cipher = answer.data.value(QStringLiteral("buffer")).toString();
    EXPECT_FALSE(cipher.contains(plain));

    answer = client.exchange(DecryptData, QJsonObject{{QStringLiteral("data"), cipher}});
    EXPECT_EQ(answer.type, DecryptData);
    EXPECT_EQ(answer.data.value(QStringLiteral("buffer")).toString(), plain);

    answer = client.exchange(DecryptData, QJsonObject{{QStringLiteral("data"), plain}});
    EXPECT_EQ(answer.type, ErrorType);
    EXPECT_NE(answer.data.value(QStringLiteral("errorCode")).toInt(), 0);
}

TEST_F(DriverSimulatorTest, SplitsJoinsAndSkipsLines)
{
    const QByteArray list = DriverMessage(GetKktInfoList, QJsonObject()).toWire();
    const QByteArray connect =
        DriverMessage(ConnectPrinter, serial(QStringLiteral("0000000000000001"))).toWire();

    // Garbage and a message without "sender" are skipped; two messages in one write are two.
    client.write("not json\n{\"type\":14,\"data\":{}}\n\n" + list + connect);
    // Of the five lines written, the first three (no JSON, no sender, empty) give no answer, so
    // the first answer belongs to list.
    EXPECT_EQ(client.nextMessage().type, GetKktInfoList);
    EXPECT_EQ(client.nextMessage().type, ConnectPrinter);
    ASSERT_TRUE(sim.waitForReceived(2));

    // A message split across writes is answered once, when it is whole.
    sim.clearReceived();
    const int half = list.size() / 2;
    client.write(connect + list.left(half));
    // Once connect has been handled, the rest of list can't arrive in the same read as connect.
    // The simulator has to keep the unfinished line between reads.
    ASSERT_TRUE(sim.waitForReceived(1));
    // Three bytes from the middle, then the remainder from half + 3 on, so that the message is cut
    // in two places.
    client.write(list.mid(half, 3));
    client.write(list.mid(half + 3));
    EXPECT_EQ(client.nextMessage().type, ConnectPrinter);
    EXPECT_EQ(client.nextMessage().type, GetKktInfoList);
    ASSERT_TRUE(sim.waitForReceived(2));
    // Checks the exact number, since a fragment taken for a message of its own would raise it.
    EXPECT_EQ(sim.received().size(), 2);
}

TEST_F(DriverSimulatorTest, AnswersCanBeWithheld)
{
    sim.setAnswersEnabled(false);
    client.send(GetKktInfoList);
    // Without this wait the request could be handled after answers are switched on again, and
    // would then be answered.
    ASSERT_TRUE(sim.waitForReceived(1));
    sim.setAnswersEnabled(true);
    // Nothing came for the withheld request: the first line is the next request's answer.
    EXPECT_EQ(client.exchange(ConnectPrinter, serial(QStringLiteral("0000000000000001"))).type,
              ConnectPrinter);
}

// Whoever has an answer in hand finds its request among the received ones: a test on another
// thread may count the requests as soon as its call returns.
TEST_F(DriverSimulatorTest, ARequestIsReceivedBeforeItsAnswerLeaves)
{
    sim.setRefused(GetKktInfo, true);
    struct Case
    {
        MessageType request;
        MessageType answer;
    };
    const Case cases[] = {{GetKktInfoList, GetKktInfoList}, {GetKktInfo, ErrorType}};
    int sent = 0;
    for (int round = 0; round < 200; ++round) {
        for (const Case &c : cases) {
            ASSERT_EQ(client.exchange(c.request).type, c.answer);
            ++sent;
            ASSERT_EQ(sim.received().size(), sent) << messageTypeName(c.request).toStdString();
        }
    }
}

// Held answers differ from withheld ones: they are stored and can be sent later by
// releaseHeldAnswers(), in the order of their requests.
TEST_F(DriverSimulatorTest, HeldAnswersGoOutInOrderOnlyToTheConnectionThatAsked)
{
    sim.setAnswersHeld(true);
    client.send(ConnectPrinter, serial(QStringLiteral("0000000000000001")));
    client.send(GetKktInfoList);
    ASSERT_TRUE(sim.waitForReceived(2));
    EXPECT_EQ(sim.heldAnswerCount(), 2);

    // Held answers are kept when answers flow again, until released.
    sim.setAnswersHeld(false);
    // Answered at once, overtaking the two answers still held from before.
    EXPECT_EQ(client.exchange(GetKktInfo).type, GetKktInfo);
    sim.releaseHeldAnswers();
    EXPECT_EQ(client.nextMessage().type, ConnectPrinter);
    EXPECT_EQ(client.nextMessage().type, GetKktInfoList);

    // An answer held for a connection that has gone is dropped.
    sim.setAnswersHeld(true);
    client.send(GetKktInfoList);
    // The count covers the whole test: the two held requests, GetKktInfo and this one make four.
    ASSERT_TRUE(sim.waitForReceived(4));
    sim.disconnectClient();
    ASSERT_TRUE(client.waitForDisconnected());
    ASSERT_TRUE(client.connectTo(sim.port()));
    sim.setAnswersHeld(false);
    sim.releaseHeldAnswers();
    EXPECT_EQ(sim.heldAnswerCount(), 0);
    // A different type from the dropped request's, so a GetKktInfoList answer that leaked to the
    // new connection would be noticed.
    EXPECT_EQ(client.exchange(ConnectPrinter, serial(QStringLiteral("0000000000000002"))).type,
              ConnectPrinter);
}

TEST_F(DriverSimulatorTest, ARestartDropsTheClientForgetsTheSubscriptionsAndListensAgain)
{
    client.send(SetSubscribe, QJsonObject{{QStringLiteral("cashierChange"), true}});
    ASSERT_TRUE(sim.waitForReceived(1));
    // Kept now because port() returns 0 while the simulator is down, and it has to come back on
    // the same port.
    const quint16 port = sim.port();

    // Down for longer than any test runs; it listens again when told to.
    sim.restart(10 * 60 * 1000);
    // With 600000 ms of down time the simulator can't return by itself during these checks, so
    // seeing port 0 doesn't depend on timing.
    EXPECT_TRUE(client.waitForDisconnected());
    EXPECT_TRUE(sim.subscriptions().isEmpty());
    EXPECT_EQ(sim.port(), 0);
    // An explicit start ends the down time early.
    ASSERT_TRUE(sim.start(port));
    EXPECT_EQ(sim.port(), port);
    ASSERT_TRUE(client.connectTo(port));
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);

    // A short down time ends by itself.
    sim.restart(50);
    EXPECT_TRUE(client.waitForDisconnected());
    // Polls for the same port number, as the end of the 50 ms isn't announced to the test.
    EXPECT_TRUE(waitUntil([&] { return sim.port() == port; }));
}

TEST_F(DriverSimulatorTest, ADroppedConnectionTakesItsSubscriptionsWithIt)
{
    client.send(SetSubscribe, QJsonObject{{QStringLiteral("cashierChange"), true}});
    ASSERT_TRUE(sim.waitForReceived(1));
    // Makes sure there is something to lose; otherwise the empty result after the drop would prove
    // nothing.
    ASSERT_FALSE(sim.subscriptions().isEmpty());

    sim.disconnectClient();
    EXPECT_TRUE(client.waitForDisconnected());
    EXPECT_TRUE(sim.subscriptions().isEmpty());
    ASSERT_TRUE(client.connectTo(sim.port()));
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);
    // Checked again after an exchange on the new connection: reconnecting must not bring the old
    // subscriptions back.
    EXPECT_TRUE(sim.subscriptions().isEmpty());
}

TEST_F(DriverSimulatorTest, ScriptedBytesArriveExactly)
{
    const QJsonObject cashier = DriverSimulator::sampleEventData(CashierChange);
    // The sender is given explicitly, since the bytes are compared whole and the simulator signs
    // its messages with this name.
    const QByteArray event =
        DriverMessage(CashierChange, cashier, QStringLiteral("merodriver")).toWire();
    SimulatorThread *thread = &sim;
    // The delay leaves a gap between request and answer; the hook's event must still come out
    // before the answer.
    sim.setAnswerDelay(20);
    // Sends an event while the request is being handled, so the client finds an unasked line ahead
    // of its answer. Other request types pass without one.
    sim.setBeforeAnswerHook([thread, cashier](const DriverMessage &request) {
        if (request.type == GetKktInfoList)
            thread->sendEvent(CashierChange, cashier);
    });

    client.send(GetKktInfoList);
    EXPECT_EQ(client.nextLine(), event);
    EXPECT_EQ(client.nextMessage().type, GetKktInfoList);

    const QJsonObject notice = DriverSimulator::sampleEventData(IsmNoticeData);
    sim.sendEvent(IsmNoticeData, notice);
    EXPECT_EQ(client.nextLine(),
              DriverMessage(IsmNoticeData, notice, QStringLiteral("merodriver")).toWire());

    // A whole line followed by the first 10 bytes of another. As the end has no line feed,
    // nextLine() would wait in vain, hence nextBytes().
    const QByteArray raw = event + event.left(10);
    sim.sendRaw(raw);
    EXPECT_EQ(client.nextBytes(raw.size()), raw);
}

// Goes through three ways of losing a connection: dropped by the simulator, closed by the client,
// and pushed out by a newer one. An exchange after each shows that the current connection is
// served.
TEST_F(DriverSimulatorTest, AcceptsReconnectsAndReplacements)
{
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);
    EXPECT_TRUE(sim.hasClient());

    // Dropped by the simulator: the client notices and can come back.
    sim.disconnectClient();
    EXPECT_TRUE(client.waitForDisconnected());
    ASSERT_TRUE(client.connectTo(sim.port()));
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);

    // Gone by itself, then back.
    client.disconnectFromHost();
    EXPECT_TRUE(client.waitForDisconnected());
    ASSERT_TRUE(client.connectTo(sim.port()));
    EXPECT_EQ(client.exchange(GetKktInfoList).type, GetKktInfoList);

    // A second connection takes the place of the first.
    Client second;
    ASSERT_TRUE(second.connectTo(sim.port()));
    // The answer shows that the simulator has taken the second connection before the first is
    // expected to be closed.
    EXPECT_EQ(second.exchange(GetKktInfoList).type, GetKktInfoList);
    EXPECT_TRUE(client.waitForDisconnected());
}

TEST(LoadRegisters, RefusesBadFilesAndReadsGoodOnes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Writes a file into the temporary directory and returns its path. The QFile is destroyed on
    // return, which closes it, so the content is on file before loadRegisters() opens it.
    auto file = [&dir](const char *name, const QByteArray &content) {
        const QString path = dir.filePath(QLatin1String(name));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return path;
    };
    // In turn: JSON that breaks off, an object where an array is expected, an array whose second
    // element is no object, and a register without plant_number. The third shows that elements
    // after a good first one are checked too.
    const struct
    {
        const char *name;
        QByteArray content;
    } bad[] = {
        {"broken.json", "[{\"plant_number\":"},
        {"object.json", "{\"plant_number\":\"1\"}"},
        {"number.json", "[{\"plant_number\":\"1\"}, 5]"},
        {"noserial.json", "[{\"inn\":\"7701234567\"}]"},
    };
    for (const auto &entry : bad) {
        // Filled with a marker, so that the comparison below shows a failed load leaves the
        // caller's array as it was, rather than cleared or half filled.
        QJsonArray out{1};
        QString error;
        EXPECT_FALSE(DriverSimulator::loadRegisters(file(entry.name, entry.content), &out, &error))
            << entry.name;
        EXPECT_FALSE(error.isEmpty()) << entry.name;
        EXPECT_EQ(out, QJsonArray{1}) << entry.name;
    }
    QString error;
    // A file that can't be opened is refused too, with no array to fill; the message must name the
    // file.
    EXPECT_FALSE(DriverSimulator::loadRegisters(dir.filePath(QStringLiteral("missing.json")),
                                                nullptr, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("missing.json")));

    QJsonArray out;
    // Writing the default registers out and loading them back must give the same array.
    const QByteArray good = QJsonDocument(DriverSimulator::defaultRegisters()).toJson();
    ASSERT_TRUE(DriverSimulator::loadRegisters(file("good.json", good), &out, &error));
    EXPECT_EQ(out, DriverSimulator::defaultRegisters());
}

} // namespace

TEST(CommandShell, RawTextEscapes)
{
    struct Case
    {
        const char *text;
        QByteArray bytes; // empty: refused
    };
    // The backslashes are doubled for C++, so unescape() sees them singly. The third case states
    // its length, 4, because its zero byte would otherwise end the array after two bytes.
    const Case cases[] = {
        {"{\"a\":1}\\n", QByteArray("{\"a\":1}\n")},
        {"a\\r\\n\\tb\\\\", QByteArray("a\r\n\tb\\")},
        {"\\xC8\\xe2\\x00z", QByteArray("\xC8\xE2\x00z", 4)},
        {"bad\\q", QByteArray()},
        {"short\\x4", QByteArray()},
        {"not hex\\xZZ", QByteArray()},
        {"trailing\\", QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bool ok = false;
        const QByteArray bytes = CommandShell::unescape(QString::fromUtf8(c.text), &ok);
        // An empty bytes field marks a case as refused, so ok has to be false exactly there.
        EXPECT_EQ(ok, !c.bytes.isEmpty());
        EXPECT_EQ(bytes, c.bytes);
    }
}

// The operator's fault commands reach the simulator; bad arguments get the usage line.
TEST(CommandShell, FaultCommands)
{
    // No SimulatorThread here: the simulator shares the test's thread, so the shell can be called
    // directly, but the simulator handles connections and requests just while the test processes
    // events.
    DriverSimulator simulator;
    ASSERT_TRUE(simulator.listen(0));
    CommandShell shell(&simulator);
    QStringList output;
    QObject::connect(&shell, &CommandShell::output, [&](const QString &text) { output << text; });

    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), simulator.port());
    ASSERT_TRUE(client.waitForConnected(kWaitMs));
    // The client's connection can be complete before the simulator has accepted it, so events are
    // processed until it has, or until time runs out.
    const QDeadlineTimer deadline(kWaitMs);
    while (!simulator.hasClient() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(simulator.hasClient());

    // \xC8 alone isn't valid UTF-8, so this shows that raw sends the bytes as given, with the
    // spaces in the text kept.
    shell.execute(QStringLiteral("raw {\"x\":\\xC8} tail\\n"));
    QByteArray got;
    while (!got.endsWith('\n') && client.waitForReadyRead(kWaitMs))
        got += client.readAll();
    EXPECT_EQ(got, QByteArray("{\"x\":\xC8} tail\n"));

    shell.execute(QStringLiteral("hold"));
    client.write(DriverMessage(GetKktInfoList, {}).toWire());
    client.flush();
    const QDeadlineTimer held(kWaitMs);
    // The request is read and its answer held only while events are processed here; waiting on the
    // client's socket wouldn't do, as no answer is due.
    while (simulator.heldAnswerCount() == 0 && !held.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(simulator.heldAnswerCount(), 1);
    shell.execute(QStringLiteral("release"));
    EXPECT_EQ(simulator.heldAnswerCount(), 0);

    // Covers a missing argument, one that is no number, a negative time and an escape that
    // unescape() refuses. Each must print exactly one line, hence the clear() before every
    // command.
    for (const char *bad : {"delay", "delay x", "restart -5", "raw", "raw \\q"}) {
        output.clear();
        shell.execute(QString::fromLatin1(bad));
        ASSERT_EQ(output.size(), 1) << bad;
        EXPECT_TRUE(output.first().startsWith(QStringLiteral("usage: "))) << bad;
    }

    shell.execute(QStringLiteral("drop"));
    // The socket may have noticed the drop already, and waitForDisconnected() would then return
    // false.
    EXPECT_TRUE(client.state() == QAbstractSocket::UnconnectedState ||
                client.waitForDisconnected(kWaitMs));
}
