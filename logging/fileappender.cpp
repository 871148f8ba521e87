#include "fileappender.h"

#include <QMutexLocker>
#include <QTextCodec>

#include <iostream>

namespace {

// The IANA number of UTF-8, as QTextCodec gives it.
constexpr int kUtf8Mib = 106;

} // namespace

FileAppender::FileAppender(const QString &fileName)
{
    setFileName(fileName);
}

FileAppender::~FileAppender()
{
    closeFile();
}

QString FileAppender::fileName() const
{
    QMutexLocker locker(&m_logFileMutex);
    return m_logFile.fileName();
}

void FileAppender::setFileName(const QString &fileName)
{
    // The appender goes on without a file: it stays registered and drops records silently, so
    // the one message here is all that tells about the mistake.
    if (fileName.isEmpty())
        std::cerr << "<FileAppender::FileAppender> File name is empty. The appender will do nothing"
                  << std::endl;

    QMutexLocker locker(&m_logFileMutex);
    if (m_logFile.isOpen())
        closeStreamAndFile();
    m_logFile.setFileName(fileName);
}

bool FileAppender::flushOnWrite() const
{
    return m_flushOnWrite;
}

void FileAppender::setFlushOnWrite(bool flush)
{
    m_flushOnWrite = flush;
}

bool FileAppender::flush()
{
    QMutexLocker locker(&m_logFileMutex);
    if (m_logFile.isOpen())
        return m_logFile.flush();
    return true;
}

bool FileAppender::reopenFile()
{
    QMutexLocker locker(&m_logFileMutex);
    closeStreamAndFile();
    return openFile();
}

bool FileAppender::openFile()
{
    if (m_logFile.fileName().isEmpty())
        return false;
    if (m_logFile.isOpen())
        return true;

    // Unbuffered: each record goes to the file with one write of its own, without passing
    // through the file's buffer first.
    if (!m_logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                        QIODevice::Unbuffered)) {
        std::cerr << "<FileAppender::append> Cannot open the log file "
                  << m_logFile.fileName().toLocal8Bit().constData() << std::endl;
        return false;
    }
    // The system locale's 8-bit encoding, as a text stream on the file would write.
    m_codec = QTextCodec::codecForLocale();
    return true;
}

void FileAppender::closeFile()
{
    QMutexLocker locker(&m_logFileMutex);
    closeStreamAndFile();
}

void FileAppender::closeStreamAndFile()
{
    m_logFile.close();
}

void FileAppender::append(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                          int line, const char *function, const QString &category,
                          const QString &message)
{
    QMutexLocker locker(&m_logFileMutex);
    if (!openFile())
        return;

    const QString record =
        formattedString(timestamp, level, file, line, function, category, message);
    // UTF-8, the usual locale encoding, has a direct conversion.
    const QByteArray bytes =
        !m_codec || m_codec->mibEnum() == kUtf8Mib ? record.toUtf8() : m_codec->fromUnicode(record);
    m_logFile.write(bytes);
    if (m_flushOnWrite)
        m_logFile.flush();
}
