/*
 * Starts Wine processes with one shared environment, finds them again through /proc, and checks
 * over gRPC what the program they run answers. wineSetup() is read once, and its skipReason
 * decides whether a test runs at all. SetUp copies the program and waits for free ports; a test
 * then needs startDriver() and a successful waitForService(), which creates the stub, before it
 * calls the request and event checks. Those checks send requests through the stub, type commands
 * to the driver's input, and compare replies as printed text. TearDown ends the driver and any
 * copy still running, and a global environment ends the Wine server after the last test.
 */
#include "winetest.h"

#include "abstractappender.h"
#include "driversimulator.h"
#include "logcategories.h"
#include "meroconnector.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdio>

using google::protobuf::Empty;

namespace winetest {

namespace {

WineSetup readSetup()
{
    // The checks below run from the build folder to the prefix to Wine itself, and only the first
    // thing missing is reported. The environment is completed in either case, so a setup with a
    // skipReason still carries one.
    WineSetup setup;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    setup.binDir = environment.value(QStringLiteral("MERO_WINDOWS_BIN"));
    setup.wine = QStringLiteral("/usr/lib/wine/wine64");
    setup.wineserver = QStringLiteral("/usr/lib/wine/wineserver");
    if (setup.binDir.isEmpty()) {
        setup.skipReason = QStringLiteral(
            "MERO_WINDOWS_BIN is not set: it names the Windows build's folder (MeroEsm.exe and "
            "its DLLs); scripts/test-windows sets it");
    } else if (environment.value(QStringLiteral("WINEPREFIX")).isEmpty()) {
        setup.skipReason = QStringLiteral(
            "WINEPREFIX is not set: it names a prepared Wine prefix (wineboot --init done); "
            "scripts/test-windows sets it");
    } else if (!QFileInfo(setup.wine).isExecutable() ||
               !QFileInfo(setup.wineserver).isExecutable()) {
        setup.skipReason =
            QStringLiteral("Wine is not installed (no %1 or %2)").arg(setup.wine, setup.wineserver);
    }
    // Headless and quiet, and no offer to download Mono or Gecko, which nothing here needs.
    if (!environment.contains(QStringLiteral("WINEDEBUG")))
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // Both variables are set only when absent, so a developer's own value, say WINEDEBUG=+relay,
    // wins. An override with nothing after the equals sign disables the DLLs named before it.
    if (!environment.contains(QStringLiteral("WINEDLLOVERRIDES")))
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    setup.environment = environment;
    return setup;
}

// Wine's programs end their lines with CR LF.
QString unixLines(const QByteArray &bytes)
{
    // The bytes are decoded with this machine's locale, then CR LF becomes LF, so callers can
    // search and compare lines without minding the origin.
    return QString::fromLocal8Bit(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// A path as Wine shows a process's program, either way it was named, for comparison.
QString comparablePath(QString path)
{
    // The order matters: slashes first, so that one z:/ test covers both spellings, then the
    // quotes, which would hide the drive from startsWith. For example "Z:\tmp\x\MeroEsm.exe" in
    // quotes becomes /tmp/x/meroesm.exe, the same as the Unix path /tmp/x/MeroEsm.exe. The size
    // check keeps a lone quote from counting as both the opening and the closing one.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"')) && path.size() > 1)
        path = path.mid(1, path.size() - 2);
    // Wine maps drive Z: to the Unix root by default; mid(2) drops only the letter and colon and
    // keeps the leading slash.
    if (path.startsWith(QLatin1String("z:/"), Qt::CaseInsensitive))
        path = path.mid(2);
    return path.toLower();
}

// Drops what an earlier, broken-off run left behind in the prefix: an installed service of the
// program's name would start with the prefix's service manager and hold the ports.
void removeLeftoverService(const QString &executable)
{
    // A non-zero exit code is taken as "no such service". A query that had to be killed gives -1
    // and ends here too.
    const WineRun query =
        runWine({QStringLiteral("sc"), QStringLiteral("query"), QLatin1String(kServiceName)});
    if (query.exitCode != 0)
        return;
    std::printf("removing the service %s an earlier run left installed\n", kServiceName);
    // The results of both switches are not looked at. SetUp waits for the ports next, and that
    // wait is what shows whether they came free.
    runWine({executable, QStringLiteral("-t")});
    runWine({executable, QStringLiteral("-u")});
}

// Every run ends with the prefix's server, and all that Wine still runs with it.
class WineServerEnd : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // Skipped tests started nothing, and without a Wine installation there would be no server
        // program to call.
        if (wineSetup().skipReason.isEmpty())
            killWineServer();
    }
};

// The variable exists only for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const wineServerEnd =
    ::testing::AddGlobalTestEnvironment(new WineServerEnd);

} // namespace

const WineSetup &wineSetup()
{
    // Read on the first call and kept for the whole test run; a later change to the process's
    // environment variables has no effect.
    static const WineSetup setup = readSetup();
    return setup;
}

// Blocks until the program ends or timeoutMs has passed. Look at finished to tell a timeout from a
// program that ended by itself with a code of its own.
WineRun runWine(const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(wineSetup().environment);
    process.start(wineSetup().wine, arguments);
    WineRun run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        // The second wait collects the killed process, so that its exit status and the output up
        // to then can be read below.
        process.kill();
        process.waitForFinished(5000);
    }
    // A process ended by a signal, kill() included, has no exit code of its own and is reported as
    // -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = unixLines(process.readAllStandardOutput());
    run.err = unixLines(process.readAllStandardError());
    return run;
}

void killWineServer()
{
    // The WINEPREFIX in the environment selects which server is told to end, so servers of other
    // prefixes are left alone.
    QProcess server;
    server.setProcessEnvironment(wineSetup().environment);
    server.start(wineSetup().wineserver, {QStringLiteral("-k")});
    if (!server.waitForFinished(kWineWaitMs))
        server.kill();
    // Returns at once when the process has already ended; it matters after kill(), so that the
    // QProcess is not destroyed while still running.
    server.waitForFinished(5000);
}

qint64 wineProcessOf(const QString &executable)
{
    const QString wanted = comparablePath(QFileInfo(executable).absoluteFilePath());
    // The kernel keeps at most 15 characters of a process name in comm, so a longer file name has
    // to be cut the same way to match. MeroEsm.exe, with 11, stays whole.
    const QString name = QFileInfo(executable).fileName().left(15);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        // /proc also holds folders such as sys and net; only names that are numbers stand for
        // processes.
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // The name first: it is short, and most processes are not Wine's.
        if (readText(QStringLiteral("/proc/%1/comm").arg(entry)).trimmed() != name)
            continue;
        // The process may have ended since the folder was listed, in which case the file does not
        // open and the search goes on.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // Arguments in cmdline are separated by NUL bytes, and the first is the program. The full
        // path is compared because another copy, from a different folder, has the same short name.
        const QByteArray first = cmdline.readAll().split('\0').value(0);
        if (comparablePath(QString::fromLocal8Bit(first)) == wanted)
            return pid;
    }
    return 0;
}

qint64 residentKiB(qint64 pid)
{
    // MultilineOption lets ^ and $ match at each line of the status text. From a line "VmRSS:
    // 20480 kB" the capture is 20480.
    static const QRegularExpression line(QStringLiteral(R"(^VmRSS:\s+(\d+) kB$)"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match =
        line.match(readText(QStringLiteral("/proc/%1/status").arg(pid)));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

std::string text(const google::protobuf::Message &message)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetUseUtf8StringEscaping(true);
    std::string out;
    printer.PrintToString(message, &out);
    // Single-line mode leaves a space after the last field; it is cut so that the text is the same
    // however the message was built or printed.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void WineTest::SetUp()
{
    // Skipping or a failed ASSERT leaves SetUp early and the test body is not run, but TearDown
    // still is. It therefore has to cope with members that were not filled in.
    if (!wineSetup().skipReason.isEmpty())
        GTEST_SKIP() << wineSetup().skipReason;
    const QDir bin(wineSetup().binDir);
    ASSERT_TRUE(bin.exists(QStringLiteral("MeroEsm.exe")))
        << "MERO_WINDOWS_BIN (" << bin.path() << ") holds no MeroEsm.exe";
    ASSERT_TRUE(dir.isValid());
    // The program and the libraries it loads, side by side as they are installed.
    QStringList files = bin.entryList({QStringLiteral("*.dll")}, QDir::Files);
    files << QStringLiteral("MeroEsm.exe");
    for (const QString &file : files)
        ASSERT_TRUE(QFile::copy(bin.filePath(file), dir.filePath(file))) << file;
    executable = dir.filePath(QStringLiteral("MeroEsm.exe"));

    // Needs the copy made above, since the program itself is run with its control switches. It
    // comes before the wait because an installed service could hold the very ports waited for.
    removeLeftoverService(executable);
    // The ports are fixed: a run of the program elsewhere on the machine holds them a while.
    ASSERT_TRUE(waitUntil([] { return portFree(kServicePort) && portFree(kDriverPort); }, 60000))
        << "127.0.0.1:4042 or 127.0.0.1:5919 stays taken";
}

void WineTest::TearDown()
{
    if (!wineSetup().skipReason.isEmpty())
        return;
    // What the processes wrote and logged is kept for a failed test, to be read.
    if (HasFailure()) {
        // Must be set before the fixture is destroyed, as the QTemporaryDir's destructor is what
        // removes the folder.
        dir.setAutoRemove(false);
        std::printf("kept for reading: %s\n", qPrintable(dir.path()));
    }
    if (driver.state() != QProcess::NotRunning) {
        driver.kill();
        driver.waitForFinished(5000);
    }
    // A copy Wine still runs (a killed Wine process normally takes the program with it).
    if (!executable.isEmpty() && programProcess() != 0) {
        std::printf("MeroEsm.exe still runs: ending the Wine prefix's processes\n");
        killWineServer();
    }
}

bool WineTest::startDriver()
{
    return programwaits::startStandIn(driver, QStringLiteral(MERODRIVER_SIM_EXE), dir.path());
}

bool WineTest::driverSaid(const QString &text) const
{
    return programwaits::standInSaid(dir.path(), text);
}

// Needs a running driver and the stub. The reader is handed back through a reference because
// GoogleTest's ASSERT macros only work in functions that return void; a caller that goes on to use
// it should check for a fatal failure first.
void WineTest::receiveOneCashierEvent(std::unique_ptr<StreamReader> &cashiers)
{
    cashiers = StreamReader::start<dkkt_tspiot::CashierInfo>(
        [this](grpc::ClientContext *c) {
            return stub->SubscribeToCashierRegistrationEvents(c, Empty());
        },
        text);
    ASSERT_TRUE(waitUntil([&] { return driverSaid(QStringLiteral("cashierChange=on")); }));
    tellDriver("cashier Petrov 7701");
    ASSERT_TRUE(cashiers->waitForMessages(1));
}

void WineTest::tellDriver(const QByteArray &command)
{
    driver.write(command + '\n');
    driver.waitForBytesWritten(5000);
}

WineRun WineTest::runProgram(const QStringList &arguments)
{
    return runWine(QStringList{executable} + arguments);
}

QString WineTest::versionReport()
{
    const WineRun run = runProgram({QStringLiteral("-v")});
    // Cuts at the first "is " in the output. When it is not found, everything the program wrote is
    // returned, errors included, so a failed comparison shows what happened instead of an empty
    // string.
    const int at = run.out.indexOf(QStringLiteral("is "));
    return at < 0 ? run.out + run.err : run.out.mid(at).trimmed();
}

qint64 WineTest::programProcess() const
{
    return wineProcessOf(executable);
}

grpc::Status WineTest::list(dkkt_tspiot::EcrList *reply, int timeoutMs)
{
    // A ClientContext serves a single call, so a new one is made here rather than kept in the
    // fixture.
    grpc::ClientContext context;
    context.set_deadline(in(std::chrono::milliseconds(timeoutMs)));
    return stub->GetConnectedEcrList(&context, Empty(), reply);
}

bool WineTest::waitForService(dkkt_tspiot::EcrList *reply, const std::function<bool()> &running)
{
    // A channel that tried too early backs off for seconds; so the first call waits until the
    // port takes connections.
    const QDeadlineTimer deadline(kWineWaitMs);
    const bool listening = waitUntil([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, kServicePort);
        // running() is asked first, so an attempt does not count, nor wait for the connection,
        // while the caller says the program is not running.
        return running() && probe.waitForConnected(1000);
    });
    if (!listening)
        return false;
    // Made once per test: a later call, for instance after the service was started again, goes on
    // with the same channel and stub.
    if (!stub) {
        channel = grpc::CreateChannel(kServiceAddress, grpc::InsecureChannelCredentials());
        stub = dkkt_tspiot::TSPIOTService::NewStub(channel);
    }
    // A listing may fail while the service is still getting ready, so it is repeated, with 2
    // seconds for each try. The lower bound of 1 ms keeps the timeout positive when the limit is
    // used up.
    return waitUntil([&] { return list(reply, 2000).ok(); },
                     static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
}

QString WineTest::logPath(const char *name) const
{
    return dir.filePath(QStringLiteral("logs/%1.log").arg(QLatin1String(name)));
}

namespace {

// A register's details as the service gives them, without the computer's clock.
dkkt_tspiot::EcrInfo withoutClock(dkkt_tspiot::EcrInfo info)
{
    // Two readings are taken at different moments, so their clocks differ. With the field cleared
    // the rest can be compared as text, and the clock's form is checked separately with kDateTime.
    info.clear_ecr_date_time();
    return info;
}

// Checks the form alone, as in "2024-05-01 12:30:00"; a T between date and time does not match.
const QRegularExpression kDateTime(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)"));

// Gives each request its own context and a limit of 20 seconds, so a service that does not answer
// fails the test instead of hanging it. The caller's lambda picks the stub's method.
template<typename Reply, typename Call>
grpc::Status call(Call invoke, Reply *reply)
{
    grpc::ClientContext context;
    context.set_deadline(in(std::chrono::seconds(20)));
    return invoke(&context, reply);
}

dkkt_tspiot::Error error(std::uint32_t code, const std::string &message)
{
    dkkt_tspiot::Error e;
    e.set_code(code);
    e.set_message(message);
    e.set_module("DKKT");
    return e;
}

// Takes the records of the connector's reading in this process, which nobody needs to see.
class Silence : public AbstractAppender
{
public:
    Silence() { setDetailsLevel(Logger::Fatal); }

protected:
    void append(const QDateTime &, Logger::LogLevel, const char *, int, const char *,
                const QString &, const QString &) override
    {}
};

// The Linux build's own reading of the stand-in's registers.
QVector<dkkt_tspiot::EcrInfo> registersAsOnLinux()
{
    // Static, so the appender is registered on the first call only, and before the parsing that
    // would log. It is not deleted, because the logger goes on using it.
    static Silence *const silence = [] {
        auto *appender = new Silence;
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(Log::kConnector), appender);
        return appender;
    }();
    Q_UNUSED(silence);
    return MeroDriverConnector::parseEcrInfoListFromJson(DriverSimulator::defaultRegisters());
}

} // namespace

// Needs the driver running and the stub made by waitForService(). The steps build on one another:
// the details asked for are those of the register connected just before, and the decryption takes
// the cipher the service returned.
void WineTest::expectTheRequestsAnsweredAsOnLinux()
{
    using dkkt_tspiot::EcrInfo;
    using dkkt_tspiot::EncryptedData;
    using Stub = dkkt_tspiot::TSPIOTService::Stub;
    const QVector<EcrInfo> registers = registersAsOnLinux();
    // Guards the at(1) uses further down; likewise the size check on the list protects the loop
    // over its entries.
    ASSERT_EQ(registers.size(), 2);
    Stub *const s = stub.get();

    dkkt_tspiot::EcrList listed;
    ASSERT_TRUE(
        call([&](grpc::ClientContext *c, auto *r) { return s->GetConnectedEcrList(c, Empty(), r); },
             &listed)
            .ok());
    ASSERT_EQ(listed.list_size(), 2) << text(listed);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(text(withoutClock(listed.list(i))), text(withoutClock(registers.at(i))));
        EXPECT_TRUE(
            kDateTime.match(QString::fromStdString(listed.list(i).ecr_date_time())).hasMatch())
            << listed.list(i).ecr_date_time();
    }

    // A register the driver does not know is refused; the second one becomes current.
    const std::string serial = registers.at(1).ecr_serial();
    struct ConnectCase
    {
        std::string serial;
        dkkt_tspiot::Error expected;
    };
    // The unknown serial goes first, so the loop ends with the second register connected. A
    // refusal here is an ordinary reply with code 1 under an OK status, unlike the refused
    // decryption at the end, which arrives as a gRPC error.
    for (const ConnectCase &c :
         {ConnectCase{"0000000000000009", error(1, "Failed connect to 0000000000000009")},
          ConnectCase{serial, error(0, "Connected")}}) {
        SCOPED_TRACE(c.serial);
        EcrInfo request;
        request.set_ecr_serial(c.serial);
        dkkt_tspiot::Error reply;
        ASSERT_TRUE(
            call([&](grpc::ClientContext *ctx, auto *r) { return s->Connect(ctx, request, r); },
                 &reply)
                .ok());
        EXPECT_EQ(text(reply), text(c.expected));
    }

    EcrInfo details;
    ASSERT_TRUE(call([&](grpc::ClientContext *c, auto *r) { return s->GetEcrInfo(c, Empty(), r); },
                     &details)
                    .ok());
    // The second register rather than the first shows that Connect took effect.
    EXPECT_EQ(text(withoutClock(details)), text(withoutClock(registers.at(1))));

    dkkt_tspiot::ImcPermission permission;
    permission.set_success(true);
    permission.set_reason("checked by the terminal");
    Empty nothing;
    EXPECT_TRUE(
        call([&](grpc::ClientContext *c, auto *r) { return s->SetImcPermission(c, permission, r); },
             &nothing)
            .ok());
    // The reply is an empty message and proves nothing about the decision, so the driver's output
    // is searched for the outcome and the reason.
    EXPECT_TRUE(waitUntil([&] {
        return driverSaid(
            QStringLiteral("permission decision: granted, reason: \"checked by the terminal\""));
    }));

    // The stand-in's cipher, both ways; a text it did not make is refused.
    EncryptedData plain;
    plain.set_data("aGVsbG8=");
    plain.set_protocol_type(dkkt_tspiot::TRUSTED);
    EncryptedData cipher;
    ASSERT_TRUE(
        call([&](grpc::ClientContext *c, auto *r) { return s->EncryptData(c, plain, r); }, &cipher)
            .ok());
    // The expected cipher is computed in this process by the simulator's own function, so the text
    // must pass through the service unchanged, with its protocol type.
    EncryptedData expectedCipher;
    expectedCipher.set_data(DriverSimulator::encrypt(QStringLiteral("aGVsbG8=")).toStdString());
    expectedCipher.set_protocol_type(dkkt_tspiot::TRUSTED);
    EXPECT_EQ(text(cipher), text(expectedCipher));

    EncryptedData decrypted;
    ASSERT_TRUE(call([&](grpc::ClientContext *c, auto *r) { return s->DecryptData(c, cipher, r); },
                     &decrypted)
                    .ok());
    // Comparing whole messages checks that the protocol type survives the round trip along with
    // the data.
    EXPECT_EQ(text(decrypted), text(plain));

    EncryptedData foreign;
    foreign.set_data("bm90IG91cnM=");
    EncryptedData refused;
    const grpc::Status status = call(
        [&](grpc::ClientContext *c, auto *r) { return s->DecryptData(c, foreign, r); }, &refused);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "DecryptData failed");
}

namespace {

// One row of the event table. The expected message is a shared_ptr because the rows are written as
// an initializer list, whose elements are copied into the vector; a unique_ptr could not be. The
// stream's name only labels failures.
struct EventCase
{
    const char *stream;
    std::function<std::unique_ptr<StreamReader>(dkkt_tspiot::TSPIOTService::Stub *)> open;
    std::shared_ptr<google::protobuf::Message> expected;
};

// Builds a message of the concrete type and returns it as the base type, so that rows with
// different messages fit one table; text() prints it by its real type.
template<typename T>
std::shared_ptr<google::protobuf::Message> message(const std::function<void(T &)> &fill)
{
    auto m = std::make_shared<T>();
    fill(*m);
    return m;
}

// Turns a stub method into a function that opens its stream later, when a stub is at hand. T has
// to be named by the caller, since it cannot be deduced from the method alone.
template<typename T, typename Method>
std::function<std::unique_ptr<StreamReader>(dkkt_tspiot::TSPIOTService::Stub *)>
opener(Method method)
{
    return [method](dkkt_tspiot::TSPIOTService::Stub *s) {
        return StreamReader::start<T>(
            [s, method](grpc::ClientContext *c) { return (s->*method)(c, Empty()); }, text);
    };
}

// The stand-in's sample of each kind (tools/merodriver-sim/simulatordata.cpp) as the streams
// carry it; a notice's dates are the moment it was sent.
std::vector<EventCase> eventCases()
{
    using namespace dkkt_tspiot;
    using S = TSPIOTService::Stub;
    // The service passes this event's data on as a JSON string, so the expected text is taken from
    // the simulator's sample rather than written out again.
    const auto imcData = [](MessageType kind) {
        const std::string json = DriverSimulator::sampleEventData(kind)
                                     .value(QStringLiteral("data"))
                                     .toString()
                                     .toStdString();
        return message<ImcData>([json](ImcData &d) { d.set_json_data(json); });
    };
    return {
        {"errors", opener<Error>(&S::SubscribeToEcrErrors),
         std::make_shared<Error>(error(7, "Нет бумаги"))},
        {"shift opening", opener<Empty>(&S::SubscribeToShiftOpeningEvents),
         std::make_shared<Empty>()},
        {"shift closing", opener<Empty>(&S::SubscribeToShiftClosingEvents),
         std::make_shared<Empty>()},
        // An opened shift brings the request for the terminal's permission.
        {"IMC permission requests", opener<Empty>(&S::SubscribeToImcPermissionRequests),
         std::make_shared<Empty>()},
        {"IMC local", opener<ImcData>(&S::SubscribeToImcLocalMethodsEvents),
         imcData(CheckCodeMarkInFn)},
        {"IMC online", opener<ImcData>(&S::SubscribeToImcOnlineMethodsEvents),
         imcData(CheckCodeMarkInOism)},
        {"receipt data", opener<ReceiptImcData>(&S::SubscribeToReceiptData),
         message<ReceiptImcData>([](ReceiptImcData &r) {
             r.set_receipt_id(1205);
             r.set_ofd_status("sent");
             Imc *first = r.add_imc();
             first->set_cis("0104600439931256215Qbag!");
             first->set_ofd_status("accepted");
             Imc *second = r.add_imc();
             second->set_cis("0104650117240408215tZ9kq");
             second->set_ofd_status("pending");
         })},
        {"cashier registration", opener<CashierInfo>(&S::SubscribeToCashierRegistrationEvents),
         message<CashierInfo>([](CashierInfo &c) {
             c.set_operator_name("Иванова А.П.");
             c.set_operator_vatin("770112345678");
         })},
        {"ISM notices", opener<dkkt_tspiot::IsmNoticeData>(&S::SubscribeToIsmNoticeEvents),
         message<dkkt_tspiot::IsmNoticeData>([](dkkt_tspiot::IsmNoticeData &n) {
             // A placeholder: expectEveryEventKindOnItsStream() puts the same text in place of the
             // dates it receives before comparing.
             n.set_issue_date("<sent>");
             n.set_send_date("<sent>");
             n.set_notice_id(42);
         })},
    };
}

// The stand-in's last word on the subscriptions: every kind on.
bool subscribedToAll(const QString &driverOutput)
{
    // Only the last report counts, as earlier ones may show kinds not yet switched on. The text is
    // cut at the line's end so that later output is not counted.
    const int at = driverOutput.lastIndexOf(QStringLiteral("subscriptions: "));
    if (at < 0)
        return false;
    const QString line = driverOutput.mid(at).section(QLatin1Char('\n'), 0, 0);
    // Nine is the number of rows in eventCases(), so a new stream there needs a new count here. A
    // line caught half-written has fewer and is simply read again by the waiting caller.
    return line.count(QStringLiteral("=on")) == 9 && !line.contains(QStringLiteral("=off"));
}

} // namespace

void WineTest::expectEveryEventKindOnItsStream()
{
    const std::vector<EventCase> cases = eventCases();
    std::vector<std::unique_ptr<StreamReader>> readers;
    // All streams are opened before any event is sent, and readers[i] belongs to cases[i], which
    // the loop at the end relies on.
    for (const EventCase &c : cases)
        readers.push_back(c.open(stub.get()));
    const auto subscribed = [&] {
        return subscribedToAll(readText(dir.filePath(QStringLiteral("driver.out"))));
    };
    ASSERT_TRUE(waitUntil(subscribed)) << readText(dir.filePath(QStringLiteral("driver.out")));
    // After a request the driver refused, an error from it is taken for that request's late
    // answer until the next request, which starts on a fresh connection: a listing first.
    dkkt_tspiot::EcrList registers;
    ASSERT_TRUE(list(&registers).ok());
    ASSERT_TRUE(waitUntil(subscribed)) << readText(dir.filePath(QStringLiteral("driver.out")));

    // Eight commands feed nine streams: shift-open brings both the shift opening and the
    // permission request.
    for (const char *command : {"error", "shift-open", "shift-close", "check-fn", "check-online",
                                "receipt", "cashier", "notice"})
        tellDriver(command);

    // Matches a date with its quotes, as the text printer writes string fields. A received
    // "2024-05-01T10:20:30" becomes "<sent>", the value in the expected notice.
    static const QRegularExpression sentAt(QStringLiteral(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")"));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stream);
        // EXPECT rather than ASSERT, so one silent stream does not hide the results of the others.
        EXPECT_TRUE(readers[i]->waitForMessages(1)) << "nothing arrived";
        std::vector<std::string> received = readers[i]->received();
        for (std::string &m : received)
            m = QString::fromStdString(m)
                    .replace(sentAt, QStringLiteral("\"<sent>\""))
                    .toStdString();
        // The whole list is compared with a single expected message, so a duplicate or a stray
        // event received by now fails the test as a missing one does.
        EXPECT_EQ(received, std::vector<std::string>{text(*cases[i].expected)});
    }
}

} // namespace winetest
