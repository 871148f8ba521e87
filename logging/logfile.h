#pragma once

#include <QString>
#include <QtGlobal>

class QFile;

// What the file appender asks of the system about a log file beyond opening and closing it.
// Tests put a failing disk in the way of the writes.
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

} // namespace logfile
