#pragma once

#include <QString>
#include <QtGlobal>

class QFile;

// What the file appender asks of the system about a log file beyond opening and closing it: the
// writes, and on POSIX systems whether the open file is still the one its path names. Tests put
// a failing disk in the way of the writes.
namespace logfile {

// Writes size bytes to the open file (fd is its descriptor on POSIX systems). The result is the
// count of bytes the system took; it falls short of size only on a failure, whose reason is then
// in errorText.
qint64 write(QFile &file, int fd, const char *data, qint64 size, QString *errorText);

// The system's write alone, whatever a test put in its place.
qint64 nativeWrite(QFile &file, int fd, const char *data, qint64 size, QString *errorText);

// Tests replace the write (a disk that fills up and empties again); nullptr restores the real one.
using WriteFunction = qint64 (*)(QFile &file, int fd, const char *data, qint64 size,
                                 QString *errorText);
void setWriteForTesting(WriteFunction write);

#ifdef Q_OS_UNIX
// A file as the system tells it apart from every other: its device and its number there.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    // How many names the file has; 0 once it is removed while still open.
    quint64 links = 0;

    bool sameFile(const Identity &other) const
    {
        return device == other.device && inode == other.inode;
    }
};

enum class Presence { There, Absent, Unknown };

// The open file's identity; false when the system cannot tell.
bool openIdentity(int fd, Identity *identity);
// What the path names now: There with its identity, Absent when nothing (or not its folder) is
// there, Unknown when the system cannot tell (no access, say).
Presence identityAt(const QString &path, Identity *identity);

// Makes the folder a log file goes in again, one level only: where its parent is missing as
// well, something larger than a clean-up went on and the folder is not made. A folder path that
// is a link to a missing folder (the package's logs folder is one) makes the link's target. The
// folder is the service's own: its owner and group only. False with the reason in errorText.
bool makeFolder(const QString &path, QString *errorText);
#endif

} // namespace logfile
