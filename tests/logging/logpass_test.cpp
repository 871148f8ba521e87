// Gathering a thread's records in a log pass: what is in the file when, in which order, and
// what a pass that outlives its appender does.
#include "fileappender.h"
#include "logpass.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets a directory of its own and a new appender on core.log in it. The format is the
// message alone, so a test can compare the whole file with the texts it recorded.
class LogPassTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_appender = std::make_unique<FileAppender>(path());
        m_appender->setFormat(QStringLiteral("%{message}\n"));
    }
    // The switch is static and outlives a test, so it is put back here; otherwise the test that
    // turns gathering off would leave it off for those after it.
    void TearDown() override { LogPass::setEnabled(true); }

    QString path() const { return m_dir.filePath(QStringLiteral("core.log")); }

    void record(const QString &message)
    {
        m_appender->write(QDateTime::currentDateTime(), Logger::Info, "probe.cpp", 1,
                          "void Probe::run()", QString(), message);
    }

    // Reads the file through a second handle, so it sees what has reached the file and not what a
    // pass still holds. "<missing>" keeps a file that cannot be opened apart from an empty one.
    std::string contents() const
    {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return "<missing>";
        return file.readAll().toStdString();
    }

    // Declared before the appender and so destroyed after it: the log file is let go before its
    // directory is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<FileAppender> m_appender;
};

TEST_F(LogPassTest, RecordsOfAPassReachTheFileWhenItCommitsAndWorkWaitsForThat)
{
    std::vector<std::string> seenByWork;
    {
        LogPass pass;
        record(QStringLiteral("one"));
        record(QStringLiteral("two"));
        LogPass::afterCommit([&] { seenByWork.push_back(contents()); });
        EXPECT_EQ(contents(), "") << "nothing is written before the commit";
        LogPass::commit();
        EXPECT_EQ(contents(), "one\ntwo\n");
        ASSERT_EQ(seenByWork.size(), 1u);
        EXPECT_EQ(seenByWork.front(), "one\ntwo\n");

        // The pass stays open after a commit and gathers again, so this record waits for the next
        // one.
        record(QStringLiteral("three"));
        {
            // An inner pass commits at its end what the outer one gathered too.
            LogPass inner;
            record(QStringLiteral("four"));
        }
        EXPECT_EQ(contents(), "one\ntwo\nthree\nfour\n");
        record(QStringLiteral("five"));
        LogPass::afterCommit([&] { seenByWork.push_back(contents()); });
        EXPECT_EQ(seenByWork.size(), 1u);
    }
    EXPECT_EQ(contents(), "one\ntwo\nthree\nfour\nfive\n");
    ASSERT_EQ(seenByWork.size(), 2u);
    EXPECT_EQ(seenByWork.back(), "one\ntwo\nthree\nfour\nfive\n");

    // Without a pass, a record is written at once and work runs at once.
    record(QStringLiteral("six"));
    EXPECT_EQ(contents(), "one\ntwo\nthree\nfour\nfive\nsix\n");
    bool ran = false;
    LogPass::afterCommit([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(LogPassTest, ARecordOutsideAPassGoesAfterWhatAnotherThreadGatheredForTheFile)
{
    LogPass pass;
    record(QStringLiteral("gathered on this thread"));
    // The pass belongs to the thread that opened it, so the new thread writes directly. What this
    // thread gathered has to go out first, or the file would show the later record above the
    // earlier one.
    std::thread([this] { record(QStringLiteral("written at once on another")); }).join();
    EXPECT_EQ(contents(), "gathered on this thread\nwritten at once on another\n");
    record(QStringLiteral("gathered later"));
    LogPass::commit();
    EXPECT_EQ(contents(), "gathered on this thread\nwritten at once on another\ngathered later\n");
}

TEST_F(LogPassTest, APassThatOutlivesItsAppenderFindsItsRecordsWrittenAtTheAppendersEnd)
{
    {
        LogPass pass;
        record(QStringLiteral("kept"));
        // The appender's end writes what the pass holds for it. When the pass ends after that, it
        // must neither write the record a second time nor use the destroyed appender.
        m_appender.reset();
        EXPECT_EQ(contents(), "kept\n");
    }
    EXPECT_EQ(contents(), "kept\n");
}

TEST_F(LogPassTest, ALargePassIsWrittenInPartsAndSwitchedOffNothingIsGathered)
{
    const QString line(1000, QLatin1Char('x'));
    {
        LogPass pass;
        for (int i = 0; i < 300; ++i)
            record(line);
        // 300 KB gathered: the first part is in the file already.
        const std::string early = contents();
        EXPECT_GT(early.size(), 0u);
        EXPECT_LT(early.size(), 300u * 1001u);
    }
    // Each record is 1000 letters and a line end, read back as one character: 300 * 1001 = 300300.
    EXPECT_EQ(contents().size(), 300u * 1001u);

    LogPass::setEnabled(false);
    LogPass pass;
    EXPECT_FALSE(LogPass::isOpen());
    record(QStringLiteral("at once"));
    // The 8 added characters are the 7 of "at once" and its line end.
    EXPECT_EQ(contents().size(), 300u * 1001u + 8u);
}

TEST_F(LogPassTest, EveryKindOfTextIsWrittenInTheLocalesEncodingAsQtGivesIt)
{
    const QString texts[] = {
        QStringLiteral("plain ASCII"),
        QStringLiteral("Кассир Петров"),
        QStringLiteral("price 5 € and ¼"),
        QString::fromUtf8("beyond the first plane: \xF0\x9F\x98\x80"),
        QStringLiteral("broken pair: ") + QChar(0xD800) + QStringLiteral(" end"),
    };
    QByteArray expected;
    for (const QString &text : texts) {
        // Each text is recorded twice, directly and through a pass, so both ways of writing must
        // give the same bytes.
        record(text);
        expected += QTextCodec::codecForLocale()->fromUnicode(text + QLatin1Char('\n'));
        {
            LogPass pass;
            record(text);
        }
        expected += QTextCodec::codecForLocale()->fromUnicode(text + QLatin1Char('\n'));
    }
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toHex().toStdString(), expected.toHex().toStdString());
}

} // namespace
