#pragma once

#include "abstractstringappender.h"

#include <QFile>
#include <QMutex>

// Appends records to a text file. The file is opened at the first record and again at every
// record after a failed attempt, so logging resumes once the file can be opened.
class QTextCodec;

class FileAppender : public AbstractStringAppender
{
public:
    explicit FileAppender(const QString &fileName = QString());
    ~FileAppender() override;

    QString fileName() const;
    void setFileName(const QString &fileName);

    bool flushOnWrite() const;
    void setFlushOnWrite(bool flush);

    bool flush();
    bool reopenFile();

protected:
    void append(const QDateTime &timestamp, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override;

    // openFile expects the file lock to be held by its caller.
    bool openFile();
    void closeFile();

private:
    // Expects the file lock to be held.
    void closeStreamAndFile();

    QFile m_logFile;
    bool m_flushOnWrite = false;
    // The encoding of the records, chosen when the file is opened.
    QTextCodec *m_codec = nullptr;
    mutable QMutex m_logFileMutex;
};
