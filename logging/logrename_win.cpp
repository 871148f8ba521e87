/*
 * Renames through MoveFileExW and turns a refusal into false plus, where asked for, the system's
 * own message.
 */
#include "logrename.h"

#include <QDir>

#include <windows.h>

namespace logrename {

bool nativeRename(const QString &from, const QString &to, QString *errorText)
{
    const QString source = QDir::toNativeSeparators(from);
    const QString target = QDir::toNativeSeparators(to);
    // No MOVEFILE_COPY_ALLOWED: a rename or nothing. No MOVEFILE_REPLACE_EXISTING: a target
    // that exists makes it fail (ERROR_ALREADY_EXISTS).
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(source.utf16()),
                    reinterpret_cast<const wchar_t *>(target.utf16()), MOVEFILE_WRITE_THROUGH))
        return true;
    // Read at once, since a later system call may overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (errorText) {
        wchar_t *text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
        // through this argument, hence the cast. A length of 0 means no message was found, and the
        // bare error number is reported.
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
        *errorText = length ? QString::fromWCharArray(text, int(length)).trimmed()
                            : QStringLiteral("error %1").arg(error);
        LocalFree(text);
    }
    return false;
}

} // namespace logrename
