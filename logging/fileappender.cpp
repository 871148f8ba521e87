#include "fileappender.h"

#include "logpass.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <atomic>
#include <iostream>
#include <string>

namespace {

// The IANA number of UTF-8, as QTextCodec gives it.
constexpr int kUtf8Mib = 106;

// A pass that gathers more than this for one file writes what it has at once, so that a pass
// over a large burst does not hold all of it in memory.
constexpr std::size_t kMaxGatheredBytes = 256 * 1024;
// What a file keeps of its gathering buffer after a write.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

} // namespace

class FileAppender::File : public LogPass::Participant
{
public:
    void commitPending() override
    {
        QMutexLocker locker(&mutex);
        writePending();
    }

    // The members below expect the mutex to be held.

    bool open()
    {
        if (file.fileName().isEmpty())
            return false;
        if (file.isOpen())
            return true;

        // Unbuffered: what is handed to the file goes to it with one write, without passing
        // through the file's buffer first.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                       QIODevice::Unbuffered)) {
            std::cerr << "<FileAppender::append> Cannot open the log file "
                      << file.fileName().toLocal8Bit().constData() << std::endl;
            return false;
        }
        // The system locale's 8-bit encoding, as a text stream on the file would write.
        codec = QTextCodec::codecForLocale();
        return true;
    }

    void close()
    {
        writePending();
        file.close();
    }

    QByteArray encode(const QString &record) const
    {
        // UTF-8, the usual locale encoding, has a direct conversion.
        return !codec || codec->mibEnum() == kUtf8Mib ? record.toUtf8()
                                                      : codec->fromUnicode(record);
    }

    void write(const char *data, std::size_t size)
    {
        file.write(data, static_cast<qint64>(size));
        if (flushOnWrite.load(std::memory_order_relaxed))
            file.flush();
    }

    // Records gathered are only ever held while the file is open: whatever closes it writes
    // them first.
    void writePending()
    {
        if (pending.empty())
            return;
        write(pending.data(), pending.size());
        if (pending.capacity() > kKeptBufferBytes)
            std::string().swap(pending);
        else
            pending.clear();
    }

    mutable QMutex mutex;
    QFile file;
    // The encoding of the records, chosen when the file is opened.
    QTextCodec *codec = nullptr;
    std::string pending;
    std::atomic<bool> flushOnWrite{false};
};

FileAppender::FileAppender(const QString &fileName)
    : m_file(std::make_shared<File>())
{
    setFileName(fileName);
}

FileAppender::~FileAppender()
{
    closeFile();
}

QString FileAppender::fileName() const
{
    QMutexLocker locker(&m_file->mutex);
    return m_file->file.fileName();
}

void FileAppender::setFileName(const QString &fileName)
{
    // The appender goes on without a file: it stays registered and drops records silently, so
    // the one message here is all that tells about the mistake.
    if (fileName.isEmpty())
        std::cerr << "<FileAppender::FileAppender> File name is empty. The appender will do nothing"
                  << std::endl;

    QMutexLocker locker(&m_file->mutex);
    if (m_file->file.isOpen())
        m_file->close();
    m_file->file.setFileName(fileName);
}

bool FileAppender::flushOnWrite() const
{
    return m_file->flushOnWrite.load(std::memory_order_relaxed);
}

void FileAppender::setFlushOnWrite(bool flush)
{
    m_file->flushOnWrite.store(flush, std::memory_order_relaxed);
}

bool FileAppender::flush()
{
    QMutexLocker locker(&m_file->mutex);
    if (!m_file->file.isOpen())
        return true;
    m_file->writePending();
    return m_file->file.flush();
}

bool FileAppender::reopenFile()
{
    QMutexLocker locker(&m_file->mutex);
    m_file->close();
    return m_file->open();
}

void FileAppender::closeFile()
{
    QMutexLocker locker(&m_file->mutex);
    m_file->close();
}

void FileAppender::append(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                          int line, const char *function, const QString &category,
                          const QString &message)
{
    const QString record =
        formattedString(timestamp, level, file, line, function, category, message);

    QMutexLocker locker(&m_file->mutex);
    if (!m_file->open())
        return;
    const QByteArray bytes = m_file->encode(record);

    if (LogPass::isOpen()) {
        m_file->pending.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        LogPass::enlist(m_file);
        if (m_file->pending.size() >= kMaxGatheredBytes)
            m_file->writePending();
        return;
    }
    if (!m_file->pending.empty()) {
        // Another thread's pass gathered records for this file: they go first, in the same
        // write.
        m_file->pending.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        m_file->writePending();
        return;
    }
    m_file->write(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
