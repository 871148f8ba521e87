/*
 * Asks Windows for the running module's path, doubling the buffer until the whole path fits.
 */
#include "executablepath.h"

#ifdef Q_OS_WIN

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <vector>

QString executablePath(const QString &fallback)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return QDir::toNativeSeparators(QFileInfo(fallback).absoluteFilePath());
        // A truncated path reports the full buffer size, so only a smaller length is complete: 260
        // of 260 means another round with 520.
        if (length < buffer.size())
            return QString::fromWCharArray(buffer.data(), int(length));
        buffer.resize(buffer.size() * 2);
    }
}

#endif // Q_OS_WIN
