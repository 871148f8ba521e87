// A log file on a full disk: the records that cannot be written are counted, the first failure
// is told on the console, a failing write is tried again once a second rather than with every
// record, and once there is room again the file says how many records are missing, when, and
// why. On a real small file system where the test may mount one, and through the file layer's
// write otherwise.
#include "fakeclocks.h"
#include "fileappender.h"
#include "logclock.h"
#include "logfile.h"
#include "logpass.h"
#include "logproblems.h"
#include "stderrcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

QDateTime at(int h, int mi, int s)
{
    return QDateTime(QDate(2024, 3, 5), QTime(h, mi, s), Qt::LocalTime);
}

void record(FileAppender &appender, const QString &message)
{
    appender.write(FakeClocks::now, Logger::Info, "probe.cpp", 1, "void Probe::run()", QString(),
                   message);
}

// The file as text: the system's line ends read as line feeds.
std::string contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return "<missing>";
    return file.readAll().toStdString();
}

// What follows the first record in the file's text; the first record itself, when it is missing.
std::string after(const std::string &text, const std::string &firstRecord)
{
    const std::string line = firstRecord + "\n";
    return text.compare(0, line.size(), line) == 0 ? text.substr(line.size())
                                                   : "<no first record> " + text;
}

const std::string kNoSpace = std::strerror(ENOSPC);

// What went wrong, collected rather than asserted, so that a scenario can run in a process of
// its own and tell its parent.
class Checks
{
public:
    void eq(const std::string &actual, const std::string &expected, const char *what)
    {
        if (actual != expected)
            m_text += std::string(what) + ":\n--- expected\n" + expected + "\n--- actual\n" +
                      actual + "\n---\n";
    }
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};

// A disk under the log file that fills up and empties again.
class Disk
{
public:
    virtual ~Disk() = default;
    virtual void fill() = 0;
    virtual void empty() = 0;
};

// The records of a disk that fills up for a few minutes and then has room again: nothing of
// the time in between but the count, the time span and the reason. A record of a page's size
// comes first, so that on a real file system the file's last page holds no room either.
std::string recordsLostWhileTheDiskIsFull(Disk &disk, const QString &path, int pageSize)
{
    Checks checks;
    FakeClocks clocks(at(10, 0, 0));
    FileAppender appender(path);
    appender.setFormat(QStringLiteral("%{message}\n"));
    const std::string first(static_cast<std::size_t>(pageSize - 1), 'x');
    record(appender, QString::fromStdString(first));

    disk.fill();
    std::string console;
    {
        StderrCapture capture;
        FakeClocks::now = at(10, 2, 11);
        record(appender, QStringLiteral("lost 1"));
        // Before the next attempt is due: counted, not tried.
        FakeClocks::monotonicMs = 500;
        FakeClocks::now = at(10, 2, 30);
        record(appender, QStringLiteral("lost 2"));
        record(appender, QStringLiteral("lost 3"));
        FakeClocks::monotonicMs = 1000;
        FakeClocks::now = at(10, 3, 0);
        record(appender, QStringLiteral("lost 4"));
        FakeClocks::monotonicMs = 1500;
        FakeClocks::now = at(10, 4, 40);
        record(appender, QStringLiteral("lost 5"));
        console = capture.take();
    }
    checks.eq(console,
              "<FileAppender::append> Cannot write to the log file " + path.toStdString() + ": " +
                  kNoSpace + ". Records are counted until writing works again\n",
              "the console while the disk is full");
    checks.eq(after(contents(path), first), "", "the file while the disk is full");

    disk.empty();
    FakeClocks::monotonicMs = 2000;
    FakeClocks::now = at(10, 5, 0);
    record(appender, QStringLiteral("back"));
    checks.eq(after(contents(path), first),
              "5 records could not be written between 10:02:11 and 10:04:40: " + kNoSpace +
                  "\nback\n",
              "the file once there is room again");
    return checks.text();
}

// The file layer's write in the way of the file: it takes no more than the room left, like a
// disk, and fails the rest of a write as a full disk does.
std::atomic<qint64> s_room{-1}; // bytes the disk still takes; -1 without a limit
std::atomic<int> s_attemptsWhileFull{0};

qint64 writeWithLittleRoom(QFile &file, int fd, const char *data, qint64 size, QString *errorText)
{
    const qint64 room = s_room.load();
    if (room < 0)
        return logfile::nativeWrite(file, fd, data, size, errorText);
    if (room == 0)
        ++s_attemptsWhileFull;
    const qint64 taken = room < size ? room : size;
    const qint64 written = taken > 0 ? logfile::nativeWrite(file, fd, data, taken, errorText) : 0;
    s_room -= written;
    if (written < size && errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(ENOSPC));
    return written;
}

class SeamDisk : public Disk
{
public:
    SeamDisk()
    {
        s_room = -1;
        s_attemptsWhileFull = 0;
        logfile::setWriteForTesting(&writeWithLittleRoom);
    }
    ~SeamDisk() override
    {
        logfile::setWriteForTesting(nullptr);
        s_room = -1;
    }
    void fill() override { s_room = 0; }
    void fillAfter(qint64 bytes) { s_room = bytes; }
    void empty() override { s_room = -1; }
};

class FullDisk : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path() const { return m_dir.filePath(QStringLiteral("core.log")); }

    QTemporaryDir m_dir;
};

TEST_F(FullDisk, RecordsLostMeanwhileAreCountedAndToldOnceThereIsRoom)
{
    SeamDisk disk;
    EXPECT_EQ(recordsLostWhileTheDiskIsFull(disk, path(), 4096), "");
    // The first record found the disk full, and the one at the second's end tried again; the
    // two between were counted without a system call.
    EXPECT_EQ(s_attemptsWhileFull.load(), 2);
}

TEST_F(FullDisk, AWriteCutShortKeepsTheWholeRecordsAndTheReportStartsALine)
{
    SeamDisk disk;
    FakeClocks clocks(at(10, 0, 0));
    FileAppender appender(path());
    appender.setFormat(QStringLiteral("%{message}\n"));
    {
        // One write for the three records, which has room for the first and three bytes more.
        LogPass pass;
        record(appender, QStringLiteral("one"));
        record(appender, QStringLiteral("two"));
        record(appender, QStringLiteral("three"));
        disk.fillAfter(4 + 2);
        StderrCapture capture;
        LogPass::commit();
        capture.take();
    }
    EXPECT_EQ(contents(path()), "one\ntw");

    disk.empty();
    FakeClocks::monotonicMs = 1000;
    record(appender, QStringLiteral("four"));
    EXPECT_EQ(contents(path()),
              "one\ntw\n2 records could not be written at 10:00:00: " + kNoSpace + "\nfour\n");
}

TEST_F(FullDisk, EachTimeTheDiskFillsUpTheConsoleHearsOfItOnce)
{
    SeamDisk disk;
    FakeClocks clocks(at(10, 0, 0));
    FileAppender appender(path());
    appender.setFormat(QStringLiteral("%{message}\n"));
    const std::string line = "<FileAppender::append> Cannot write to the log file " +
                             path().toStdString() + ": " + kNoSpace +
                             ". Records are counted until writing works again\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        disk.fill();
        StderrCapture capture;
        for (int i = 0; i < 3; ++i) {
            record(appender, QStringLiteral("lost"));
            FakeClocks::monotonicMs += 1000;
        }
        EXPECT_EQ(capture.take(), line);
        disk.empty();
        record(appender, QStringLiteral("back"));
    }
    const std::string report = "3 records could not be written at 10:00:00: " + kNoSpace + "\n";
    EXPECT_EQ(contents(path()), report + "back\n" + report + "back\n");
}

TEST_F(FullDisk, FlushIsNoSuccessWhileRecordsCannotBeWritten)
{
    SeamDisk disk;
    FakeClocks clocks(at(10, 0, 0));
    FileAppender appender(path());
    appender.setFormat(QStringLiteral("%{message}\n"));
    record(appender, QStringLiteral("kept"));
    EXPECT_TRUE(appender.flush());

    disk.fill();
    {
        StderrCapture capture;
        record(appender, QStringLiteral("lost"));
        capture.take();
    }
    EXPECT_FALSE(appender.flush());
    disk.empty();
    EXPECT_FALSE(appender.flush()) << "the next attempt is not due yet";
    // Due: the flush writes the loss's line (a roll-over's flush puts it in the finished file).
    FakeClocks::monotonicMs = 1000;
    EXPECT_TRUE(appender.flush());
    EXPECT_EQ(contents(path()),
              "kept\n1 record could not be written at 10:00:00: " + kNoSpace + "\n");
}

TEST_F(FullDisk, ALossStillUntoldWhenTheAppenderGoesIsToldOnTheConsole)
{
    SeamDisk disk;
    FakeClocks clocks(at(10, 0, 0));
    auto appender = std::make_unique<FileAppender>(path());
    disk.fill();
    StderrCapture capture;
    record(*appender, QStringLiteral("lost 1"));
    FakeClocks::now = at(10, 0, 7);
    record(*appender, QStringLiteral("lost 2"));
    capture.take();

    StderrCapture atTheEnd;
    appender.reset();
    EXPECT_EQ(atTheEnd.take(), "<FileAppender::append> 2 records could not be written between "
                               "10:00:00 and 10:00:07: " +
                                   kNoSpace + " (the log file " + path().toStdString() + ")\n");
}

QStringList s_forwarded;
void forward(const QString &line)
{
    s_forwarded.append(line);
}

TEST_F(FullDisk, TheConsolesLineAlsoReachesWhatTheProgramForwardsItTo)
{
    SeamDisk disk;
    FakeClocks clocks(at(10, 0, 0));
    FileAppender appender(path());
    s_forwarded.clear();
    LogProblems::setForwarder(&forward);
    disk.fill();
    {
        StderrCapture capture;
        record(appender, QStringLiteral("lost"));
        FakeClocks::monotonicMs = 1000;
        record(appender, QStringLiteral("lost"));
    }
    LogProblems::setForwarder(nullptr);
    disk.empty();
    EXPECT_EQ(s_forwarded,
              QStringList{QStringLiteral("<FileAppender::append> Cannot write to the log file ") +
                          path() + QStringLiteral(": ") + QString::fromStdString(kNoSpace) +
                          QStringLiteral(". Records are counted until writing works again")});
}

#ifdef Q_OS_LINUX
// A small file system of the process's own: a tmpfs mounted in a private mount namespace, gone
// with the process.
// Nothing but system calls, so that a child forked from a process with threads may call it.
bool mountSmallFileSystem(const char *where)
{
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", where, "tmpfs", 0, "size=64k") == 0;
}

// Whether this process may mount one, asked of a child of its own.
bool smallFileSystemAvailable()
{
    QTemporaryDir dir;
    const QByteArray where = QFile::encodeName(dir.path());
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(mountSmallFileSystem(where.constData()) ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Fills the file system with a file of its own, as another program's data would.
class TmpfsDisk : public Disk
{
public:
    explicit TmpfsDisk(const QString &dir)
        : m_filler(QDir(dir).filePath(QStringLiteral("filler")))
    {}
    void fill() override
    {
        QFile filler(m_filler);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(1024, 'f');
        while (filler.write(block) > 0) {
        }
    }
    void empty() override { QFile::remove(m_filler); }

private:
    QString m_filler;
};

int onSmallFileSystem()
{
    std::string problems;
    {
        QTemporaryDir dir;
        if (!mountSmallFileSystem(QFile::encodeName(dir.path()).constData())) {
            std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
            return 1;
        }
        TmpfsDisk disk(dir.path());
        problems = recordsLostWhileTheDiskIsFull(disk, dir.filePath(QStringLiteral("core.log")),
                                                 static_cast<int>(::sysconf(_SC_PAGESIZE)));
        ::umount(QFile::encodeName(dir.path()).constData());
    }
    std::fputs(problems.c_str(), stderr);
    return problems.empty() ? 0 : 1;
}

TEST(FullDiskOnTmpfs, RecordsLostMeanwhileAreCountedAndToldOnceThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system takes root; the file layer's write "
                        "stands in for it in FullDisk.RecordsLostMeanwhile...";
    if (!smallFileSystemAvailable())
        GTEST_SKIP() << "no mount namespace of its own here (unshare or mount refused); the "
                        "file layer's write stands in for it in FullDisk.RecordsLostMeanwhile...";
    EXPECT_EXIT(std::exit(onSmallFileSystem()), ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
