#include "logrename.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace logrename {

namespace {

bool failed(int error, QString *errorText)
{
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

} // namespace

bool nativeRename(const QString &from, const QString &to, QString *errorText)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    // The system refuses the replacement itself, so nothing can come between a check and the
    // rename.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return true;
    // EINVAL: a file system that cannot refuse it; ENOSYS: a kernel without renameat2.
    if (errno != EINVAL && errno != ENOSYS)
        return failed(errno, errorText);
#endif
    // Only this program writes its log folder, so a look right before the rename suffices.
    struct stat existing;
    if (::lstat(target.constData(), &existing) == 0)
        return failed(EEXIST, errorText);
    if (std::rename(source.constData(), target.constData()) == 0)
        return true;
    return failed(errno, errorText);
}

} // namespace logrename
