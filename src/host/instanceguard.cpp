/*
 * Lets one process at a time hold a claim by creating a named shared memory segment and staying
 * attached to it until the guard is destroyed. The system names are hashed from the caller's key,
 * so processes given the same key meet at the same objects. claim() probes by attaching, then
 * tries to create the segment; off Windows the probe and the creation each run between takeLock()
 * and giveLockBack().
 */
#include "instanceguard.h"

#include "log.h"
#include "logger.h"

#include <QCryptographicHash>

namespace {

// The segment's content is never read or written; create() only needs a size above zero.
constexpr int kSegmentSize = 8;

QString hashedKey(const QString &key, const char *salt)
{
    // Different suffixes give the semaphore and the segment distinct names from one key. Changing
    // a suffix hides this program from running copies that use the old one.
    QByteArray data = key.toUtf8();
    data.append(salt);
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

} // namespace

QString InstanceGuard::lockKeyFor(const QString &key)
{
    return hashedKey(key, "_memLockKey");
}

QString InstanceGuard::segmentKeyFor(const QString &key)
{
    return hashedKey(key, "_sharedmemKey");
}

QString InstanceGuard::nativeSegmentNameFor(const QString &key)
{
    return QStringLiteral("Global\\") + segmentKeyFor(key);
}

#ifdef Q_OS_WIN
InstanceGuard::InstanceGuard(const QString &key)
    : key(key)
    , lockKey(lockKeyFor(key))
    , segmentKey(segmentKeyFor(key))
{
    // A native key is used as it stands, so the "Global\" prefix survives.
    segment.setNativeKey(nativeSegmentNameFor(key));
}
#else
InstanceGuard::InstanceGuard(const QString &key)
    : key(key)
    , lockKey(lockKeyFor(key))
    , segmentKey(segmentKeyFor(key))
    , segment(segmentKey)
    , lock(lockKey, 1, QSystemSemaphore::Open)
{
    // A copy that died while holding the claim can leave its segment behind with nobody attached
    // (System V segments outlive their processes). Attaching and detaching once removes such a
    // leftover, so it does not refuse every later start.
    QSharedMemory leftover(segmentKey);
    if (leftover.attach(QSharedMemory::ReadWrite))
        leftover.detach();
}
#endif

InstanceGuard::~InstanceGuard()
{
    const bool locked = takeLock();
    // Detaching goes ahead even without the lock, but only a lock that was taken is given back.
    if (segment.isAttached())
        segment.detach();
    if (locked)
        giveLockBack();
}

bool InstanceGuard::claim()
{
    if (!segment.isAttached()) {
        if (!takeLock())
            return false;
        if (segment.attach(QSharedMemory::ReadWrite)) {
            segment.detach();
            giveLockBack();
            return false;
        }
        giveLockBack();
    }

    if (!takeLock())
        return false;
    // The lock was free since the probe, so another process may have created the segment
    // meanwhile; creation decides, and the loser gets AlreadyExists, which is refused without a
    // warning.
    const bool created = segment.create(kSegmentSize, QSharedMemory::ReadWrite);
    giveLockBack();
    if (created)
        return true;

    if (segment.error() != QSharedMemory::AlreadyExists)
        LOG_WARNING(Log::kCore) << "Instance guard" << key
                                << "could not create its segment:" << segment.errorString();
    if (takeLock()) {
        if (segment.isAttached())
            segment.detach();
        giveLockBack();
    }
    return false;
}

bool InstanceGuard::takeLock()
{
#ifdef Q_OS_WIN
    return true;
#else
    if (lock.acquire())
        return true;
    LOG_WARNING(Log::kCore) << "Instance guard" << key
                            << "could not take its semaphore:" << lock.errorString();
    return false;
#endif
}

void InstanceGuard::giveLockBack()
{
#ifndef Q_OS_WIN
    lock.release();
#endif
}
