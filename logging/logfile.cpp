/*
 * Passes each log write to the system's own write, or to a test's replacement while one is set.
 */
#include "logfile.h"

#include <atomic>

namespace logfile {

namespace {
std::atomic<WriteFunction> testWrite{nullptr};
} // namespace

qint64 write(QFile &file, int fd, const char *data, qint64 size, QString *errorText)
{
    // Loaded once, so a reset in between cannot lead to a null call.
    if (const WriteFunction replaced = testWrite.load(std::memory_order_relaxed))
        return replaced(file, fd, data, size, errorText);
    return nativeWrite(file, fd, data, size, errorText);
}

void setWriteForTesting(WriteFunction write)
{
    testWrite.store(write, std::memory_order_relaxed);
}

} // namespace logfile
