// The administrator test against the system's own answer, and the elevated relaunch through the
// shell: the copy it starts (windows_probe record) writes down the arguments it received, which
// shows that the command line the shell was given splits back into the same arguments.
#include "adminauthorization.h"
#include "windowsprobes.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

namespace {

TEST(Elevation, AdministratorTestAgreesWithTheShell)
{
    EXPECT_EQ(AdminAuthorization::isAdministrator(), IsUserAnAdmin() != FALSE);
}

TEST(Elevation, RelaunchGivesTheCopyItsArgumentsUnchanged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = QDir::toNativeSeparators(dir.filePath(QStringLiteral("arguments.txt")));
    const QStringList arguments{QStringLiteral("record"),
                                file,
                                QStringLiteral("-e"),
                                QStringLiteral("two words"),
                                QStringLiteral("say \"hi\""),
                                QStringLiteral("C:\\Program Files\\"),
                                QStringLiteral("a\\\\\"b"),
                                QStringLiteral("-x"),
                                QString()};

    ASSERT_TRUE(AdminAuthorization::getAdminRights(probePath(QStringLiteral("windows_probe.exe")),
                                                   arguments));

    // Nothing waits for the copy; it is done once its file has every line.
    const QStringList expected = arguments.mid(2);
    const QDeadlineTimer deadline(30000);
    QStringList written;
    while (!deadline.hasExpired()) {
        written = fileLines(file);
        if (written.size() >= expected.size())
            break;
        QThread::msleep(50);
    }
    EXPECT_EQ(written, expected);
}

// An account name given to -i in another script than the code page's (Cyrillic where the
// code page is 1252, as under Wine here) must not reach the service manager as "?".
TEST(Elevation, ArgumentsAreReadAsWideText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = QDir::toNativeSeparators(dir.filePath(QStringLiteral("arguments.txt")));
    const QStringList arguments{QString::fromUtf8("Кассир"), QStringLiteral("plain")};
    const ProbeRun run =
        runProbe(QStringLiteral("windows_probe.exe"),
                 QStringList{QStringLiteral("service-arguments"), file} + arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(fileLines(file), arguments);
}

} // namespace
