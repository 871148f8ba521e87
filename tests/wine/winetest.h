#pragma once

// What the runs of the Windows build under Wine share: where the build and the Wine prefix are
// (or why the tests are skipped), a copy of MeroEsm.exe and its DLLs in a folder of the test's
// own (its "logs" beside it are the test's), the Linux stand-in driver on the fixed port, a
// Linux gRPC client, and the checks that the requests and the events come through as the
// Linux build serves them.
#include "dkkt_tspiot.grpc.pb.h"
#include "programwaits.h"
#include "qtprinters.h"
#include "streamreader.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winetest {

constexpr char kServiceAddress[] = "127.0.0.1:4042";
constexpr quint16 kServicePort = 4042;
constexpr quint16 kDriverPort = 5919;
// The name the program installs its service under: its application name.
constexpr char kServiceName[] = "MeroEsm";
// Wine's first start of a process in a prefix can take seconds.
constexpr int kWineWaitMs = 30000;

using programwaits::in;
using programwaits::portFree;
using programwaits::readText;
// Waits as long as Wine may take to start a process by default.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = kWineWaitMs)
{
    return programwaits::waitUntil(condition, timeoutMs);
}

// The Windows build and the Wine to run it with, from the environment scripts/test-windows
// sets; skipReason says what is missing when the tests cannot run.
struct WineSetup
{
    QString binDir;     // MERO_WINDOWS_BIN: MeroEsm.exe and its DLLs
    QString wine;       // wine64
    QString wineserver; // the prefix's server, for -k
    QProcessEnvironment environment;
    QString skipReason;
};
const WineSetup &wineSetup();

// A Windows program run to its end; its lines with Unix ends.
struct WineRun
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};
WineRun runWine(const QStringList &arguments, int timeoutMs = kWineWaitMs);
// Ends every process of the prefix, the service manager's too, and the server itself.
void killWineServer();

// The Unix process that runs the Windows program at the path (as Wine names it, by its Unix or
// its Windows path); 0 when there is none.
qint64 wineProcessOf(const QString &executable);
// The process's resident memory (VmRSS), in KiB; -1 when it cannot be read.
qint64 residentKiB(qint64 pid);

// A message as the failures show it: one line, non-ASCII text as it is.
std::string text(const google::protobuf::Message &message);

class WineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in driver on the fixed port, its commands read from the test.
    bool startDriver();
    bool driverSaid(const QString &text) const;
    // Written at once: the test's thread may block next, and nothing else would write it.
    void tellDriver(const QByteArray &command);
    // Opens the cashier stream and has the stand-in send one cashier change, which it receives.
    void receiveOneCashierEvent(std::unique_ptr<StreamReader> &cashiers);

    // The test's copy of MeroEsm.exe run to its end with the arguments (a control switch).
    WineRun runProgram(const QStringList &arguments);
    // The "is ..." line of -v: whether the service is installed and running.
    QString versionReport();
    // The Unix process running the test's copy, wherever it was started from; 0 when none.
    qint64 programProcess() const;

    // Until the service answers a listing: the list it gave. The port is probed while
    // `running` holds; the client is made on the first success.
    bool waitForService(dkkt_tspiot::EcrList *reply, const std::function<bool()> &running);
    grpc::Status list(dkkt_tspiot::EcrList *reply, int timeoutMs = 5000);

    // The six requests from the stand-in's data, each answered as the Linux build answers it.
    void expectTheRequestsAnsweredAsOnLinux();
    // One stream of each kind; the stand-in sends each kind of event once, and each stream
    // receives its message.
    void expectEveryEventKindOnItsStream();

    QString logPath(const char *name) const;

    QTemporaryDir dir;
    QString executable;
    QProcess driver;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<dkkt_tspiot::TSPIOTService::Stub> stub;
};

} // namespace winetest
