// The program's log set-up in a process of its own (windows_probe logs): the three files in
// "logs" beside the executable, each with its own area's records from Info up.
#include "windowsprobes.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

namespace {

TEST(LogSetUp, ThreeFilesBesideTheExecutable)
{
    const QString logs = QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
    ASSERT_TRUE(QDir(logs).removeRecursively());

    const ProbeRun run = runProbe(QStringLiteral("windows_probe.exe"), {QStringLiteral("logs")});
    ASSERT_EQ(run.exitCode, 0) << run.output;

    EXPECT_EQ(QDir(logs).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("core.log"), QStringLiteral("merodriver_connector.log"),
                           QStringLiteral("server_gprc.log")}));
    const struct
    {
        const char *file;
        const char *record;
    } cases[] = {
        {"core.log", "core record"},
        {"server_gprc.log", "server record"},
        {"merodriver_connector.log", "connector record"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QStringList lines = fileLines(logs + QLatin1Char('/') + QLatin1String(c.file));
        ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n'));
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.record))) << lines.first();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("[Info"))) << lines.first();
    }
    // The console shows the records too, the debug one included.
    EXPECT_TRUE(run.output.contains(QStringLiteral("debug record"))) << run.output;
}

} // namespace
