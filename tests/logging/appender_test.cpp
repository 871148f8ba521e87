/*
 * Tests the appenders on their own, without a logger in between. The helper writeRecord hands an
 * appender a record with a fixed time, source place and function, so the output can be compared
 * exactly. Results are read back from captured stderr, from files in a temporary directory, or
 * from the list a recording subclass keeps. The console tests depend on QT_MESSAGE_PATTERN and on
 * the state of std::cerr, which are shared by the whole process, so a test that changes either
 * puts it back.
 */
#include "consoleappender.h"
#include "fileappender.h"
#include "stderrcapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The 123 milliseconds make the fraction visible: file lines start with 2024-03-05T14:07:09.123.
const QDateTime kStamp(QDate(2024, 3, 5), QTime(14, 7, 9, 123));
const char kFunction[] = "void Core::exit(void)";

#ifdef Q_OS_WIN
// Log files are read back as raw bytes, so the platform's line end shows in the comparison.
// Console expectations use a plain newline.
const char kLineEnd[] = "\r\n";
#else
const char kLineEnd[] = "\n";
#endif

// Overrides the append hook, which the public write() reaches just for records that pass the
// threshold. The list therefore shows what got through, and in which order.
class RecordingAppender : public AbstractAppender
{
public:
    std::vector<Logger::LogLevel> levels;

protected:
    void append(const QDateTime &, Logger::LogLevel level, const char *, int, const char *,
                const QString &, const QString &) override
    {
        levels.push_back(level);
    }
};

void writeRecord(AbstractAppender &appender, const QString &message,
                 Logger::LogLevel level = Logger::Info)
{
    appender.write(kStamp, level, "core.cpp", 7, kFunction, QString(), message);
}

// Opened without QIODevice::Text, so line ends come back untranslated, as kLineEnd expects. A file
// that cannot be opened gives the same empty result as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Builds a line in the file appender's default format. The caller passes the level already padded
// to seven characters, as in "Info   ".
std::string defaultLine(const char *level, const char *message)
{
    return std::string("2024-03-05T14:07:09.123 [") + level + "] <Core::exit> " + message +
           kLineEnd;
}

// The threshold is inclusive: set to Warning it lets Warning and Fatal through and drops Info. A
// new appender starts at Debug.
TEST(AbstractAppender, ThresholdDropsRecordsBelowIt)
{
    RecordingAppender appender;
    EXPECT_EQ(appender.detailsLevel(), Logger::Debug);
    appender.setDetailsLevel(Logger::Warning);
    writeRecord(appender, QStringLiteral("a"), Logger::Info);
    writeRecord(appender, QStringLiteral("b"), Logger::Warning);
    writeRecord(appender, QStringLiteral("c"), Logger::Fatal);
    EXPECT_EQ(appender.levels, (std::vector<Logger::LogLevel>{Logger::Warning, Logger::Fatal}));
}

// Blanks and case are ignored, and an unknown word selects Debug. Setting Error first shows that
// Debug is then really chosen and not a level left unchanged.
TEST(AbstractAppender, ThresholdFromText)
{
    RecordingAppender appender;
    appender.setDetailsLevel(QStringLiteral(" ERROR "));
    EXPECT_EQ(appender.detailsLevel(), Logger::Error);
    appender.setDetailsLevel(QStringLiteral("verbose"));
    EXPECT_EQ(appender.detailsLevel(), Logger::Debug);
}

// Sets QT_MESSAGE_PATTERN for one test and restores the absence of it afterwards.
class MessagePatternEnv
{
public:
    explicit MessagePatternEnv(const char *value) { qputenv("QT_MESSAGE_PATTERN", value); }
    ~MessagePatternEnv() { qunsetenv("QT_MESSAGE_PATTERN"); }
};

// The capture covers a single write, so what an appender prints elsewhere does not mix into the
// result.
std::string consoleOutput(ConsoleAppender &appender, const char *message)
{
    StderrCapture capture;
    writeRecord(appender, QString::fromUtf8(message));
    return capture.take();
}

TEST(ConsoleAppender, WritesOwnFormatToStderr)
{
    // A pattern set by whoever runs the tests would replace the format checked here.
    qunsetenv("QT_MESSAGE_PATTERN");
    ConsoleAppender appender;
    EXPECT_EQ(consoleOutput(appender, "hello"), "[Info   ] <Core::exit> hello\n");
}

// Goes through the ways to choose a format: a pattern in the environment wins,
// ignoreEnvironmentPattern turns it off, and a missing or empty variable gives the appender's own
// format. The pattern has no newline, yet the line ends in one, so the appender adds it.
TEST(ConsoleAppender, EnvironmentPatternReplacesFormat)
{
    ConsoleAppender appender;
    {
        MessagePatternEnv env("%{type}: %{message}");
        EXPECT_EQ(consoleOutput(appender, "hello"), "Info: hello\n");

        appender.ignoreEnvironmentPattern(true);
        EXPECT_EQ(consoleOutput(appender, "hello"), "[Info   ] <Core::exit> hello\n");
        appender.ignoreEnvironmentPattern(false);
    }
    // Read for every record: once unset, the own format is back.
    EXPECT_EQ(consoleOutput(appender, "again"), "[Info   ] <Core::exit> again\n");
    {
        MessagePatternEnv env("");
        EXPECT_EQ(consoleOutput(appender, "empty"), "[Info   ] <Core::exit> empty\n");
    }
}

TEST(ConsoleAppender, ThresholdApplies)
{
    ConsoleAppender appender;
    appender.setDetailsLevel(Logger::Error);
    EXPECT_EQ(consoleOutput(appender, "dropped"), "");
}

// The bad state of std::cerr lasts until clear() is called. A record written meanwhile is lost and
// not queued: after the clear just "back" appears.
TEST(ConsoleAppender, FailedStreamSkipsRecordsUntilCleared)
{
    qunsetenv("QT_MESSAGE_PATTERN");
    ConsoleAppender appender;
    std::cerr.setstate(std::ios::badbit);
    EXPECT_EQ(consoleOutput(appender, "lost"), "");
    std::cerr.clear();
    EXPECT_EQ(consoleOutput(appender, "back"), "[Info   ] <Core::exit> back\n");
}

// GoogleTest creates a new fixture object for each test, so each one starts with an empty
// directory that is removed again afterwards.
class FileAppenderTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // directory.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
};

TEST_F(FileAppenderTest, AppendsFormattedRecordsAfterExistingContent)
{
    const QString file = path("core.log");
    {
        // The inner scope closes this handle before the appender opens the same file.
        QFile existing(file);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("earlier\n");
    }
    FileAppender appender(file);
    EXPECT_EQ(appender.fileName(), file);
    writeRecord(appender, QStringLiteral("first"));
    writeRecord(appender, QStringLiteral("second"), Logger::Warning);

    // Each record reaches the file at once, while the appender keeps it open.
    EXPECT_EQ(readAll(file).toStdString(),
              "earlier\n" + defaultLine("Info   ", "first") + defaultLine("Warning", "second"));
}

// The report comes from the constructor, so the capture has to exist first; the two writes add
// nothing. Without a name there is nothing to flush, which counts as success, but also nothing to
// reopen, which does not.
TEST_F(FileAppenderTest, EmptyFileNameReportsOnceThenStaysSilent)
{
    StderrCapture capture;
    FileAppender appender;
    writeRecord(appender, QStringLiteral("lost"));
    writeRecord(appender, QStringLiteral("lost"));
    EXPECT_EQ(capture.take(), "<FileAppender::FileAppender> File name is empty. The appender "
                              "will do nothing\n");
    EXPECT_TRUE(appender.fileName().isEmpty());
    EXPECT_TRUE(appender.flush());
    EXPECT_FALSE(appender.reopenFile());
}

// The directory "later" does not exist and the appender does not create it. Opening is tried again
// for each record, so two lost records give two messages. Once the directory is there the next
// record is written, and the lost ones do not come back.
TEST_F(FileAppenderTest, UnopenableFileReportsEachRecordAndResumesLater)
{
    const QString file = dir.filePath(QStringLiteral("later/core.log"));
    FileAppender appender(file);
    const std::string message =
        "<FileAppender::append> Cannot open the log file " + file.toStdString() + "\n";
    {
        StderrCapture capture;
        writeRecord(appender, QStringLiteral("lost 1"));
        writeRecord(appender, QStringLiteral("lost 2"));
        EXPECT_EQ(capture.take(), message + message);
    }

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("later")));
    {
        StderrCapture capture;
        writeRecord(appender, QStringLiteral("kept"));
        EXPECT_EQ(capture.take(), "");
    }
    EXPECT_EQ(readAll(file).toStdString(), defaultLine("Info   ", "kept"));
}

// The change takes effect with the next record: "one" stays in a.log and b.log starts with "two".
TEST_F(FileAppenderTest, SetFileNameSwitchesFiles)
{
    FileAppender appender(path("a.log"));
    appender.setFormat(QStringLiteral("%{message}\n"));
    writeRecord(appender, QStringLiteral("one"));
    appender.setFileName(path("b.log"));
    EXPECT_EQ(appender.fileName(), path("b.log"));
    writeRecord(appender, QStringLiteral("two"));

    EXPECT_EQ(readAll(path("a.log")).toStdString(), std::string("one") + kLineEnd);
    EXPECT_EQ(readAll(path("b.log")).toStdString(), std::string("two") + kLineEnd);
}

// Opening is put off until a record arrives, so neither construction nor flush() creates the file.
// Flushing an appender that has opened nothing still succeeds.
TEST_F(FileAppenderTest, NothingIsCreatedBeforeTheFirstRecord)
{
    FileAppender appender(path("core.log"));
    EXPECT_FALSE(QFile::exists(path("core.log")));
    EXPECT_TRUE(appender.flush());
    writeRecord(appender, QStringLiteral("x"));
    EXPECT_TRUE(QFile::exists(path("core.log")));
}

// Flushing on write is off by default and has to be switched on.
TEST_F(FileAppenderTest, FlushAndFlushOnWrite)
{
    FileAppender appender(path("core.log"));
    EXPECT_FALSE(appender.flushOnWrite());
    appender.setFlushOnWrite(true);
    EXPECT_TRUE(appender.flushOnWrite());
    writeRecord(appender, QStringLiteral("x"));
    EXPECT_TRUE(appender.flush());
    EXPECT_EQ(readAll(path("core.log")).toStdString(), defaultLine("Info   ", "x"));
}

// On POSIX systems an open file keeps its identity when it is renamed. Without reopenFile() the
// record "after" would follow the old file into core.log.old instead of starting a new core.log.
TEST_F(FileAppenderTest, ReopenStartsFileAgainAfterItWasMovedAway)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << "Windows renames no file that is held open; the roll-over closes the file "
                    "before it renames it";
#endif
    FileAppender appender(path("core.log"));
    appender.setFormat(QStringLiteral("%{message}\n"));
    writeRecord(appender, QStringLiteral("before"));
    ASSERT_TRUE(QFile::rename(path("core.log"), path("core.log.old")));

    EXPECT_TRUE(appender.reopenFile());
    writeRecord(appender, QStringLiteral("after"));

    EXPECT_EQ(readAll(path("core.log.old")).toStdString(), std::string("before") + kLineEnd);
    EXPECT_EQ(readAll(path("core.log")).toStdString(), std::string("after") + kLineEnd);
}

// The threshold from the base class holds for files too, so the Info record leaves no trace in the
// file.
TEST_F(FileAppenderTest, ThresholdApplies)
{
    FileAppender appender(path("core.log"));
    appender.setFormat(QStringLiteral("%{message}\n"));
    appender.setDetailsLevel(Logger::Warning);
    writeRecord(appender, QStringLiteral("dropped"), Logger::Info);
    writeRecord(appender, QStringLiteral("kept"), Logger::Warning);
    EXPECT_EQ(readAll(path("core.log")).toStdString(), std::string("kept") + kLineEnd);
}

} // namespace
