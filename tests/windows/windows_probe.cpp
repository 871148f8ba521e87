// Single Windows jobs the tests need in a process of their own.
//   windows_probe console EVENT   watch the console's stop events, then raise EVENT (ctrl-c or
//                                 ctrl-break) on this process's console; prints "watching",
//                                 then "stop requested" when the stop arrives, and exits 0
//   windows_probe logs            set the program's logging up beside the executable, write one
//                                 record to each area and exit
//   windows_probe record FILE ARG...  write the arguments, one per line, to FILE (the elevated
//                                 copy's stand-in)
//   windows_probe service-arguments FILE ARG...  the same, with the arguments as the service
//                                 framework reads them
#include "commandlinearguments.h"
#include "log.h"
#include "logger.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include <windows.h>

namespace {

int console(const char *event)
{
    DWORD control = 0;
    if (std::strcmp(event, "ctrl-c") == 0)
        control = CTRL_C_EVENT;
    else if (std::strcmp(event, "ctrl-break") == 0)
        control = CTRL_BREAK_EVENT;
    else
        return 2;

    StopSignals watcher;
    if (!watcher.isWatching()) {
        std::printf("not watching\n");
        return 4;
    }
    QObject::connect(&watcher, &StopSignals::stopRequested, [] {
        std::printf("stop requested\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    // The event is raised from within the running event loop, as a user's Ctrl+C arrives.
    QTimer::singleShot(0, [control] {
        std::printf("watching\n");
        std::fflush(stdout);
        if (!GenerateConsoleCtrlEvent(control, 0)) {
            std::printf("cannot raise the event, error %lu\n", GetLastError());
            std::fflush(stdout);
            QCoreApplication::exit(5);
        }
    });
    // Nothing arrives: say so rather than hang.
    QTimer::singleShot(20000, [] {
        std::printf("no stop\n");
        std::fflush(stdout);
        QCoreApplication::exit(6);
    });
    return QCoreApplication::exec();
}

int logs()
{
    Log::init();
    LOG_INFO(Log::kCore) << "core record";
    LOG_INFO(Log::kServer) << "server record";
    LOG_INFO(Log::kConnector) << "connector record";
    LOG_DEBUG(Log::kCore) << "debug record";
    return 0;
}

int record(int argc, char **argv)
{
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    for (const QString &argument : QCoreApplication::arguments().mid(3))
        file.write(argument.toUtf8() + '\n');
    Q_UNUSED(argc)
    return 0;
}

// The arguments as the service framework takes them, before any application object.
int serviceArguments(int argc, char **argv)
{
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    for (const QString &argument : commandLineArguments(argc, argv).mid(3))
        file.write(argument.toUtf8() + '\n');
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "console") == 0)
        return console(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "logs") == 0)
        return logs();
    if (argc >= 3 && std::strcmp(argv[1], "record") == 0)
        return record(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "service-arguments") == 0)
        return serviceArguments(argc, argv);
    std::fprintf(stderr,
                 "usage: windows_probe console ctrl-c|ctrl-break | logs | record FILE ARG... | "
                 "service-arguments FILE ARG...\n");
    return 2;
}
