// A log file that a clean-up removes, or moves away, while the program writes it: the file
// appender notices within a second, starts the file again at its path (making its folder
// again when that went too) and says so at the head of the new file. Where the folder cannot
// be made again the console hears of it once and the records are counted until it can. On
// Windows an open log file cannot be removed or moved, so none of this happens there.
#include "fakeclocks.h"
#include "fileappender.h"
#include "logclock.h"
#include "stderrcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

QDateTime at(int mi, int s)
{
    return QDateTime(QDate(2024, 3, 5), QTime(10, mi, s), Qt::LocalTime);
}

class RemovedFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(folder()));
        startAppender();
    }

    void startAppender()
    {
        m_appender = std::make_unique<FileAppender>(path());
        m_appender->setFormat(QStringLiteral("%{message}\n"));
    }

    // The program's folder, the logs folder in it, the log file in that.
    QString base() const { return m_dir.filePath(QStringLiteral("app")); }
    QString folder() const { return base() + QStringLiteral("/logs"); }
    QString path(const char *name = "core.log") const
    {
        return folder() + QLatin1Char('/') + QLatin1String(name);
    }

    void record(const char *message)
    {
        m_appender->write(FakeClocks::now, Logger::Info, "probe.cpp", 1, "void Probe::run()",
                          QString(), QString::fromLatin1(message));
    }

    static std::string contents(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return "<missing>";
        return file.readAll().toStdString();
    }

    FakeClocks m_clocks{at(0, 0)};
    QTemporaryDir m_dir;
    std::unique_ptr<FileAppender> m_appender;
};

void write(const QString &path, const char *text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

struct LossCase
{
    const char *name;
    // What the clean-up does to the logs folder.
    std::function<void(const RemovedFile &, const QString &folder)> cleanUp;
    // The file at the path, and the file the records before the clean-up are in afterwards.
    const char *atPath;
    const char *movedTo;
    const char *movedContents;
};

void removeFile(const RemovedFile &, const QString &folder)
{
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/core.log")));
}
void removeFolder(const RemovedFile &, const QString &folder)
{
    ASSERT_TRUE(QDir(folder).removeRecursively());
}
void moveAway(const RemovedFile &, const QString &folder)
{
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/core.log"),
                              folder + QStringLiteral("/core.log.1")));
}
void moveAwayAndPutAnother(const RemovedFile &test, const QString &folder)
{
    moveAway(test, folder);
    write(folder + QStringLiteral("/core.log"), "another\n");
}
void removeAndPutAnother(const RemovedFile &test, const QString &folder)
{
    removeFile(test, folder);
    write(folder + QStringLiteral("/core.log"), "another\n");
}

TEST_F(RemovedFile, TheFileIsStartedAgainAtItsPathWithALineThatSaysWhy)
{
    const char kLost[] = ". Up to 2 records written since 10:00:00 went with it\nafter\n";
    const LossCase cases[] = {
        {"the file removed", &removeFile,
         "The log file was removed while in use; a new file starts here", nullptr, nullptr},
        {"the folder removed", &removeFolder,
         "The log file was removed while in use; its folder is made again and a new file "
         "starts here",
         nullptr, nullptr},
        {"the file moved away", &moveAway,
         "The log file was moved away while in use; a new file starts here\nafter\n", "core.log.1",
         "before\nunseen\n"},
        {"the file moved away and another put there", &moveAwayAndPutAnother,
         "another\nThe log file was moved away while in use; the records go on in the file "
         "now in its place\nafter\n",
         "core.log.1", "before\nunseen\n"},
        {"the file removed and another put there", &removeAndPutAnother,
         "another\nThe log file was removed while in use; the records go on in the file now "
         "in its place",
         nullptr, nullptr},
    };
    for (const LossCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(folder()));
        FakeClocks::monotonicMs += 10000;
        startAppender();
        StderrCapture capture;
        record("before");
        c.cleanUp(*this, folder());
        // Within the second after the file was last seen in place: it goes into the old one.
        FakeClocks::monotonicMs += 500;
        record("unseen");
        FakeClocks::monotonicMs += 500;
        record("after");
        EXPECT_EQ(capture.take(), "");

        std::string expected = c.atPath;
        if (!c.movedTo)
            expected += kLost;
        EXPECT_EQ(contents(path()), expected);
        if (c.movedTo) {
            EXPECT_EQ(contents(path(c.movedTo)), c.movedContents);
        }

        m_appender.reset();
        ASSERT_TRUE(QDir(folder()).removeRecursively());
    }
}

TEST_F(RemovedFile, AFolderMadeAgainIsTheServicesOwn)
{
    record("before");
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    FakeClocks::monotonicMs = 1000;
    record("after");
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(RemovedFile, AFolderBehindALinkIsMadeAgainWhereTheLinkPoints)
{
    // As the package has it: the logs folder beside the program links to the one under /var/log.
    const QString target = m_dir.filePath(QStringLiteral("var-log-meroesm"));
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(QFile::link(target, folder()));
    record("before");
    ASSERT_TRUE(QDir(target).removeRecursively());
    FakeClocks::monotonicMs = 1000;
    record("after");
    EXPECT_EQ(contents(target + QStringLiteral("/core.log")),
              "The log file was removed while in use; its folder is made again and a new file "
              "starts here. Up to 1 record written since 10:00:00 went with it\nafter\n");
}

TEST_F(RemovedFile, WhereTheFolderCannotBeMadeTheConsoleHearsOnceAndTheRecordsAreCounted)
{
    record("before");
    ASSERT_TRUE(QDir(base()).removeRecursively());
    const std::string reason = std::strerror(ENOENT);
    {
        StderrCapture capture;
        FakeClocks::monotonicMs = 1000;
        FakeClocks::now = at(0, 1);
        record("lost 1");
        FakeClocks::monotonicMs = 1500;
        FakeClocks::now = at(0, 3);
        record("lost 2");
        FakeClocks::monotonicMs = 2000;
        record("lost 3");
        EXPECT_EQ(capture.take(), "<FileAppender::append> The log file " + path().toStdString() +
                                      " was removed and cannot be opened again: " + reason +
                                      ". Records are counted until it can\n");
    }
    EXPECT_FALSE(QFile::exists(folder()));

    // Its parent is back (the program put in place again, say): the next attempt makes it.
    ASSERT_TRUE(QDir().mkpath(base()));
    FakeClocks::monotonicMs = 2500;
    record("lost 4");
    FakeClocks::monotonicMs = 3000;
    FakeClocks::now = at(0, 4);
    record("back");
    EXPECT_EQ(contents(path()),
              "The log file was removed while in use; its folder is made again and a new file "
              "starts here. Up to 1 record written since 10:00:00 went with it\n"
              "4 records could not be written between 10:00:01 and 10:00:03: " +
                  reason + "\nback\n");
}

} // namespace
