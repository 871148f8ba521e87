// The single-instance guard: its key derivation, and its claim as seen from other processes
// (instanceguard_probe holds a guard in a process of its own).
#include "instanceguard.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kWaitMs = 30000;

// A key of its own for every test, so that test runs side by side never meet.
QString uniqueKey()
{
    return QStringLiteral("MeroEsmGuardTest-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate());
}

// An instanceguard_probe process: claims the guard for a key and holds it until released.
class Probe
{
public:
    explicit Probe(const QString &key)
    {
        process.start(QStringLiteral(INSTANCEGUARD_PROBE), {key});
    }
    ~Probe()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(kWaitMs))
            process.kill();
        process.waitForFinished(kWaitMs);
    }

    // The next line the probe prints, or empty text if it prints none.
    QString nextLine()
    {
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(kWaitMs) && !process.canReadLine())
                return QString();
        }
        return QString::fromLatin1(process.readLine()).trimmed();
    }

    // Lets a claimed probe give its guard up and end.
    void release() { process.closeWriteChannel(); }

    // Ends the probe the hard way: its guard never runs its release.
    void killHard()
    {
        process.kill();
        process.waitForFinished(kWaitMs);
    }

    ::testing::AssertionResult endsWith(int exitCode)
    {
        // A probe that has ended already (seen while its last line was read) is not waited for:
        // QProcess answers false to a wait for a process that has finished.
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(kWaitMs))
            return ::testing::AssertionFailure() << "the probe is still running";
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != exitCode)
            return ::testing::AssertionFailure()
                   << "the probe ended with " << process.exitCode()
                   << (process.exitStatus() == QProcess::NormalExit ? "" : " (crashed)")
                   << ", standard error: " << process.readAllStandardError().toStdString();
        return ::testing::AssertionSuccess();
    }

private:
    QProcess process;
};

TEST(InstanceGuardKeys, DerivedFromTheNameAlone)
{
    struct Case
    {
        QString name;
        QString lockKey;
        QString segmentKey;
    };
    // SHA-1 of the UTF-8 name followed by "_memLockKey" and "_sharedmemKey".
    const Case cases[] = {
        {QStringLiteral("MeroEsm"), QStringLiteral("f317b4ef29499698d759ca7d428954fcc3f43fcf"),
         QStringLiteral("08daea844cd6b4e8c6ef3578d3985bd38ba781de")},
        {QString::fromUtf8("Касса"), QStringLiteral("ab6867559b16ba70976a9190b9589d284622f50c"),
         QStringLiteral("8953b209be2ba5ee165e846dcddce93e96191516")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(InstanceGuard::lockKeyFor(c.name).toStdString(), c.lockKey.toStdString());
        EXPECT_EQ(InstanceGuard::segmentKeyFor(c.name).toStdString(), c.segmentKey.toStdString());
    }
}

// Other copies of the program, built elsewhere, find the claim only under the derived key; on
// Windows under that key in the global namespace, which every session shares (the service runs
// in session 0, a console copy in the user's session).
TEST(InstanceGuard, ClaimIsAnEightByteSegmentUnderTheDerivedKey)
{
    const QString key = uniqueKey();
#ifdef Q_OS_WIN
    EXPECT_EQ(InstanceGuard::nativeSegmentNameFor(key),
              QStringLiteral("Global\\") + InstanceGuard::segmentKeyFor(key));
    QSharedMemory observer;
    observer.setNativeKey(InstanceGuard::nativeSegmentNameFor(key));
#else
    QSharedMemory observer(InstanceGuard::segmentKeyFor(key));
#endif
    {
        InstanceGuard guard(key);
        ASSERT_TRUE(guard.claim());
        ASSERT_TRUE(observer.attach(QSharedMemory::ReadOnly))
            << observer.errorString().toStdString();
#ifdef Q_OS_WIN
        // Windows maps whole pages: an observer sees the segment's page.
        EXPECT_GE(observer.size(), 8);
#else
        EXPECT_EQ(observer.size(), 8);
#endif
        observer.detach();
    }
    EXPECT_FALSE(observer.attach(QSharedMemory::ReadOnly));
}

TEST(InstanceGuard, OtherProcessIsRefusedWhileAClaimIsHeld)
{
    const QString key = uniqueKey();

    auto guard = std::make_unique<InstanceGuard>(key);
    ASSERT_TRUE(guard->claim());
    {
        Probe refused(key);
        EXPECT_EQ(refused.nextLine(), QStringLiteral("refused"));
        EXPECT_TRUE(refused.endsWith(1));
    }

    // Released here: the other process may claim now, and this one is refused in turn.
    guard.reset();
    Probe holder(key);
    ASSERT_EQ(holder.nextLine(), QStringLiteral("claimed"));
    {
        InstanceGuard again(key);
        EXPECT_FALSE(again.claim());
    }

    holder.release();
    EXPECT_EQ(holder.nextLine(), QStringLiteral("released"));
    ASSERT_TRUE(holder.endsWith(0));
    InstanceGuard afterwards(key);
    EXPECT_TRUE(afterwards.claim());
}

// Only where the program itself is built beside the tests.
#ifdef MEROESM_EXE
// The program itself, started while another process holds its guard (as while another copy
// is being built), says so and ends with 1 before it does anything else.
TEST(InstanceGuard, TheProgramRefusesToStartBesideAHolder)
{
    InstanceGuard holder(QStringLiteral("MeroEsm"));
    ASSERT_TRUE(holder.claim());
    QProcess program;
    program.start(QStringLiteral(MEROESM_EXE), {QStringLiteral("-e")});
    ASSERT_TRUE(program.waitForFinished(kWaitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_TRUE(errors.contains(QRegularExpression(QStringLiteral(
        R"(\[Error\s*\] <CoreService::CoreService> "MeroEsm"\s+already running with pid:\s+\d+\s+!)"))))
        << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}
#endif

// A copy that was killed while holding its claim must not refuse every later start.
TEST(InstanceGuard, KilledHolderDoesNotRefuseTheNextStart)
{
    const QString key = uniqueKey();
    {
        Probe holder(key);
        ASSERT_EQ(holder.nextLine(), QStringLiteral("claimed"));
        holder.killHard();
    }

    {
        InstanceGuard guard(key);
        EXPECT_TRUE(guard.claim());
    }
    // The killed probe created the semaphore and could not remove it; a creating handle does.
    QSystemSemaphore(InstanceGuard::lockKeyFor(key), 1, QSystemSemaphore::Create);
}

} // namespace
