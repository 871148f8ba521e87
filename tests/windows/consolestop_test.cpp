// The console's Ctrl+C and Ctrl+Break reach StopSignals' stop in a process of its own
// (windows_probe console), which raises the event on its own console once it watches.
#include "windowsprobes.h"

#include <gtest/gtest.h>

namespace {

ProbeRun raise(const char *event)
{
    return runProbe(QStringLiteral("windows_probe.exe"),
                    {QStringLiteral("console"), QString::fromLatin1(event)});
}

// The stop arrives once, after the probe watches, and is logged as the console's.
void expectStopped(const ProbeRun &run)
{
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const QStringList lines = run.output.trimmed().split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), QStringLiteral("watching")) << run.output;
    EXPECT_EQ(lines.last(), QStringLiteral("stop requested")) << run.output;
    EXPECT_EQ(lines.filter(QStringLiteral("Stop requested by console event")).size(), 1)
        << run.output;
}

TEST(ConsoleStop, CtrlCRequestsTheStop)
{
    expectStopped(raise("ctrl-c"));
}

TEST(ConsoleStop, CtrlBreakRequestsTheStop)
{
    const ProbeRun run = raise("ctrl-break");
    if (run.output.contains(QStringLiteral("cannot raise the event")))
        GTEST_SKIP() << "Wine does not raise Ctrl+Break on a console (GenerateConsoleCtrlEvent: "
                     << run.output.mid(run.output.indexOf(QStringLiteral("error"))).trimmed()
                     << ")";
    expectStopped(run);
}

// Windows raises the close event when the console's window is closed. Wine's console without a
// display is a headless one: it has no window, so nothing can raise the event there.
TEST(ConsoleStop, CloseEventRequestsTheStop)
{
    GTEST_SKIP() << "Wine's headless console has no window to close, so it never raises the "
                    "close event";
}

} // namespace
