#include "commandlinearguments.h"

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#endif

QStringList commandLineArguments(int argc, char **argv)
{
    QStringList narrow;
    for (int i = 0; i < argc; ++i)
        narrow.append(QString::fromLocal8Bit(argv[i]));
#ifdef Q_OS_WIN
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return narrow;
    QStringList arguments;
    for (int i = 0; i < count; ++i)
        arguments.append(QString::fromWCharArray(wide[i]));
    LocalFree(wide);
    // Only when argv is this very command line (a caller may pass one of its own): the same
    // count, each the wide argument as the code page renders it.
    if (arguments.size() != argc)
        return narrow;
    for (int i = 0; i < argc; ++i) {
        if (QString::fromLocal8Bit(arguments.at(i).toLocal8Bit()) != narrow.at(i))
            return narrow;
    }
    return arguments;
#endif
    return narrow;
}
