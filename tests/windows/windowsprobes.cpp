/*
 * Runs test programs from the test executable's own folder, capturing exit code and text, and
 * reads text files as lines. The folder comes from QCoreApplication, so one must exist before a
 * probe runs.
 */
#include "windowsprobes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
constexpr int kWaitMs = 30000;
}

QString probePath(const QString &name)
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                    name);
}

ProbeRun runProbe(const QString &name, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(probePath(name), arguments);
    ProbeRun run;
    run.finished = process.waitForFinished(kWaitMs);
    if (!run.finished) {
        process.kill();
        // kill() does not wait for the end; the exit status below is settled only after this.
        process.waitForFinished(kWaitMs);
    }
    // A crashed or killed program gives -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Windows programs end their lines with CR LF in text mode.
    run.output = QString::fromLocal8Bit(process.readAll())
                     .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return run;
}

QStringList fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // "a\nb\n" splits into "a", "b" and ""; an empty file splits into one "", so it gives no
    // lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
