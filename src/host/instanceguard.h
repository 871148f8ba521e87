#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// Detects another copy of the program that is starting at the same moment. The signal is the
// existence of a small named shared memory segment; a named system semaphore serialises the
// test, creation and removal of that segment across processes. The claim is given up when the
// guard is destroyed.
class InstanceGuard
{
public:
    explicit InstanceGuard(const QString &key);
    ~InstanceGuard();

    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    // True if this process may run; false if another process holds the segment or it could not
    // be created.
    bool claim();

    // The cross-process keys derived from a guard's key: 40 lowercase hexadecimal digits each.
    static QString lockKeyFor(const QString &key);
    static QString segmentKeyFor(const QString &key);

private:
    bool takeLock();
    void giveLockBack();

    const QString key;
    const QString lockKey;
    const QString segmentKey;
    QSharedMemory segment;
    QSystemSemaphore lock;
};
