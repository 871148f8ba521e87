/*
 * Renames through the C library's rename, which on POSIX replaces an existing target and fails
 * across file systems instead of copying.
 */
#include "logrename.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace logrename {

bool nativeRename(const QString &from, const QString &to, QString *errorText)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    // A null errorText skips the message, not the failure result.
    if (errorText)
        *errorText = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace logrename
