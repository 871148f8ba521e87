// One GetKktInfoList exchange with the stand-in driver, through the connector and with a bare
// socket on the same stand-in, measured in one run.
#include "benchlogging.h"
#include "log.h"
#include "logger.h"
#include "logpass.h"
#include "meroconnector.h"
#include "simulatorthread.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

SimulatorThread &simulator()
{
    static SimulatorThread sim;
    return sim;
}

void BM_ConnectorReadDeviceList(benchmark::State &state)
{
    MeroDriverConnector connector(nullptr, QStringLiteral("http://127.0.0.1:8088"),
                                  simulator().port());
    if (connector.getDevicesSafe().isEmpty()) {
        state.SkipWithError("the connector did not reach the stand-in driver");
        return;
    }
    for (auto _ : state) {
        // As a request runs it in the service: its records gathered and written in one pass.
        const LogPass pass;
        const QVector<EcrInfo> devices = connector.readDeviceList();
        if (devices.size() != 2) {
            state.SkipWithError("unexpected register list");
            break;
        }
        benchmark::DoNotOptimize(devices.constData());
    }
    connector.exit();
}
BENCHMARK(BM_ConnectorReadDeviceList)->UseRealTime();

void BM_BareSocketGetKktInfoList(benchmark::State &state)
{
    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.connectToHost(QStringLiteral("127.0.0.1"), simulator().port());
    if (!socket.waitForConnected(5000)) {
        state.SkipWithError("cannot connect to the stand-in driver");
        return;
    }
    const QByteArray request = DriverMessage(GetKktInfoList, {}).toWire();
    QByteArray buffer;
    for (auto _ : state) {
        socket.write(request);
        socket.flush();
        int newline = -1;
        while ((newline = buffer.indexOf('\n')) < 0) {
            if (!socket.waitForReadyRead(10000)) {
                state.SkipWithError("no answer");
                return;
            }
            buffer.append(socket.readAll());
        }
        // Parse the answer as far as the connector must: the JSON document and its registers.
        const QJsonObject answer =
            QJsonDocument::fromJson(buffer.left(newline)).object().value("data").toObject();
        const QVector<EcrInfo> devices = MeroDriverConnector::parseEcrInfoListFromJson(
            answer.value(QStringLiteral("infoArray")).toArray());
        buffer.remove(0, newline + 1);
        if (devices.size() != 2) {
            state.SkipWithError("unexpected register list");
            break;
        }
        benchmark::DoNotOptimize(devices.constData());
    }
}
BENCHMARK(BM_BareSocketGetKktInfoList)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // Logging as the program sets it up: console and daily files. "--logs-off" instead leaves
    // the records built but written nowhere, which shows what the log output itself costs.
    bool logsOff = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--logs-off") == 0) {
            logsOff = true;
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    QTemporaryDir logs;
    setUpBenchLogging(logs.path(), logsOff);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
