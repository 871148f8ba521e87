/*
 * Checks the text handed to the shell for a relaunch, the takeover by an elevated copy, and what a
 * POSIX system answers instead. The command-line cases are a plain table run through one function.
 * The takeover runs in a child process with stubbed system calls, so it needs no rights and
 * launches nothing. The POSIX tests ask the real system and, for the refused relaunch, read the
 * log through an appender that lives as long as the test.
 */
#include "abstractappender.h"
#include "adminauthorization.h"
#include "coreService.h"
#include "logcategories.h"

#include <QMutex>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

struct CommandLineCase
{
    const char *name;
    QString program;
    QStringList arguments;
    // Compared exactly, spaces included: each argument brings a space before it and a program
    // brings one after it, so a program followed by -v has two spaces between them.
    QString expected;
};

TEST(BuildCommandLine, QuotesAndEscapesForTheShell)
{
    const QString q = QStringLiteral("\"");
    // Two backslashes before a quote come out as five: each is doubled, which makes four, and one
    // more escapes the quote. Slashes turn into backslashes in the program only, since an argument
    // may need its slashes.
    const CommandLineCase cases[] = {
        {"nothing at all", {}, {}, {}},
        {"plain argument", {}, {QStringLiteral("-e")}, QStringLiteral(" -e")},
        {"arguments keep their order and slashes",
         {},
         {QStringLiteral("C:/MeroEsm/MeroEsm.exe"), QStringLiteral("-c"), QStringLiteral("5")},
         QStringLiteral(" C:/MeroEsm/MeroEsm.exe -c 5")},
        {"argument with a space is quoted",
         {},
         {QStringLiteral("C:\\Program Files\\MeroEsm\\MeroEsm.exe")},
         QStringLiteral(" \"C:\\Program Files\\MeroEsm\\MeroEsm.exe\"")},
        {"argument with a tab is quoted",
         {},
         {QStringLiteral("a\tb")},
         QStringLiteral(" \"a\tb\"")},
        {"empty argument", {}, {QString()}, QStringLiteral(" \"\"")},
        {"backslash before a quote is doubled, the quote escaped",
         {},
         {QStringLiteral("a\\\"b")},
         QStringLiteral(" a\\\\\\\"b")},
        {"n backslashes before a quote become 2n+1",
         {},
         {QStringLiteral("a\\\\\"b"), QStringLiteral("-x")},
         QStringLiteral(" a\\\\\\\\\\\"b -x")},
        {"backslashes not before a quote stay as they are",
         {},
         {QStringLiteral("\\\\server\\share\\\"q")},
         QStringLiteral(" \\\\server\\share\\\\\\\"q")},
        {"quotes inside a quoted argument are escaped",
         {},
         {QStringLiteral("say \"hi\"")},
         QStringLiteral(" \"say \\\"hi\\\"\"")},
        {"trailing backslash goes after the closing quote",
         {},
         {QStringLiteral("C:\\Program Files\\")},
         QStringLiteral(" \"C:\\Program Files\"\\")},
        {"every trailing backslash goes after the closing quote",
         {},
         {QStringLiteral("dir with space\\\\")},
         QStringLiteral(" \"dir with space\"\\\\")},
        {"trailing backslashes of an unquoted argument stay",
         {},
         {QStringLiteral("C:\\logs\\")},
         QStringLiteral(" C:\\logs\\")},
        {"program: slashes become backslashes",
         QStringLiteral("C:/MeroEsm/MeroEsm.exe"),
         {},
         QStringLiteral("C:\\MeroEsm\\MeroEsm.exe ")},
        {"program with a space is quoted, then its arguments",
         QStringLiteral("C:/Program Files/MeroEsm.exe"),
         {QStringLiteral("-v")},
         QStringLiteral("\"C:\\Program Files\\MeroEsm.exe\"  -v")},
        {"program already quoted is not quoted again",
         q + QStringLiteral("C:/Program Files/MeroEsm.exe") + q,
         {},
         QStringLiteral("\"C:\\Program Files\\MeroEsm.exe\" ")},
        {"program quoted at one end only is left as it is",
         QStringLiteral("C:/Program Files/MeroEsm.exe") + q,
         {},
         QStringLiteral("C:\\Program Files\\MeroEsm.exe\" ")},
    };

    for (const CommandLineCase &c : cases) {
        // Names the row in a failure message; the rows share one assertion line and would
        // otherwise look alike.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AdminAuthorization::buildCommandLine(c.program, c.arguments).toStdString(),
                  c.expected.toStdString());
    }
}

// Under -e without administrator rights, where the system can elevate, the elevated copy is
// launched from the constructor, before the instance guard is claimed and before anything is
// built, with this process's switches; the original then ends with 0. (Launched later, the copy
// was refused by the original's guard and the original ran on without its rights.)
[[noreturn]] void constructWithoutRightsWhereACopyCanBeLaunched()
{
    // Static, so that the pointer handed over below stays valid however late it is used. In order:
    // no administrator rights, elevation is possible, and a launch that only reports its
    // arguments.
    static const AdminAuthorization::Overrides system{
        [] { return false; }, [] { return true; },
        [](const QString &, const QStringList &arguments) {
            // Standard error is what the death test matches its pattern against.
            std::fprintf(stderr, "elevated copy with: %s\n",
                         qPrintable(arguments.join(QLatin1Char(' '))));
            return true;
        }};
    // Has to come before the service is constructed, because the launch happens inside that
    // constructor.
    AdminAuthorization::setOverridesForTesting(&system);
    char program[] = "MeroEsm";
    char exec[] = "-e";
    char account[] = "two words";
    char *argv[] = {program, exec, account, nullptr};
    CoreService service(3, argv);
    std::exit(3); // only when the original went on
}

TEST(Elevation, TheElevatedCopyTakesOverBeforeAnythingIsClaimed)
{
    // The statement runs in a child process, so neither the overrides nor the exit touch this one.
    // The expected text also shows that the program's own name is not among the arguments passed
    // on.
    EXPECT_EXIT(constructWithoutRightsWhereACopyCanBeLaunched(), ::testing::ExitedWithCode(0),
                "elevated copy with: -e two words\n");
}

#ifndef Q_OS_WIN

// Keeps the records of the Core category.
class CoreLog : public AbstractAppender
{
public:
    CoreLog()
    {
        setDetailsLevel(Logger::Trace);
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(Log::kCore), this);
    }
    // The appender sits on the test's stack, so the logger must let go of it before its mutex and
    // list are destroyed.
    ~CoreLog() override { loggerInstance()->removeAppender(this); }

    QStringList lines() const
    {
        // The copy is made while the lock is held, so a record arriving from another thread cannot
        // change the list midway.
        QMutexLocker locker(&mutex);
        return records;
    }

protected:
    void append(const QDateTime &, Logger::LogLevel level, const char *, int, const char *,
                const QString &, const QString &message) override
    {
        QMutexLocker locker(&mutex);
        // Level and text share one string, as in "Warning|message", so a test can check the level
        // by prefix.
        records.append(Logger::levelToString(level) + QLatin1Char('|') + message);
    }

private:
    mutable QMutex mutex;
    QStringList records;
};

// Run as root, the test takes another effective user for a moment to see both answers.
TEST(AdminAuthorizationPosix, AdministratorMeansEffectiveUserRoot)
{
    // Without root the effective user cannot be switched freely, so only the negative answer can
    // be checked.
    if (::geteuid() != 0) {
        EXPECT_FALSE(AdminAuthorization::isAdministrator());
        return;
    }
    EXPECT_TRUE(AdminAuthorization::isAdministrator());
    const uid_t nobody = 65534;
    ASSERT_EQ(::seteuid(nobody), 0);
    // Only stored here and judged after root is restored, so the process spends as little as
    // possible under the other user.
    const bool asNobody = AdminAuthorization::isAdministrator();
    // Going back works because seteuid leaves the saved user ID at 0.
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_FALSE(asNobody);
    // Asked again to show that the answer follows the current effective user and is not remembered
    // from an earlier call.
    EXPECT_TRUE(AdminAuthorization::isAdministrator());
}

TEST(AdminAuthorizationPosix, NoElevatedRelaunchButALogLine)
{
    CoreLog log;
    const QString program = QStringLiteral("/opt/Mero Esm/MeroEsm");

    EXPECT_FALSE(AdminAuthorization::getAdminRights(program, {program, QStringLiteral("-e")}));

    const QStringList lines = log.lines();
    // Stops the test here on a wrong count, since first() must not be called on an empty list.
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("Warning|")))
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QStringLiteral("/opt/Mero Esm/MeroEsm")))
        << lines.first().toStdString();
}

#endif

} // namespace
