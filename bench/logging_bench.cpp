// Cost per record of writing one log line to a file, flushed after every record:
//  - ours: a FileAppender with the default file format, registered for a category on the
//    process-wide logger, reached through loggerInstance() as every call site does;
//  - spdlog: a file sink with the same line layout and a flush after every record.
#include "fileappender.h"
#include "logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace {

const char kCategory[] = "[Bench]";
const char kFunction[] = "void Bench::record()";
const char kMessage[] = "GetConnectedEcrList: 2 registers, current 0000000000000001";

QTemporaryDir &benchDir()
{
    static QTemporaryDir dir;
    return dir;
}

void BM_OurFileAppender_QStringForm(benchmark::State &state)
{
    const QString path = benchDir().filePath(QStringLiteral("ours.log"));
    QFile::remove(path);
    auto *appender = new FileAppender(path);
    appender->setDetailsLevel(Logger::Info);
    loggerInstance()->registerCategoryAppender(QString::fromLatin1(kCategory), appender);
    const QString message = QString::fromLatin1(kMessage);

    for (auto _ : state)
        MessageLogger(loggerInstance(), Logger::Info, __FILE__, __LINE__, kFunction, kCategory)
            .write(message);

    loggerInstance()->removeAppender(appender);
    delete appender;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurFileAppender_QStringForm);

void BM_OurFileAppender_StreamForm(benchmark::State &state)
{
    const QString path = benchDir().filePath(QStringLiteral("ours-stream.log"));
    QFile::remove(path);
    auto *appender = new FileAppender(path);
    appender->setDetailsLevel(Logger::Info);
    loggerInstance()->registerCategoryAppender(QString::fromLatin1(kCategory), appender);
    const int count = 2;

    for (auto _ : state)
        MessageLogger(loggerInstance(), Logger::Info, __FILE__, __LINE__, kFunction, kCategory)
                .write()
            << "GetConnectedEcrList:" << count << "registers";

    loggerInstance()->removeAppender(appender);
    delete appender;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurFileAppender_StreamForm);

void BM_Spdlog(benchmark::State &state)
{
    const std::string path = benchDir().filePath(QStringLiteral("spdlog.log")).toStdString();
    QFile::remove(QString::fromStdString(path));
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    // The same bytes per line as ours: time stamp, padded level, function, message.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e [Info   ] <Bench::record> %v");
    logger->flush_on(spdlog::level::trace);

    for (auto _ : state)
        logger->info(kMessage);

    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
