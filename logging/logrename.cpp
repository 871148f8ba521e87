/*
 * Sends each rename to the function installed by a test, or to the platform's nativeRename when
 * none is.
 */
#include "logrename.h"

#include <atomic>

namespace logrename {

namespace {
std::atomic<RenameFunction> testRename{nullptr};
} // namespace

bool renameFile(const QString &from, const QString &to, QString *errorText)
{
    // One load serves both test and call, so a concurrent reset cannot null the pointer in
    // between.
    if (const RenameFunction rename = testRename.load())
        return rename(from, to, errorText);
    return nativeRename(from, to, errorText);
}

void setRenameForTesting(RenameFunction rename)
{
    testRename.store(rename);
}

} // namespace logrename
