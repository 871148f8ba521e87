#include "fileappender.h"

#include "logfile.h"
#include "logpass.h"
#include "perthread.h"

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

// The UTF-8 form of text as QString::toUtf8 gives it, appended to out without a buffer of its
// own. Text with surrogates (characters beyond the first plane, or broken pairs) is left to
// Qt: false, and out is as it was.
bool appendUtf8(const QString &text, std::string &out)
{
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(text.size()) * 3);
    char *p = &out[start];
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            *p++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *p++ = static_cast<char>(0xC0 | (u >> 6));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (c.isSurrogate()) {
            out.resize(start);
            return false;
        } else {
            *p++ = static_cast<char>(0xE0 | (u >> 12));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return true;
}

// A record's text and bytes, built in buffers that each thread keeps for its next record.
struct RecordBuffers
{
    QString text;
    std::string bytes;

    void trim()
    {
        if (text.capacity() > static_cast<int>(kKeptBufferBytes))
            text = QString();
        if (bytes.capacity() > kKeptBufferBytes)
            std::string().swap(bytes);
    }
};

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
        if (opened)
            return true;
        if (file.fileName().isEmpty())
            return false;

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
        opened = true;
        fd = file.handle();
        return true;
    }

    void close()
    {
        writePending();
        file.close();
        opened = false;
        fd = -1;
    }

    // Appends the record in the file's encoding.
    void encode(const QString &record, std::string &out) const
    {
        // UTF-8, the usual locale encoding, has a direct conversion.
        const bool utf8 = !codec || codec->mibEnum() == kUtf8Mib;
        if (utf8 && appendUtf8(record, out))
            return;
        const QByteArray bytes = utf8 ? record.toUtf8() : codec->fromUnicode(record);
        out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }

    void write(const char *data, std::size_t size)
    {
        logfile::write(file, fd, data, static_cast<qint64>(size), nullptr);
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
    bool opened = false;
    int fd = -1; // the open file's descriptor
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
    if (m_file->opened)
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
    if (!m_file->opened)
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
    RecordBuffers &buffers = perThread<RecordBuffers>();
    formatRecord(buffers.text, timestamp, level, file, line, function, category, message);

    QMutexLocker locker(&m_file->mutex);
    if (!m_file->open())
        return;

    if (LogPass::isOpen()) {
        m_file->encode(buffers.text, m_file->pending);
        LogPass::enlist(m_file);
        if (m_file->pending.size() >= kMaxGatheredBytes)
            m_file->writePending();
    } else if (!m_file->pending.empty()) {
        // Another thread's pass gathered records for this file: they go first, in the same
        // write.
        m_file->encode(buffers.text, m_file->pending);
        m_file->writePending();
    } else {
        buffers.bytes.clear();
        m_file->encode(buffers.text, buffers.bytes);
        m_file->write(buffers.bytes.data(), buffers.bytes.size());
    }
    buffers.trim();
}
