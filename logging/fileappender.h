#pragma once

#include "abstractstringappender.h"

#include <memory>

// Appends records to a text file. The file is opened at the first record and again at every
// record after a failed attempt, so logging resumes once the file can be opened.
//
// A write that fails (a full disk) never holds the record's thread up: the records that cannot
// be written are counted, the first failure is told on the console (LogProblems), and the
// write is tried again a second later at the earliest. Once writing works again, a line in the
// file tells how many records are missing, when, and why. On POSIX systems the open file is
// compared with what its path names at most once a second: a file removed or moved away by a
// clean-up is started again at its path (its folder too), with a line that says so.
//
// A record is written with one write of its own, unless the writing thread has a log pass open
// (logpass.h): then it is gathered with the pass's other records for this file and written
// with them when the pass commits.
class FileAppender : public AbstractStringAppender
{
public:
    explicit FileAppender(const QString &fileName = QString());
    ~FileAppender() override;

    QString fileName() const;
    void setFileName(const QString &fileName);

    bool flushOnWrite() const;
    void setFlushOnWrite(bool flush);

    // Writes what log passes have gathered and flushes the file: false while records cannot be
    // written (the line that tells of them is written here too once the next attempt is due).
    bool flush();
    bool reopenFile();

protected:
    void append(const QDateTime &timestamp, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override;

    // Writes what passes have gathered and closes the file; the next record opens it again.
    void closeFile();

private:
    // The file and the records gathered for it. Shared with the passes that gathered records,
    // which may commit after the appender is gone (there is nothing left to write then).
    class File;
    const std::shared_ptr<File> m_file;
};
