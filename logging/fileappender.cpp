#include "fileappender.h"

#include "logclock.h"
#include "logfile.h"
#include "logpass.h"
#include "logproblems.h"
#include "lostrecords.h"
#include "perthread.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

// The IANA number of UTF-8, as QTextCodec gives it.
constexpr int kUtf8Mib = 106;

// A pass that gathers more than this for one file writes what it has at once, so that a pass
// over a large burst does not hold all of it in memory.
constexpr std::size_t kMaxGatheredBytes = 256 * 1024;
// What a file keeps of its gathering buffer after a write.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
#ifdef Q_OS_UNIX
// How often the open file is compared with what its path names: a clean-up may remove the file
// or its folder while the file is written (on Windows the open file cannot be removed).
constexpr qint64 kPlaceCheckMs = 1000;
#endif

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
    explicit File(FileAppender *owner)
        : owner(owner)
    {}

    void commitPending() override
    {
        QMutexLocker locker(&mutex);
        writePending();
    }

    // The members below expect the mutex to be held.

    bool open() { return opened || openFirstTime(); }

    bool openFirstTime()
    {
        if (file.fileName().isEmpty())
            return false;
        if (!openFile()) {
            std::cerr << "<FileAppender::append> Cannot open the log file "
                      << file.fileName().toLocal8Bit().constData() << std::endl;
            return false;
        }
        return true;
    }

    void close()
    {
        writePending();
        closeHandle();
    }

    // Whether a record may go on to be written. While records are being lost it is counted
    // instead, until the next attempt is due.
    bool admit()
    {
        if (!lost.active())
            return true;
        const qint64 nowMs = LogClock::coarseMonotonicMs();
        if (lost.retryDue(nowMs) && (!reopenWanted || reopen(nowMs)))
            return true;
        lost.add(1);
        return false;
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

    void gather(const QString &record)
    {
        encode(record, pending);
        pendingEnds.push_back(static_cast<std::uint32_t>(pending.size()));
    }

    void writeOne(const std::string &record)
    {
        const auto end = static_cast<std::uint32_t>(record.size());
        put(record.data(), record.size(), &end, 1);
    }

    // Records gathered are only ever held while the file is open: whatever closes it writes
    // them first.
    void writePending()
    {
        if (pending.empty())
            return;
        put(pending.data(), pending.size(), pendingEnds.data(), pendingEnds.size());
        if (pending.capacity() > kKeptBufferBytes) {
            std::string().swap(pending);
            std::vector<std::uint32_t>().swap(pendingEnds);
        } else {
            pending.clear();
            pendingEnds.clear();
        }
    }

    // Writes what is gathered, and the line that tells of a loss once it is due. False while
    // records are lost, or when the file cannot be flushed.
    bool flush()
    {
        if (!opened)
            return !lost.active();
        writePending();
        if (lost.active()) {
            const qint64 nowMs = LogClock::coarseMonotonicMs();
            if (lost.retryDue(nowMs))
                writeReport(nowMs);
        }
        return file.flush() && !lost.active();
    }

    // The appender goes, and the file is closed for good. A loss not told in the file yet is
    // told there if it can still be written, or else on the console, so that it is said
    // somewhere.
    void finish()
    {
        writePending();
        if (lost.active() && lost.count() > 0 &&
            !(opened && writeReport(LogClock::coarseMonotonicMs())))
            LogProblems::report(QStringLiteral("<FileAppender::append> %1 (the log file %2)")
                                    .arg(lost.text(LogClock::now()), file.fileName()));
        closeHandle();
        owner = nullptr;
    }

    mutable QMutex mutex;
    QFile file;
    // The encoding of the records, chosen when the file is opened.
    QTextCodec *codec = nullptr;
    std::string pending;
    // Where each record gathered in pending ends.
    std::vector<std::uint32_t> pendingEnds;
    std::atomic<bool> flushOnWrite{false};
    // Set while records are lost, so that a record learns of it without the mutex.
    std::atomic<bool> losing{false};
    bool opened = false;
    // Cleared once the appender is gone; nothing is written after that.
    FileAppender *owner;

private:
    bool openFile()
    {
        // Unbuffered: what is handed to the file goes to it with one write, without passing
        // through the file's buffer first.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                       QIODevice::Unbuffered))
            return false;
        // The system locale's 8-bit encoding, as a text stream on the file would write.
        codec = QTextCodec::codecForLocale();
        opened = true;
        fd = file.handle();
        reopenWanted = false;
#ifdef Q_OS_UNIX
        // A file the system cannot tell apart is never taken for lost.
        nextCheckMs = logfile::openIdentity(fd, &identity)
                          ? LogClock::coarseMonotonicMs() + kPlaceCheckMs
                          : std::numeric_limits<qint64>::max();
        checkedAt = LogClock::now();
        recordsSinceCheck = 0;
#endif
        return true;
    }

    void closeHandle()
    {
        file.close();
        opened = false;
        fd = -1;
    }

    // Puts whole records into the file: size bytes, the records ending at ends.
    void put(const char *data, std::size_t size, const std::uint32_t *ends, std::size_t records)
    {
#ifdef Q_OS_UNIX
        const qint64 nowMs = LogClock::coarseMonotonicMs();
        if (nowMs >= nextCheckMs && !stillInPlace(nowMs)) {
            lost.add(static_cast<qint64>(records));
            return;
        }
        recordsSinceCheck += static_cast<qint64>(records);
#endif
        if (lost.active() || placeLost) {
            // Records another thread's pass gathered before the loss began wait for their
            // turn like the rest.
            const qint64 attemptMs = LogClock::coarseMonotonicMs();
            if (lost.active() && !lost.retryDue(attemptMs)) {
                lost.add(static_cast<qint64>(records));
                return;
            }
            if (!writeReport(attemptMs)) {
                lost.add(static_cast<qint64>(records));
                return;
            }
        }

        const qint64 written =
            logfile::write(file, fd, data, static_cast<qint64>(size), &writeError);
        if (flushOnWrite.load(std::memory_order_relaxed))
            file.flush();
        if (written == static_cast<qint64>(size)) {
            midRecord = false;
            return;
        }
        std::size_t whole = 0;
        while (whole < records && ends[whole] <= written)
            ++whole;
        if (written > (whole == 0 ? 0 : static_cast<qint64>(ends[whole - 1])))
            midRecord = true;
        writeFailed(writeError);
        lost.add(static_cast<qint64>(records - whole));
    }

    // Writes what the file's reader must learn first: that the file was started again, and
    // what could not be written meanwhile. True when it is in the file.
    bool writeReport(qint64 nowMs)
    {
        const QDateTime now = LogClock::now();
        std::string text;
        // A write that failed part-way left a record cut short: the report starts a line.
        if (midRecord)
            text += '\n';
        if (placeLost)
            appendLine(text, now, placeText(now));
        if (lost.count() > 0)
            appendLine(text, now, lost.text(now));

        QString error;
        const qint64 written =
            logfile::write(file, fd, text.data(), static_cast<qint64>(text.size()), &error);
        if (written == static_cast<qint64>(text.size())) {
            midRecord = false;
            placeLost = false;
            lost.end();
            losing.store(false, std::memory_order_relaxed);
            return true;
        }
        if (written > 0)
            midRecord = true;
        lost.attemptFailed(error, nowMs);
        return false;
    }

    void appendLine(std::string &text, const QDateTime &now, const QString &message) const
    {
        QString line;
        owner->formatRecord(line, now, Logger::Warning, "fileappender.cpp", 0,
                            "void FileAppender::append()", QString(), message);
        encode(line, text);
    }

    void writeFailed(const QString &reason)
    {
        losing.store(true, std::memory_order_relaxed);
        if (lost.attemptFailed(reason, LogClock::coarseMonotonicMs()))
            LogProblems::report(QStringLiteral("<FileAppender::append> Cannot write to the log "
                                               "file %1: %2. Records are counted until writing "
                                               "works again")
                                    .arg(file.fileName(), reason));
    }

#ifdef Q_OS_UNIX
    // Whether the open file is still the one its path names. When it is not (removed or moved
    // away by a clean-up), it is let go, unwritten records and all, and the file at the path is
    // opened in its place: false when that fails.
    bool stillInPlace(qint64 nowMs)
    {
        nextCheckMs = nowMs + kPlaceCheckMs;
        logfile::Identity there;
        const logfile::Presence presence = logfile::identityAt(file.fileName(), &there);
        if (presence == logfile::Presence::Unknown ||
            (presence == logfile::Presence::There && there.sameFile(identity))) {
            checkedAt = LogClock::now();
            recordsSinceCheck = 0;
            return true;
        }

        logfile::Identity mine;
        placeLost = true;
        place.removed = logfile::openIdentity(fd, &mine) && mine.links == 0;
        place.replaced = presence == logfile::Presence::There;
        place.folderMade = false;
        place.since = checkedAt;
        place.recordsAtRisk = recordsSinceCheck;
        closeHandle();
        return reopen(nowMs);
    }
#endif

    // Opens the file at its path again after it was lost from there, making its folder first
    // when that is gone too.
    bool reopen(qint64 nowMs)
    {
#ifdef Q_OS_UNIX
        const QString folder = QFileInfo(file.fileName()).absolutePath();
        logfile::Identity unused;
        QString error;
        if (logfile::identityAt(folder, &unused) == logfile::Presence::Absent) {
            if (!logfile::makeFolder(folder, &error))
                return reopenFailed(error, nowMs);
            place.folderMade = true;
        }
#endif
        if (!openFile())
            return reopenFailed(file.errorString(), nowMs);
        return true;
    }

    bool reopenFailed(const QString &reason, qint64 nowMs)
    {
        reopenWanted = true;
        losing.store(true, std::memory_order_relaxed);
        if (lost.attemptFailed(reason, nowMs))
            LogProblems::report(
                QStringLiteral("<FileAppender::append> The log file %1 was %2 and cannot be "
                               "opened again: %3. Records are counted until it can")
                    .arg(file.fileName(),
                         place.removed ? QStringLiteral("removed") : QStringLiteral("moved away"),
                         reason));
        return false;
    }

    QString placeText(const QDateTime &now) const
    {
        QString text = place.removed ? QStringLiteral("The log file was removed while in use")
                                     : QStringLiteral("The log file was moved away while in use");
        if (place.replaced)
            text += QStringLiteral("; the records go on in the file now in its place");
        else if (place.folderMade)
            text += QStringLiteral("; its folder is made again and a new file starts here");
        else
            text += QStringLiteral("; a new file starts here");
        if (place.removed && place.recordsAtRisk > 0)
            text += QStringLiteral(". Up to %1 written since %2 went with it")
                        .arg(recordCountText(place.recordsAtRisk), momentText(place.since, now));
        return text;
    }

    // How the file was lost from its path, for the line that says so in the new one.
    struct PlaceLoss
    {
        bool removed = false;  // rather than moved away
        bool replaced = false; // another file is at the path
        bool folderMade = false;
        QDateTime since;          // the last time the file was seen at its path
        qint64 recordsAtRisk = 0; // written to it since then
    };

#ifdef Q_OS_UNIX
    logfile::Identity identity; // of the open file
    qint64 nextCheckMs = 0;
    QDateTime checkedAt;
    qint64 recordsSinceCheck = 0;
#endif
    PlaceLoss place;
    int fd = -1; // the open file's descriptor
    // Where a write puts its reason when it fails; kept, so that a write that works costs nothing
    // for it.
    QString writeError;
    LostRecords lost;
    // The file was lost from its path and the one there now has not been told yet.
    bool placeLost = false;
    // The file could not be opened again at its path; the next attempt opens it first.
    bool reopenWanted = false;
    // The last write stopped inside a record.
    bool midRecord = false;
};

FileAppender::FileAppender(const QString &fileName)
    : m_file(std::make_shared<File>(this))
{
    setFileName(fileName);
}

FileAppender::~FileAppender()
{
    QMutexLocker locker(&m_file->mutex);
    m_file->finish();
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
    return m_file->flush();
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
    // While records are lost they are counted without being formatted, until the next attempt.
    if (m_file->losing.load(std::memory_order_relaxed)) {
        QMutexLocker locker(&m_file->mutex);
        if (!m_file->admit())
            return;
    }

    RecordBuffers &buffers = perThread<RecordBuffers>();
    formatRecord(buffers.text, timestamp, level, file, line, function, category, message);

    QMutexLocker locker(&m_file->mutex);
    // Again under the mutex: another thread's pass may have found the file lost meanwhile.
    if (!m_file->admit() || !m_file->open())
        return;

    if (LogPass::isOpen()) {
        m_file->gather(buffers.text);
        LogPass::enlist(m_file);
        if (m_file->pending.size() >= kMaxGatheredBytes)
            m_file->writePending();
    } else if (!m_file->pending.empty()) {
        // Another thread's pass gathered records for this file: they go first, in the same
        // write.
        m_file->gather(buffers.text);
        m_file->writePending();
    } else {
        buffers.bytes.clear();
        m_file->encode(buffers.text, buffers.bytes);
        m_file->writeOne(buffers.bytes);
    }
    buffers.trim();
}
