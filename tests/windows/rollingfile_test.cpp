// The daily log file on Windows file semantics: a file that another handle holds open cannot be
// renamed. The roll-over then waits, logging goes on in the plain file, and the next record
// after the handle is closed completes it; no record is lost or filed under the wrong date.
#include "logclock.h"
#include "logrename.h"
#include "rollingfileappender.h"
#include "windowsprobes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace {

QDateTime at(int y, int mo, int d, int h = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, 0), Qt::LocalTime);
}

QDateTime s_now;
QDateTime fakeNow()
{
    return s_now;
}

class RollingFileOnWindows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        LogClock::setNowForTesting(&fakeNow);
    }
    void TearDown() override { LogClock::setNowForTesting(nullptr); }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString contents(const QString &name) const
    {
        return fileLines(path(name)).join(QLatin1Char(' '));
    }

    QString entries() const
    {
        return QDir(m_dir.path()).entryList(QDir::Files, QDir::Name).join(QLatin1Char(' '));
    }

    static void record(RollingFileAppender &appender, const QString &message)
    {
        appender.write(s_now, Logger::Info, "probe.cpp", 1, "void Probe::run()", QString(),
                       message);
    }

    QTemporaryDir m_dir;
};

TEST_F(RollingFileOnWindows, RollOverWaitsForAnotherHandleToCloseTheFile)
{
    s_now = at(2024, 3, 4, 22);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    appender.setFormat(QStringLiteral("%{message}\n"));
    appender.setDatePattern(RollingFileAppender::Daily);
    appender.setLogFilesLimit(2);
    record(appender, QStringLiteral("4-22"));

    // A viewer keeps the file open, sharing reading and writing but not deletion, as Windows
    // programs open files by default.
    auto viewer = std::make_unique<QFile>(path(QStringLiteral("core.log")));
    ASSERT_TRUE(viewer->open(QIODevice::ReadOnly));
    // The rename fails here as on Windows; elsewhere this test has nothing to show.
    ASSERT_FALSE(QFile::rename(path(QStringLiteral("core.log")), path(QStringLiteral("probe"))));
    ASSERT_EQ(entries(), QStringLiteral("core.log"));

    for (int hour : {1, 2}) {
        s_now = at(2024, 3, 5, hour);
        record(appender, QStringLiteral("5-0%1").arg(hour));
        EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-04"));
    }
    EXPECT_EQ(entries(), QStringLiteral("core.log"));
    EXPECT_EQ(contents(QStringLiteral("core.log")), QStringLiteral("4-22 5-01 5-02"));

    viewer.reset();
    s_now = at(2024, 3, 5, 3);
    record(appender, QStringLiteral("5-03"));
    EXPECT_EQ(entries(), QStringLiteral("core.log core.log.2024-03-04"));
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04")), QStringLiteral("4-22 5-01 5-02"));
    EXPECT_EQ(contents(QStringLiteral("core.log")), QStringLiteral("5-03"));

    // The next day rolls at its first record, and the older dated file is pruned.
    s_now = at(2024, 3, 6, 1);
    record(appender, QStringLiteral("6-01"));
    EXPECT_EQ(entries(), QStringLiteral("core.log core.log.2024-03-05"));
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-05")), QStringLiteral("5-03"));
    EXPECT_EQ(contents(QStringLiteral("core.log")), QStringLiteral("6-01"));
}

std::atomic<int> renameAttempts{0};
bool countedRename(const QString &from, const QString &to, QString *errorText)
{
    ++renameAttempts;
    return logrename::nativeRename(from, to, errorText);
}

// A large log held by a viewer: the roll-over's rename is refused. It must neither copy the
// file (Qt's rename falls back to copying it whole, failing to remove the original and removing
// the copy again) nor try again with every record.
TEST_F(RollingFileOnWindows, RefusedRenameNeitherCopiesTheFileNorRepeatsForEachRecord)
{
    s_now = at(2024, 3, 4, 22);
    const QString name = path(QStringLiteral("core.log"));
    {
        QFile big(name);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(big.write(block), block.size());
    }
    RollingFileAppender appender(name);
    appender.setFormat(QStringLiteral("%{message}\n"));
    appender.setDatePattern(RollingFileAppender::Daily);
    record(appender, QStringLiteral("4-22"));

    QFile viewer(name);
    ASSERT_TRUE(viewer.open(QIODevice::ReadOnly));
    renameAttempts = 0;
    logrename::setRenameForTesting(&countedRename);
    s_now = at(2024, 3, 5, 1);
    QElapsedTimer timer;
    timer.start();
    constexpr int kRecords = 20;
    for (int i = 0; i < kRecords; ++i)
        record(appender, QStringLiteral("5-01"));
    const qint64 elapsedMs = timer.elapsed();
    logrename::setRenameForTesting(nullptr);

    EXPECT_EQ(renameAttempts, 1);
    EXPECT_EQ(entries(), QStringLiteral("core.log"));
    EXPECT_GT(QFileInfo(name).size(), qint64(64) << 20) << "the log lost its contents";
    std::printf("[ figures  ] %d records after a refused roll-over of a 64 MiB log: %lld ms\n",
                kRecords, static_cast<long long>(elapsedMs));
}

// The log files are opened through QFile, which shares reading and writing but not deletion
// (CreateFileW with FILE_SHARE_READ | FILE_SHARE_WRITE). So while the program writes a file, a
// clean-up can neither remove it nor move it away, and its folder, which cannot be emptied,
// stays: a file lost from its path, which the POSIX build has to notice, cannot happen here.
TEST_F(RollingFileOnWindows, ACleanUpCanNeitherRemoveNorMoveAnOpenLogFileNorRemoveItsFolder)
{
    s_now = at(2024, 3, 5, 8);
    const QString folder = path(QStringLiteral("logs"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = folder + QStringLiteral("/core.log");
    RollingFileAppender appender(name);
    appender.setFormat(QStringLiteral("%{message}\n"));
    appender.setDatePattern(RollingFileAppender::Daily);
    record(appender, QStringLiteral("before"));

    QString why;
    EXPECT_FALSE(QFile::remove(name));
    EXPECT_FALSE(logrename::nativeRename(name, folder + QStringLiteral("/core.log.1"), &why));
    EXPECT_FALSE(QDir(folder).removeRecursively());
    EXPECT_TRUE(QFileInfo(folder).isDir());

    record(appender, QStringLiteral("after"));
    EXPECT_EQ(fileLines(name).join(QLatin1Char(' ')), QStringLiteral("before after"));
}

} // namespace
