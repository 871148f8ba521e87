#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// Detects another copy of the program that is starting at the same moment. The signal is the
// existence of a small named shared memory segment; a named system semaphore serialises the
// test, creation and removal of that segment across processes. The claim is given up when the
// guard is destroyed.
//
// On Windows the segment is named in the global namespace: named objects otherwise live in
// their session's own, and the service (session 0) and a copy started in a user's console
// would not see each other. There the creation of a named mapping is itself atomic and the
// mapping ends with the last process that holds it, so the segment needs no lock.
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
    // The name the system knows the segment by, on Windows "Global\\" and the segment's key.
    static QString nativeSegmentNameFor(const QString &key);

private:
    bool takeLock();
    void giveLockBack();

    const QString key;
    const QString lockKey;
    const QString segmentKey;
    QSharedMemory segment;
#ifndef Q_OS_WIN
    QSystemSemaphore lock;
#endif
};
