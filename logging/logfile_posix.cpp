#include "logfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace logfile {

qint64 nativeWrite(QFile &, int fd, const char *data, qint64 size, QString *errorText)
{
    // The file is unbuffered: the system call is all a write through QFile would make.
    qint64 done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (written > 0) {
            done += written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (errorText)
            *errorText = written < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                     : QStringLiteral("the file took nothing");
        break;
    }
    return done;
}

} // namespace logfile
