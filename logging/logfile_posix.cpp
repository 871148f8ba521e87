/*
 * Handles log files through POSIX calls: writes to an open descriptor, tells which file a
 * descriptor or a path stands for, and makes a missing folder. Failures come back as results, with
 * errno turned into text where the caller passes errorText.
 */
#include "logfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace logfile {

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Identity identityOf(const struct stat &info)
{
    Identity identity;
    identity.device = static_cast<quint64>(info.st_dev);
    identity.inode = static_cast<quint64>(info.st_ino);
    identity.links = static_cast<quint64>(info.st_nlink);
    return identity;
}

} // namespace

qint64 nativeWrite(QFile &, int fd, const char *data, qint64 size, QString *errorText)
{
    // The file is unbuffered: the system call is all a write through QFile would make.
    qint64 done = 0;
    // The system may take only part: if 60 of 100 bytes go, done is 60 and the next call offers
    // the remaining 40.
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (written > 0) {
            done += written;
            continue;
        }
        // A signal interrupted the call before any byte was taken, so the same range is offered
        // again.
        if (written < 0 && errno == EINTR)
            continue;
        if (errorText)
            *errorText = written < 0 ? systemText(errno) : QStringLiteral("the file took nothing");
        break;
    }
    return done;
}

bool openIdentity(int fd, Identity *identity)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return false;
    *identity = identityOf(info);
    return true;
}

Presence identityAt(const QString &path, Identity *identity)
{
    struct stat info;
    // stat follows links, so a linked path gives its target's identity, comparable with what fstat
    // reports.
    if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
        *identity = identityOf(info);
        return Presence::There;
    }
    return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

bool makeFolder(const QString &path, QString *errorText)
{
    // mkdir on a dangling link itself fails with EEXIST, which would count as success below with
    // no folder made.
    const QFileInfo link(path);
    const QString folder = link.isSymLink() ? link.symLinkTarget() : path;
    // Made at once with the service's access: the logs hold cashiers' names and tax numbers.
    if (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU | S_IRGRP | S_IXGRP) == 0 ||
        errno == EEXIST)
        return true;
    if (errorText)
        *errorText = systemText(errno);
    return false;
}

} // namespace logfile
