/*
 * Finds the running program through the /proc/self/exe link, or makes the fallback absolute
 * against the current directory.
 */
#include "executablepath.h"

#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
QString executablePath(const QString &fallback)
{
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!target.isEmpty())
        return target;
    return QFileInfo(fallback).absoluteFilePath();
}
#endif
