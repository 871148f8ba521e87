// The single-instance guard: its key derivation, and its claim as seen from other processes
// (instanceguard_probe holds a guard in a process of its own).
#include "instanceguard.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSharedMemory>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

#ifdef Q_OS_WIN
#include <cstring>
#else
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int kWaitMs = 30000;

#ifndef Q_OS_WIN
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
#endif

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
#ifndef Q_OS_WIN
    // The probe under another account (setpriv takes its ids and becomes the probe).
    Probe(const QString &key, const QString &setpriv, uid_t uid)
    {
        process.start(setpriv,
                      {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                       QStringLiteral("--clear-groups"), QStringLiteral(INSTANCEGUARD_PROBE), key});
    }
#endif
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
    void release()
    {
        process.closeWriteChannel();
    }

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

#ifdef Q_OS_WIN
// Other copies of the program, built elsewhere, find the claim only under the derived key, in
// the global namespace, which every session shares (the service runs in session 0, a console
// copy in the user's session). The holder's pid is in its first bytes.
TEST(InstanceGuard, ClaimIsAnEightByteSegmentUnderTheDerivedKey)
{
    const QString key = uniqueKey();
    EXPECT_EQ(InstanceGuard::nativeSegmentNameFor(key),
              QStringLiteral("Global\\") + InstanceGuard::segmentKeyFor(key));
    QSharedMemory observer;
    observer.setNativeKey(InstanceGuard::nativeSegmentNameFor(key));
    {
        InstanceGuard guard(key);
        ASSERT_TRUE(guard.claim());
        ASSERT_TRUE(observer.attach(QSharedMemory::ReadOnly))
            << observer.errorString().toStdString();
        // Windows maps whole pages: an observer sees the segment's page.
        EXPECT_GE(observer.size(), 8);
        qint64 pid = 0;
        std::memcpy(&pid, observer.constData(), sizeof pid);
        EXPECT_EQ(pid, QCoreApplication::applicationPid());
        observer.detach();
    }
    EXPECT_FALSE(observer.attach(QSharedMemory::ReadOnly));
}
#else
// Other copies of the program, built elsewhere, find the claim as a lock on the file under the
// derived key: a file every account can open, also under the service's umask, gone with the
// claim.
TEST(InstanceGuard, ClaimIsALockOnAFileUnderTheDerivedKey)
{
    const QString key = uniqueKey();
    const QString path = InstanceGuard::lockFilePathFor(key);
    EXPECT_EQ(path, QStringLiteral("/tmp/%1.%2.lock").arg(key, InstanceGuard::lockKeyFor(key)));
    const QByteArray native = QFile::encodeName(path);
    {
        const mode_t before = ::umask(027);
        InstanceGuard guard(key);
        const bool claimed = guard.claim();
        ::umask(before);
        ASSERT_TRUE(claimed) << guard.errorString().toStdString();
        struct stat file
        {
        };
        ASSERT_EQ(::lstat(native.constData(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0644u);
        const int observer = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(observer, 0);
        EXPECT_NE(::flock(observer, LOCK_EX | LOCK_NB), 0);
        ::close(observer);
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}
#endif

TEST(InstanceGuard, OtherProcessIsRefusedWhileAClaimIsHeld)
{
    const QString key = uniqueKey();

    auto guard = std::make_unique<InstanceGuard>(key);
    ASSERT_TRUE(guard->claim());
    {
        Probe refused(key);
        EXPECT_EQ(refused.nextLine(), QStringLiteral("refused"));
        EXPECT_EQ(refused.nextLine(),
                  QStringLiteral("holder %1").arg(QCoreApplication::applicationPid()));
        EXPECT_TRUE(refused.endsWith(1));
    }

    // Released here: the other process may claim now, and this one is refused in turn.
    guard.reset();
    Probe holder(key);
    ASSERT_EQ(holder.nextLine(), QStringLiteral("claimed"));
    {
        InstanceGuard again(key);
        EXPECT_FALSE(again.claim());
        EXPECT_EQ(again.outcome(), InstanceGuard::Outcome::HeldElsewhere);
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
    // The pid is the holder's, the process an operator would look for.
    EXPECT_TRUE(errors.contains(QRegularExpression(
        QStringLiteral(
            R"(\[Error\s*\] <CoreService::CoreService> "MeroEsm"\s+already running with pid:\s+%1\s+!)")
            .arg(QCoreApplication::applicationPid()))))
        << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

#ifndef Q_OS_WIN
// Where the guard cannot be checked the program says so, with the reason, rather than that
// another copy runs, and ends with 1 as well.
TEST(InstanceGuard, TheProgramSaysWhyItCannotCheckItsGuard)
{
    const QString path = InstanceGuard::lockFilePathFor(QStringLiteral("MeroEsm"));
    const QByteArray native = QFile::encodeName(path);
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        GTEST_SKIP() << "another run of the program holds " << path.toStdString();
    ASSERT_EQ(::mkdir(native.constData(), 0755), 0) << std::strerror(errno);
    QProcess program;
    program.start(QStringLiteral(MEROESM_EXE), {QStringLiteral("-e")});
    const bool finished = program.waitForFinished(kWaitMs);
    ::rmdir(native.constData());
    ASSERT_TRUE(finished);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_TRUE(errors.contains(
        QStringLiteral(
            "[Error  ] <CoreService::CoreService> \"MeroEsm\" cannot tell whether another "
            "copy runs, and does not start: the instance guard \"%1 is not a plain file")
            .arg(path)))
        << errors.toStdString();
    EXPECT_FALSE(errors.contains(QStringLiteral("already running"))) << errors.toStdString();
}
#endif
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
}

#ifndef Q_OS_WIN
// What a run killed under root leaves must not refuse a later run under another account, which
// cannot open what root made for itself.
TEST(InstanceGuard, AHolderKilledUnderRootDoesNotRefuseAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a probe under another account needs root";
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const QString key = uniqueKey();
    {
        // Under the unit's umask, which alone would leave other accounts nothing to open.
        const mode_t before = ::umask(027);
        Probe holder(key);
        ::umask(before);
        ASSERT_EQ(holder.nextLine(), QStringLiteral("claimed"));
        holder.killHard();
    }
    Probe nobody(key, setpriv, 65534);
    EXPECT_EQ(nobody.nextLine(), QStringLiteral("claimed"));
    nobody.release();
    EXPECT_EQ(nobody.nextLine(), QStringLiteral("released"));
    EXPECT_TRUE(nobody.endsWith(0));
    // Root's file, which the other account leaves alone.
    QFile::remove(InstanceGuard::lockFilePathFor(key));
}

// What stands at the guard's path and cannot serve is said, with the reason, and not taken for
// another copy; nothing is made or followed there.
TEST(InstanceGuard, WhatCannotServeAsTheGuardIsToldApartFromAHolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString target = scratch.filePath(QStringLiteral("target"));
    struct Case
    {
        const char *name;
        std::function<int(const QByteArray &path)> place; // 0 once placed
        const char *reason;
    };
    const Case cases[] = {
        {"a link to another file",
         [&](const QByteArray &path) {
             return ::symlink(QFile::encodeName(target).constData(), path.constData());
         },
         "cannot be opened: Too many levels of symbolic links"},
        {"a second name of another file",
         [&](const QByteArray &path) {
             return ::link(QFile::encodeName(target).constData(), path.constData());
         },
         "is not a plain file of its own"},
        {"a folder", [](const QByteArray &path) { return ::mkdir(path.constData(), 0755); },
         "is not a plain file of its own"},
        // Opened without waiting for a writer.
        {"a named pipe", [](const QByteArray &path) { return ::mkfifo(path.constData(), 0644); },
         "is not a plain file of its own"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("someone else's");
        }
        const QString key = uniqueKey();
        const QString path = InstanceGuard::lockFilePathFor(key);
        const QByteArray native = QFile::encodeName(path);
        ASSERT_EQ(c.place(native), 0) << std::strerror(errno);
        {
            InstanceGuard guard(key);
            EXPECT_FALSE(guard.claim());
            EXPECT_EQ(guard.outcome(), InstanceGuard::Outcome::Unavailable);
            EXPECT_TRUE(
                guard.errorString().startsWith(path + QLatin1Char(' ') + QLatin1String(c.reason)))
                << guard.errorString().toStdString();
        }
        const int unlocked = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(unlocked, LOCK_EX | LOCK_NB), 0) << "the guard locked what it found";
        ::close(unlocked);
        EXPECT_EQ(readAll(target), QByteArray("someone else's"));
        if (::rmdir(native.constData()) != 0)
            ::unlink(native.constData());
    }
}

// A file at the guard's path that this account cannot open (left by another account under an
// older version, say) is reported as such, not as a copy that runs.
TEST(InstanceGuard, AFileThisAccountCannotOpenIsReportedWithTheReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a probe under another account needs root";
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const QString key = uniqueKey();
    const QString path = InstanceGuard::lockFilePathFor(key);
    const QByteArray native = QFile::encodeName(path);
    const int made = ::open(native.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << std::strerror(errno);
    ::close(made);

    Probe nobody(key, setpriv, 65534);
    EXPECT_EQ(nobody.nextLine(), QStringLiteral("unavailable"));
    EXPECT_EQ(nobody.nextLine(), path + QStringLiteral(" cannot be opened: Permission denied"));
    EXPECT_TRUE(nobody.endsWith(1));
    ::unlink(native.constData());
}
#endif

} // namespace
